/*
 * Posts a text message into a Matrix room over HTTP. matrixSendMessage drives the work: a room
 * that starts with '#' first goes through resolveMatrixAlias, then the URL is built around a fresh
 * transaction ID, the message is encoded as JSON, and the event ID from the answer is written out.
 * The json::Record objects tie JSON members to struct fields for the message and both answers. The
 * one value that changes between calls is the last transaction ID, held in an atomic.
 */
#include "services/matrix.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "core/json.h"
#include "core/peer_call.h"
#include "core/text.h"

namespace ostik::services {

namespace {

// Given to a new client for each request, so sending to an alias, which takes two requests, can
// use this limit twice.
constexpr std::chrono::seconds kMatrixTimeout(15);

struct MatrixMessage {
  std::string body;
  std::string msgType;

  static const json::Record<MatrixMessage>& jsonRecord() {
    static const auto kRecord = json::Record<MatrixMessage>()
                                    .field("body", &MatrixMessage::body)
                                    .field("msgtype", &MatrixMessage::msgType);
    return kRecord;
  }
};

}  // namespace

const json::Record<MatrixSendAnswer>& MatrixSendAnswer::jsonRecord() {
  static const auto kRecord =
      json::Record<MatrixSendAnswer>().field("event_id", &MatrixSendAnswer::eventId);
  return kRecord;
}

const json::Record<MatrixAliasAnswer>& MatrixAliasAnswer::jsonRecord() {
  static const auto kRecord =
      json::Record<MatrixAliasAnswer>().field("room_id", &MatrixAliasAnswer::roomId);
  return kRecord;
}

Result<std::string> resolveMatrixToken() {
  const char* token = std::getenv("MATRIX_BOT_TOKEN");
  // getenv returns null for an unset variable, so that test must come before the dereference.
  if (token != nullptr && *token != '\0') return std::string(token);
  return Error("no Matrix token found; set MATRIX_BOT_TOKEN");
}

// '#' and '/' are not in the kept set: "#ops:example.org" becomes "%23ops:example.org". Left as it
// is, '#' would start the URL's fragment and '/' would split the segment.
std::string escapePathSegment(std::string_view s) { return text::percentEncode(s, "-_.~$&+:=@"); }

std::string newTransactionId() {
  // The homeserver drops a send whose transaction ID it has seen before, so
  // two sends within the same clock tick must still differ.
  static std::atomic<int64_t> last{0};
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t previous = last.load();
  int64_t next = now;
  // When the exchange fails, compare_exchange_weak loads the current value into previous, so each
  // pass works from fresh data. If last holds 1000 and the clock reads 1000 or 990, the result is
  // 1001; a clock set back therefore still gives rising IDs.
  do {
    next = now > previous ? now : previous + 1;
  } while (!last.compare_exchange_weak(previous, next));
  return std::to_string(next);
}

std::string matrixAliasUrl(std::string_view homeserver, std::string_view alias) {
  while (!homeserver.empty() && homeserver.back() == '/') homeserver.remove_suffix(1);
  return fmt::format("{}/_matrix/client/v3/directory/room/{}", homeserver,
                     escapePathSegment(alias));
}

Result<std::string> resolveMatrixAlias(const std::string& homeserver, const std::string& alias) {
  HttpRequest request;
  request.url = matrixAliasUrl(homeserver, alias);
  request.keepPartialAnswer = true;
  const HttpClient client(kMatrixTimeout);
  Result<HttpResponse> response = client.send(request);
  if (!response) return std::move(response).error();
  // Handled ahead of judgeAnswer so that an unknown alias gets its own message instead of the
  // general HTTP one.
  if (response->status == 404) {
    return Error(fmt::format("room alias {} not found on {}", alias, homeserver));
  }
  if (Status judged = judgeAnswer(*response, Peer{.name = "Matrix"}); !judged) {
    return Error::wrap(fmt::format("resolving room alias {}", alias), std::move(judged).error());
  }
  Result<MatrixAliasAnswer> answer = json::decode<MatrixAliasAnswer>(response->body);
  if (!answer) return Error::wrap("parsing response", std::move(answer).error());
  // Matrix room IDs begin with '!'. An empty or unexpected value stops here instead of ending up
  // in the send URL.
  if (!answer->roomId.starts_with('!')) {
    return Error(fmt::format("resolving room alias {}: the answer names no room ID", alias));
  }
  return std::move(answer->roomId);
}

std::string matrixSendUrl(std::string_view homeserver, std::string_view roomId,
                          std::string_view transactionId) {
  while (!homeserver.empty() && homeserver.back() == '/') homeserver.remove_suffix(1);
  // The transaction ID goes in unescaped, which suits the plain decimal digits that
  // newTransactionId produces.
  return fmt::format("{}/_matrix/client/v3/rooms/{}/send/m.room.message/{}", homeserver,
                     escapePathSegment(roomId), transactionId);
}

Status matrixSendMessage(const std::string& homeserver, const std::string& token,
                         const std::string& roomId, const std::string& message, std::ostream& out) {
  std::string room = roomId;
  if (room.starts_with('#')) {
    Result<std::string> resolved = resolveMatrixAlias(homeserver, room);
    if (!resolved) return std::move(resolved).error();
    room = std::move(*resolved);
  }
  HttpRequest request;
  request.method = "PUT";
  // The ID is made anew on each call, so calling this function again after a failure counts as a
  // new message, not as a repeat the homeserver would drop.
  request.url = matrixSendUrl(homeserver, room, newTransactionId());
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  request.body = json::encode(MatrixMessage{message, "m.text"});
  request.keepPartialAnswer = true;  // the status decides; a cut answer is still quoted

  const HttpClient client(kMatrixTimeout);
  Result<MatrixSendAnswer> answer =
      callPeerJson<MatrixSendAnswer>(client, request, Peer{.name = "Matrix"});
  if (!answer) return std::move(answer).error();
  out << answer->eventId << '\n';
  return {};
}

}  // namespace ostik::services
