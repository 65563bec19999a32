#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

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

  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace ostik
