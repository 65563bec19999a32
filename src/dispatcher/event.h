// The records that travel between the relay, the dispatcher and the slots'
// wakeup listeners, and the "/claude" command grammar of issue comments.
//
// WakeupEvent is the flat event the relay POSTs to every /wakeup route; the
// dispatcher also keeps it in queue entries and the state file. The dispatch
// message itself needs the slot table, so Dispatcher::dispatchMsg builds it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace ostik::dispatcher {

// Event type names that the dispatcher tests or produces.
inline constexpr std::string_view kEventIssueComment = "issue_comment";
inline constexpr std::string_view kEventMatrixMessage = "matrix_message";
inline constexpr std::string_view kEventPullRequestClosed = "pull_request_closed";
inline constexpr std::string_view kEventActionRun = "action_run";
inline constexpr std::string_view kEventDispatch = "dispatch";
inline constexpr std::string_view kEventStop = "stop";
inline constexpr std::string_view kEventBroadcast = "broadcast";

// One event as the relay delivers it. Written in field order: "event" and
// "repo" always, every other member only when it is not empty, 0 or false.
// Read with the shared record rules (names without regard to case, unknown
// members ignored, a wrongly typed member invalidates the whole record); the
// body null reads as an empty event.
struct WakeupEvent {
  std::string event;
  std::string repo;
  int64_t issue = 0;  // issue or pull request number; both share one space
  std::string title;
  std::string user;
  std::string comment;
  std::string branch;
  std::string status;
  std::string matrixRoomId;
  bool matrixSource = false;

  static const json::Record<WakeupEvent>& jsonRecord();
  bool operator==(const WakeupEvent&) const = default;
};

// Reads one event body ("invalid JSON" is the caller's answer on failure).
Result<WakeupEvent> decodeWakeupEvent(std::string_view body);

// The outcome of looking for a "/claude" command in a comment body.
struct ClaudeCommand {
  std::string intent;  // the request text; empty for a stop and possibly for a request
  bool stop = false;   // "/claude stop" or "/claude cancel"
  bool found = false;  // false: the comment holds no command at all
};

// The first "/claude" (any letter case, anywhere, also inside a word) starts
// the command. Its intent is the rest of the body trimmed of white space and
// cut at the first line feed, trimmed again; so a marker that ends its line
// takes the next non-blank line.
ClaudeCommand parseClaudeCommand(std::string_view body);

// {"event":"stop","issue":N,"repo":"..."}, compact, no line feed.
std::string stopMsg(std::string_view repo, int64_t issue);

// The body `dispatcher broadcast` posts to /broadcast:
// {"event":"...","message":"..."}, compact, no line feed.
std::string broadcastMsg(std::string_view event, std::string_view message);

}  // namespace ostik::dispatcher
