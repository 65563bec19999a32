#include "dispatcher/event.h"

#include "core/text.h"

namespace ostik::dispatcher {

const json::Record<WakeupEvent>& WakeupEvent::jsonRecord() {
  static const auto kRecord =
      json::Record<WakeupEvent>()
          .field("event", &WakeupEvent::event)
          .field("repo", &WakeupEvent::repo)
          .field("issue", &WakeupEvent::issue, json::kOmitEmpty)
          .field("title", &WakeupEvent::title, json::kOmitEmpty)
          .field("user", &WakeupEvent::user, json::kOmitEmpty)
          .field("comment", &WakeupEvent::comment, json::kOmitEmpty)
          .field("branch", &WakeupEvent::branch, json::kOmitEmpty)
          .field("status", &WakeupEvent::status, json::kOmitEmpty)
          .field("matrix_room_id", &WakeupEvent::matrixRoomId, json::kOmitEmpty)
          .field("matrix_source", &WakeupEvent::matrixSource, json::kOmitEmpty);
  return kRecord;
}

Result<WakeupEvent> decodeWakeupEvent(std::string_view body) {
  return json::decode<WakeupEvent>(body);
}

namespace {

constexpr std::string_view kMarker = "/claude";

// Position of the first case-insensitive occurrence of `needle` (ASCII
// letters only), or npos. No non-ASCII character folds to a letter of the
// marker, so comparing bytes keeps the body exactly as received.
std::size_t findFold(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (text::equalFoldAscii(haystack.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// Case-insensitive comparison with a lower-case ASCII word. The long s
// (U+017F) folds to "s" in Unicode, so "ſtop" is a stop as well.
bool equalsWordFold(std::string_view s, std::string_view lowerWord) {
  std::string folded;
  for (std::size_t i = 0; i < s.size();) {
    if (s.substr(i, 2) == "\xc5\xbf") {
      folded += 's';
      i += 2;
    } else {
      folded += s[i++];
    }
  }
  return text::equalFoldAscii(folded, lowerWord);
}

}  // namespace

ClaudeCommand parseClaudeCommand(std::string_view body) {
  ClaudeCommand command;
  const std::size_t at = findFold(body, kMarker);
  if (at == std::string_view::npos) return command;
  command.found = true;

  // Trimming before cutting lets a marker at the end of a line take its
  // intent from the next non-blank line.
  std::string_view rest = text::trimSpace(body.substr(at + kMarker.size()));
  if (std::size_t newline = rest.find('\n'); newline != std::string_view::npos) {
    rest = text::trimSpace(rest.substr(0, newline));
  }
  if (equalsWordFold(rest, "stop") || equalsWordFold(rest, "cancel")) {
    command.stop = true;
    return command;
  }
  command.intent = std::string(rest);
  return command;
}

std::string stopMsg(std::string_view repo, int64_t issue) {
  json::Writer w;
  w.beginObject();
  w.key("event");
  w.string(kEventStop);
  w.key("issue");
  w.integer(issue);
  w.key("repo");
  w.string(repo);
  w.endObject();
  return w.take();
}

std::string broadcastMsg(std::string_view event, std::string_view message) {
  json::Writer w;
  w.beginObject();
  w.key("event");
  w.string(event);
  w.key("message");
  w.string(message);
  w.endObject();
  return w.take();
}

}  // namespace ostik::dispatcher
