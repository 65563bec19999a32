/*
 * Adds the matrix-send command, which takes its message from --body or standard input and posts it
 * through matrixSendMessage. The message is settled first, the token is looked up next and the
 * network comes last, so an empty message or a missing token is reported without contacting the
 * homeserver.
 */
#include "services/matrix_command.h"

#include <string>

#include "core/io.h"
#include "services/matrix.h"

namespace ostik::services {

namespace {

constexpr const char* kLongHelp =
    "Send a text message to a Matrix room via the Client-Server API.\n"
    "\n"
    "The room ID should be in the form !roomid:server (internal ID) or\n"
    "#alias:server (room alias). Access token is read from MATRIX_BOT_TOKEN.\n"
    "An alias is first resolved to its room ID through the homeserver's room\n"
    "directory; an alias the homeserver does not know is an error.\n"
    "\n"
    "Examples:\n"
    "  ostik matrix-send '!abc123:quillfen.dev' --body \"Hello\"\n"
    "  cat reply.md | ostik matrix-send '!abc123:quillfen.dev' --stdin";

Status sendAction(cli::Context& ctx) {
  const std::string& roomId = ctx.args().at(0);

  std::string message;
  if (ctx.boolean("stdin")) {
    // Tested before the read, so a conflict is reported without waiting for input. Only a
    // non-empty body conflicts: --stdin with an empty --body reads standard input.
    if (!ctx.str("body").empty()) return Error("--body and --stdin are mutually exclusive");
    Result<std::string> input = readStandardInput();
    if (!input) return Error::wrap("reading stdin", std::move(input).error());
    message = std::move(*input);
  } else {
    message = ctx.str("body");
  }
  // Catches both sources, including a call that gives neither flag. A --body of spaces alone is
  // not empty and is sent.
  if (message.empty()) return Error("message body is empty; use --body or --stdin");

  Result<std::string> token = resolveMatrixToken();
  if (!token) return std::move(token).error();

  return matrixSendMessage(ctx.str("homeserver"), *token, roomId, message, ctx.out());
}

}  // namespace

void registerMatrixCommands(cli::Command& root) {
  root.command("matrix-send <room-id>", "Send a message to a Matrix room")
      .longHelp(kLongHelp)
      .args(cli::Args::exactly(1))
      .flagString("homeserver", kDefaultMatrixHomeserver, "Matrix homeserver base URL")
      .flagString("body", "", "message body text")
      .flagBool("stdin", false, "read message body from stdin")
      .action(sendAction);
}

}  // namespace ostik::services
