// lanIp against real interface lists: each case builds a network namespace
// of its own in a forked child, so the interfaces are exactly the ones the
// case names (no dummy driver here: veth ends stand in for NICs).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "relay/relay_client.h"

namespace ostik::relay {
namespace {

// Runs `setup` (shell commands) in a fresh network namespace, then lanIp()
// there. Returns "ip:<address>" or "error:<message>".
std::string lanIpInFreshNamespace(const std::string& setup) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string answer;
    if (unshare(CLONE_NEWNET) != 0) {
      answer = "unshare failed";
    } else if (std::system(("set -e\n" + setup).c_str()) != 0) {
      answer = "setup failed";
    } else {
      Result<std::string> ip = lanIp();
      answer = ip ? "ip:" + *ip : "error:" + ip.error().message();
    }
    (void)!write(fds[1], answer.data(), answer.size());
    _exit(0);
  }
  close(fds[1]);
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return answer;
}

constexpr const char* kNone = "error:no non-loopback IPv4 address found";

TEST(LanIP, PicksTheFirstUpNonLoopbackInterfaceWithAnIPv4Address) {
  struct Case {
    const char* name;
    std::string setup;
    std::string want;
  };
  const Case cases[] = {
      {"only loopback, up", "ip link set lo up\n", kNone},
      {"only an IPv6 address",
       "ip link add a0 type veth peer name a1\n"
       "ip -6 addr add fd00::1/64 dev a0 nodad\n"
       "ip link set a0 up\n",
       kNone},
      {"down interface skipped even with IPv4",
       "ip link add a0 type veth peer name a1\n"
       "ip link add b0 type veth peer name b1\n"
       "ip addr add 10.1.0.1/24 dev a0\n"
       "ip addr add 10.3.0.1/24 dev b0\n"
       "ip link set b0 up\n",
       "ip:10.3.0.1"},
      {"IPv4-mapped IPv6 address counts as IPv4",
       "ip link add a0 type veth peer name a1\n"
       "ip -6 addr add ::ffff:10.2.0.1/128 dev a0 nodad\n"
       "ip link set a0 up\n",
       "ip:10.2.0.1"},
      // The system lists every IPv4 entry before any IPv6 one; the first
      // interface must still win over a later one's plain IPv4 address.
      {"interface order beats address family",
       "ip link add a0 type veth peer name a1\n"
       "ip link add b0 type veth peer name b1\n"
       "ip -6 addr add ::ffff:10.2.0.1/128 dev a0 nodad\n"
       "ip addr add 10.1.0.1/24 dev b0\n"
       "ip link set a0 up\n"
       "ip link set b0 up\n",
       "ip:10.2.0.1"},
      {"an interface with IPv6 only is passed over",
       "ip link add a0 type veth peer name a1\n"
       "ip link add b0 type veth peer name b1\n"
       "ip -6 addr add fd00::1/64 dev a0 nodad\n"
       "ip addr add 10.1.0.1/24 dev b0\n"
       "ip link set a0 up\n"
       "ip link set b0 up\n",
       "ip:10.1.0.1"},
      {"loopback address on a non-loopback interface is skipped",
       "ip link add a0 type veth peer name a1\n"
       "ip addr add 127.0.0.9/8 dev a0\n"
       "ip addr add 10.4.0.1/24 dev a0\n"
       "ip link set a0 up\n",
       "ip:10.4.0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lanIpInFreshNamespace(c.setup), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ostik::relay
