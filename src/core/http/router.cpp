/*
 * Looks up a request's whole path to find its handler, its optional quick handler and its body
 * limit; an unregistered path gets a 404 and the caller's fallback limit.
 */
#include "core/http_server.h"

namespace ostik {

Router& Router::route(std::string path, Handler handler, RouteOptions options) {
  return route(std::move(path), std::move(handler), nullptr, options);
}

Router& Router::route(std::string path, Handler handler, QuickHandler quick, RouteOptions options) {
  // Registering a path again replaces its route, options included.
  routes_[std::move(path)] = Route{std::move(handler), std::move(quick), options};
  return *this;
}

Router& Router::quickRoute(std::string path, Handler handler, RouteOptions options) {
  // The lambda copies handler, so the original can still be moved into the route below; true
  // reports the request as answered.
  QuickHandler quick = [handler](ServerRequest& request, ServerResponse& response) {
    handler(request, response);
    return true;
  };
  return route(std::move(path), std::move(handler), std::move(quick), options);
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
  // Without a quick handler the result is false and the response stays untouched.
  return it->second.quick && it->second.quick(request, response);
}

std::size_t Router::bodyLimit(std::string_view path, std::size_t fallback) const {
  auto it = routes_.find(path);
  if (it == routes_.end()) return fallback;
  // A limit of 0 set on the route holds; only an unset one falls back.
  return it->second.options.bodyLimit.value_or(fallback);
}

}  // namespace ostik
