#include "relay/relay_client.h"

#include <fmt/format.h>

#include "core/http_client.h"

namespace ostik::relay {

const json::Record<agentRegistration>& agentRegistration::jsonRecord() {
  static const auto record = json::Record<agentRegistration>()
                                 .field("repo", &agentRegistration::Repo)
                                 .field("issue", &agentRegistration::Issue, json::kOmitEmpty)
                                 .field("branch", &agentRegistration::Branch, json::kOmitEmpty)
                                 .field("url", &agentRegistration::URL);
  return record;
}

Status relayCall(const std::string& method, const std::string& url,
                 const agentRegistration& registration) {
  // One client for every caller: HttpClient is safe to share between the
  // main task and a refresh task.
  static const HttpClient client(kRelayTimeout);

  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::encode(registration);

  Result<HttpResponse> response = client.send(request);
  if (!response) return std::move(response).error();
  if (response->status < 300) return {};
  return Error(fmt::format("relay returned HTTP {}: {}", response->status, response->body));
}

}  // namespace ostik::relay
