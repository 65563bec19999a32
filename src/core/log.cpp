#include "core/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "core/io.h"
#include "core/text.h"

namespace ostik {
namespace {

// Beyond this, held lines are written without waiting.
constexpr std::size_t kHeldLimit = 64 * 1024;

struct HeldLines {
  std::function<void()> firstLineHeld;  // set while the thread holds its lines
  std::string lines;
};

thread_local HeldLines held;

// The line's stamp, worked out once per second and thread.
std::string_view stamp() {
  thread_local std::time_t second = -1;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    std::tm local{};
    localtime_r(&now, &local);
    length = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    second = now;
  }
  return {text, length};
}

// A message is one line: a line feed or another control character that
// outside text (a branch name, a peer's answer) brought into it is written
// escaped, so no message can forge a line of its own.
void appendLine(std::string& out, std::string_view message) {
  const std::string_view prefix = stamp();
  const std::string escaped = text::escapeControls(message);
  out.reserve(out.size() + prefix.size() + escaped.size() + 1);
  out.append(prefix);
  out.append(escaped);
  out.push_back('\n');
}

}  // namespace

void logLine(std::string_view message) {
  if (held.firstLineHeld) {
    const bool first = held.lines.empty();
    appendLine(held.lines, message);
    if (held.lines.size() >= kHeldLimit) {
      writeHeldLogLines();
    } else if (first) {
      held.firstLineHeld();
    }
    return;
  }
  // One buffer and one write, so lines of concurrent threads never interleave.
  std::string line;
  appendLine(line, message);
  // A logger has nowhere to report its own failure.
  (void)writeAll(STDERR_FILENO, line);
}

void holdLogLines(std::function<void()> firstLineHeld) {
  held.firstLineHeld = std::move(firstLineHeld);
}

void writeHeldLogLines() {
  if (held.lines.empty()) return;
  (void)writeAll(STDERR_FILENO, held.lines);
  held.lines.clear();
  if (held.lines.capacity() > kHeldLimit) held.lines.shrink_to_fit();
}

}  // namespace ostik
