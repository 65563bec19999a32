// The process-wide logger of the long-running commands: every line is the
// local date and time as "YYYY/MM/DD HH:MM:SS ", the message and a line feed,
// written to standard error with one write.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace ostik {

void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ostik
