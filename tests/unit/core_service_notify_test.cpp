/*
 * Plays the service manager's part with a datagram socket and checks what notifyServiceManager
 * sends to the address in NOTIFY_SOCKET. The tests bind a socket or leave it out, set the
 * variable, send, and then read the datagrams or compare the error text. The variable has to be
 * set before the call, and the socket has to stay open while notices are sent.
 */
#include "core/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ostik {
namespace {

// A datagram socket bound to `name` ('@' for an abstract name), as a
// service manager holds one.
UniqueFd bindDatagram(const std::string& name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  // The length covers just the bytes of the name. An abstract name is as long as the length says,
  // so counting trailing zero bytes would bind a different name.
  socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
  if (name[0] == '@') address.sun_path[0] = '\0';
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0) << name;
  return fd;
}

// Takes one waiting datagram without blocking. With none there it returns a marker text, so a
// missing notice fails the comparison instead of hanging the test.
std::string receive(const UniqueFd& fd) {
  char buffer[256];
  const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  return n < 0 ? "<nothing>" : std::string(buffer, n);
}

TEST(NotifyServiceManager, SendsOneDatagramToAPathOrAnAbstractSocket) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  // Abstract names live outside the file system and its temporary directories, so the process ID
  // keeps simultaneous runs apart.
  const std::string abstract = "@ostik-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    UniqueFd manager = bindDatagram(name);
    testing::ScopedEnv env("NOTIFY_SOCKET", name);
    ASSERT_TRUE(notifyServiceManager("READY=1").ok());
    ASSERT_TRUE(notifyServiceManager("STOPPING=1").ok());
    // Both notices were sent before either is read, so this also shows that they stay separate and
    // in order.
    EXPECT_EQ(receive(manager), "READY=1");
    EXPECT_EQ(receive(manager), "STOPPING=1");
  }
}

TEST(NotifyServiceManager, NobodyToTellOrNobodyListening) {
  testing::TempDir dir;
  struct Case {
    std::optional<std::string> socket;
    std::string error;  // "" for success
  };
  // An unset or empty variable means there is nobody to tell, which is a success. The name of 201
  // bytes does not fit in a Unix socket address and is refused, not shortened.
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {"", ""},
      {"relative/notify", "notifying service manager: unsupported socket address relative/notify"},
      {(dir.path() / "missing").string(), "notifying service manager: no such file or directory"},
      {"@" + std::string(200, 'x'),
       "notifying service manager: socket address too long: @" + std::string(200, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket.value_or("<unset>"));
    testing::ScopedEnv env("NOTIFY_SOCKET", c.socket);
    Status st = notifyServiceManager("READY=1");
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error);
  }
}

// A manager that never reads: once its socket's buffer is full, a notice
// fails at once instead of waiting for room.
TEST(NotifyServiceManager, AFullSocketFailsWithoutWaiting) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  // The socket is never read but must stay open, or sending would fail for want of a receiver and
  // not because of a full buffer.
  UniqueFd manager = bindDatagram(path);
  testing::ScopedEnv env("NOTIFY_SOCKET", path);
  Status st;
  for (int i = 0; i < 100000 && st.ok(); ++i) st = notifyServiceManager("STATUS=filling");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "notifying service manager: resource temporarily unavailable");
}

}  // namespace
}  // namespace ostik
