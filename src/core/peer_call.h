// One call to an outside service whose answer is judged and decoded: send,
// judge the status, word a refusal as "<peer> returned HTTP %d: <body>",
// decode the JSON of a success. Every client of a service (Forgejo, the
// relay, a slot's listener, Matrix, code search) goes through it, so each
// one only says who the peer is and how it judges.
#pragma once

#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/http_client.h"
#include "core/json.h"

namespace ostik {

// How one peer's answers are judged and its refusals worded.
struct Peer {
  // Who answered: "Forgejo" gives "Forgejo returned HTTP %d: %s"; without a
  // name a refusal reads "HTTP %d: %s".
  std::string_view name;
  // The first status that is a refusal: 300 accepts only 2xx, 400 accepts
  // redirects that were not followed as well.
  int refusedFrom = 300;
  // Quote the answer with its surrounding white space trimmed; false quotes
  // it as received.
  bool trimBody = true;
};

// The verdict on an answer: nothing when accepted, else the peer's refusal
// with the status and the answer's body. For callers that word a transport
// failure differently from a refusal.
Status judgeAnswer(const HttpResponse& response, const Peer& peer);

// Sends `request` and hands back an accepted answer. A refusal is the
// peer's wording with the status and the answer's body; transport failures
// come back unchanged.
Result<HttpResponse> callPeer(const HttpClient& client, const HttpRequest& request,
                              const Peer& peer);

// As callPeer, then decodes the accepted answer into T; an answer that is
// not T is "parsing response: <reason>".
template <typename T>
Result<T> callPeerJson(const HttpClient& client, const HttpRequest& request, const Peer& peer) {
  Result<HttpResponse> response = callPeer(client, request, peer);
  if (!response) return std::move(response).error();
  Result<T> decoded = json::decode<T>(response->body);
  if (!decoded) return Error::wrap("parsing response", std::move(decoded).error());
  return decoded;
}

}  // namespace ostik
