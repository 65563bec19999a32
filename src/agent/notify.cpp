#include "agent/notify.h"

#include <fmt/format.h>

#include "core/http_client.h"
#include "core/json.h"

namespace ostik::agent {

Status notifyDispatcherDone(const std::string& dispatcherUrl, const std::string& slot) {
  json::Writer body;
  body.beginObject();
  body.key("slot");
  body.string(slot);
  body.endObject();

  const HttpClient client(kDispatcherTimeout);
  Result<HttpResponse> response = client.postJson(dispatcherUrl + "/slot/free", body.take());
  if (!response) return std::move(response).error();
  if (response->status < 300) return {};
  return Error(fmt::format("HTTP {}: {}", response->status, response->body));
}

}  // namespace ostik::agent
