#include "core/http_server.h"

namespace ostik {

Router& Router::route(std::string path, Handler handler) {
  return route(std::move(path), std::move(handler), nullptr);
}

Router& Router::route(std::string path, Handler handler, QuickHandler quick) {
  routes_[std::move(path)] = Route{std::move(handler), std::move(quick)};
  return *this;
}

Router& Router::quickRoute(std::string path, Handler handler) {
  QuickHandler quick = [handler](ServerRequest& request, ServerResponse& response) {
    handler(request, response);
    return true;
  };
  return route(std::move(path), std::move(handler), std::move(quick));
}

void Router::operator()(ServerRequest& request, ServerResponse& response) const {
  auto it = routes_.find(request.path());
  if (it == routes_.end()) {
    writeError(response, 404, "404 page not found");
    return;
  }
  it->second.handler(request, response);
}

bool Router::answerQuickly(ServerRequest& request, ServerResponse& response) const {
  auto it = routes_.find(request.path());
  if (it == routes_.end()) {
    writeError(response, 404, "404 page not found");
    return true;
  }
  return it->second.quick && it->second.quick(request, response);
}

}  // namespace ostik
