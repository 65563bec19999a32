#include "core/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "core/io.h"

namespace ostik {

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t stampLength = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  // One buffer and one write, so lines of concurrent threads never interleave.
  std::string line;
  line.reserve(stampLength + message.size() + 1);
  line.append(stamp, stampLength);
  line.append(message);
  line.push_back('\n');
  // A logger has nowhere to report its own failure.
  (void)writeAll(STDERR_FILENO, line);
}

}  // namespace ostik
