#include "relay/relay_client.h"

#include <fmt/format.h>

#include "core/http_client.h"

namespace ostik::relay {

const json::Record<AgentRegistration>& AgentRegistration::jsonRecord() {
  static const auto kRecord = json::Record<AgentRegistration>()
                                  .field("repo", &AgentRegistration::repo)
                                  .field("issue", &AgentRegistration::issue, json::kOmitEmpty)
                                  .field("branch", &AgentRegistration::branch, json::kOmitEmpty)
                                  .field("url", &AgentRegistration::url);
  return kRecord;
}

Status relayCall(const std::string& method, const std::string& url,
                 const AgentRegistration& registration) {
  // One client for every caller: HttpClient is safe to share between the
  // main task and a refresh task.
  static const HttpClient kClient(kRelayTimeout);

  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::encode(registration);

  Result<HttpResponse> response = kClient.send(request);
  if (!response) return std::move(response).error();
  if (response->status < 300) return {};
  return Error(fmt::format("relay returned HTTP {}: {}", response->status, response->body));
}

}  // namespace ostik::relay
