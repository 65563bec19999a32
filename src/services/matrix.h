// Client of a Matrix homeserver: posting one text message into a room with
// the bot account's access token.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace ostik::services {

// The organisation's homeserver (the default of matrix-send --homeserver).
inline constexpr const char* kDefaultMatrixHomeserver = "https://matrix.quillfen.dev";

// MATRIX_BOT_TOKEN when not empty; otherwise
// "no Matrix token found; set MATRIX_BOT_TOKEN". No file is consulted.
Result<std::string> resolveMatrixToken();

// `s` as one URL path segment: letters, digits, "-_.~" and "$&+:=@" stay,
// every other byte becomes %XX (upper-case hex).
std::string escapePathSegment(std::string_view s);

// A transaction ID for one send: nanoseconds since the Unix epoch in decimal,
// strictly increasing within the process so that two sends never share one.
std::string newTransactionId();

// The URL of the send: `homeserver` without trailing slashes, then
// /_matrix/client/v3/rooms/<escaped room>/send/m.room.message/<txn>.
std::string matrixSendUrl(std::string_view homeserver, std::string_view roomId,
                          std::string_view transactionId);

// The homeserver's answer to a send.
struct MatrixSendAnswer {
  std::string eventId;  // "event_id"

  static const json::Record<MatrixSendAnswer>& jsonRecord();
};

// The homeserver's answer to an alias look-up.
struct MatrixAliasAnswer {
  std::string roomId;  // "room_id"

  static const json::Record<MatrixAliasAnswer>& jsonRecord();
};

// The URL that resolves `alias`: `homeserver` without trailing slashes, then
// /_matrix/client/v3/directory/room/<escaped alias>.
std::string matrixAliasUrl(std::string_view homeserver, std::string_view alias);

// The room ID behind a "#alias:server" (GET of matrixAliasUrl, no token
// needed, 15-second limit). An alias the homeserver does not know fails with
// "room alias <alias> not found on <homeserver>"; other refusals with
// "resolving room alias <alias>: Matrix returned HTTP <status>: <body>".
Result<std::string> resolveMatrixAlias(const std::string& homeserver, const std::string& alias);

// PUTs {"body":<message>,"msgtype":"m.text"} into the room (15-second limit)
// and writes the new event's ID and a newline to `out`. The send takes only
// a room ID, so a room given as "#alias:server" is resolved first
// (resolveMatrixAlias). Fails with the HTTP
// layer's error, "Matrix returned HTTP <status>: <trimmed body>" or
// "parsing response: <cause>".
Status matrixSendMessage(const std::string& homeserver, const std::string& token,
                         const std::string& roomId, const std::string& message, std::ostream& out);

}  // namespace ostik::services
