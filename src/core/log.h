// The process-wide logger of the long-running commands: every line is the
// local date and time as "YYYY/MM/DD HH:MM:SS ", the message and a line feed,
// written to standard error with one write. Control characters in the message
// are written escaped (text::escapeControls), so a message is always one line.
//
// A thread that answers many requests in one turn of an event loop may hold
// its lines instead: they are kept in memory and written together, with one
// write, when the loop gets to writeHeldLogLines(). Lines of other threads
// are written at once, as always.
#pragma once

#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace ostik {

void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// From now on the calling thread holds its lines. `firstLineHeld` runs when a
// line is held while none was; it must see to it that the thread calls
// writeHeldLogLines() soon. Held lines beyond a small bound are written at
// once.
void holdLogLines(std::function<void()> firstLineHeld);

// Writes the lines the calling thread holds, if any.
void writeHeldLogLines();

}  // namespace ostik
