/*
 * Sends a request and turns the peer's answer into either the response or an error; the status
 * alone decides which, and the body serves only to word the refusal.
 */
#include "core/peer_call.h"

#include <fmt/format.h>

#include "core/text.h"

namespace ostik {

Status judgeAnswer(const HttpResponse& response, const Peer& peer) {
  // With refusedFrom at 300, a 204 passes and a 302 is refused.
  if (response.status < peer.refusedFrom) return {};
  const std::string_view body =
      peer.trimBody ? text::trimSpace(response.body) : std::string_view(response.body);
  if (peer.name.empty()) return Error(fmt::format("HTTP {}: {}", response.status, body));
  return Error(fmt::format("{} returned HTTP {}: {}", peer.name, response.status, body));
}

Result<HttpResponse> callPeer(const HttpClient& client, const HttpRequest& request,
                              const Peer& peer) {
  Result<HttpResponse> response = client.send(request);
  if (!response) return response;
  if (Status verdict = judgeAnswer(*response, peer); !verdict) return verdict.error();
  return response;
}

}  // namespace ostik
