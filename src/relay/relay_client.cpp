#include "relay/relay_client.h"

#include "core/peer_call.h"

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

  // The relay's refusal is shown as it came: a short text meant for people.
  Result<HttpResponse> response =
      callPeer(kClient, request, Peer{.name = "relay", .trimBody = false});
  if (!response) return std::move(response).error();
  return {};
}

}  // namespace ostik::relay
