// Entry point of the tests that need a LAN address (the dispatcher and the
// wakeup listener put one into their callback URLs).
//
// Each run of this binary re-executes itself inside a network namespace of
// its own: loopback up, plus a veth pair whose one end carries the test
// address 198.18.0.10/24. Fake servers and the ostik processes a test starts
// all live in that namespace, so nothing a test sends can leave the machine,
// and the tests never touch the host's own interfaces.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr const char* kMarker = "OSTIK_TEST_NETNS";

const char* kSetup =
    "set -e\n"
    "ip link set lo up\n"
    "ip link add ostik0 type veth peer name ostik1\n"
    "ip addr add 198.18.0.10/24 dev ostik0\n"
    "ip link set ostik0 up\n"
    "ip link set ostik1 up\n"
    "export OSTIK_TEST_NETNS=1\n"
    "exec \"$@\"\n";

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kMarker) == nullptr) {
    std::vector<std::string> args = {"unshare", "--net", "--",         "/bin/sh",
                                     "-c",      kSetup,  "netns-setup"};
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    self[n] = '\0';
    args.emplace_back(self);
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    execvp("unshare", raw.data());
    perror("unshare");
    return 2;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
