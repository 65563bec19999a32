// Programs that start `ostik dispatcher run` or `ostik agent wakeup` need a
// LAN address (they put one into their callback URLs) and must send
// nothing off this machine, so the tests that need one and the benchmarks
// run in a network namespace of their own: loopback up, plus a veth pair
// whose one end carries 198.18.0.10/24. Needs root and unshare(1).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ostik::testing {

inline constexpr const char* kLanAddress = "198.18.0.10";

// Re-executes the program inside a fresh namespace unless it already runs
// in one (the environment variable `marker` says so); returns only inside
// it.
inline void enterPrivateNetns(const char* marker, int argc, char** argv) {
  if (std::getenv(marker) != nullptr) return;
  const std::string setup = std::string(
                                "set -e\n"
                                "ip link set lo up\n"
                                "ip link add ostik0 type veth peer name ostik1\n"
                                "ip addr add 198.18.0.10/24 dev ostik0\n"
                                "ip link set ostik0 up\n"
                                "ip link set ostik1 up\n"
                                "export ") +
                            marker + "=1\nexec \"$@\"\n";
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) std::exit(2);
  self[n] = '\0';
  std::vector<std::string> args = {"unshare", "--net", "--", "/bin/sh", "-c", setup, "netns", self};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::execvp("unshare", raw.data());
  std::perror("unshare");
  std::exit(2);
}

}  // namespace ostik::testing
