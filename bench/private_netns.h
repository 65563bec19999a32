// Benchmarks that start `ostik dispatcher run` need a LAN address (it puts
// one into its callback URL) and must send nothing off this machine, so
// they run in a network namespace of their own: loopback up, plus a veth
// pair whose one end carries 198.18.0.10/24. Needs root and unshare(1).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ostik::bench {

inline constexpr const char* kLanAddress = "198.18.0.10";

// Re-executes the program inside a fresh namespace unless it already runs
// in one; returns only inside it.
inline void enterPrivateNetns(int argc, char** argv) {
  constexpr const char* kMarker = "OSTIK_BENCH_NETNS";
  if (std::getenv(kMarker) != nullptr) return;
  const char* setup =
      "set -e\n"
      "ip link set lo up\n"
      "ip link add ostik0 type veth peer name ostik1\n"
      "ip addr add 198.18.0.10/24 dev ostik0\n"
      "ip link set ostik0 up\n"
      "ip link set ostik1 up\n"
      "export OSTIK_BENCH_NETNS=1\n"
      "exec \"$@\"\n";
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

}  // namespace ostik::bench
