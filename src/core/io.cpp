#include "core/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/system_error.h"

namespace ostik {

Result<std::string> readAll(int fd) {
  std::string data;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      return Error(errnoText(errno));
    }
  }
}

Result<std::string> readFile(const std::string& path, bool* missing) {
  if (missing != nullptr) *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (missing != nullptr) *missing = error == ENOENT;
    return Error(fmt::format("open {}: {}", path, errnoText(error)));
  }
  Result<std::string> data = readAll(fd);
  ::close(fd);
  if (!data) return Error(fmt::format("read {}: {}", path, data.error().message()));
  return data;
}

Result<std::string> readStandardInput() {
  Result<std::string> data = readAll(STDIN_FILENO);
  if (!data) return Error(fmt::format("read /dev/stdin: {}", data.error().message()));
  return data;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace ostik
