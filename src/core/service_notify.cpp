#include "core/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/system_error.h"
#include "core/unique_fd.h"

namespace ostik {

namespace {

Error notifyError(const std::string& reason) {
  return Error("notifying service manager: " + reason);
}

}  // namespace

Status notifyServiceManager(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return {};
  const std::string_view name = env;
  if (name[0] != '/' && name[0] != '@')
    return notifyError("unsupported socket address " + std::string(name));

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() > sizeof address.sun_path)
    return notifyError("socket address too long: " + std::string(name));
  std::memcpy(address.sun_path, name.data(), name.size());
  // An abstract name has no terminating NUL: its length is the address's.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    address.sun_path[0] = '\0';
  } else if (name.size() < sizeof address.sun_path) {
    ++length;  // the path's NUL
  }

  // Never waits: a manager that does not read its socket must not hold up
  // the service; the notice is then lost and reported.
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return notifyError(errnoText(errno));
  const ssize_t sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&address), length);
  if (sent < 0) return notifyError(errnoText(errno));
  if (static_cast<std::size_t>(sent) != state.size()) return notifyError("short write");
  return {};
}

}  // namespace ostik
