// Entry point of the tests that need a LAN address (the dispatcher and the
// wakeup listener put one into their callback URLs).
//
// Each run of this binary re-executes itself inside a network namespace of
// its own (support/private_netns.h). Fake servers and the ostik processes a
// test starts all live in that namespace, so nothing a test sends can leave
// the machine, and the tests never touch the host's own interfaces.
#include <gtest/gtest.h>

#include "support/private_netns.h"

int main(int argc, char** argv) {
  ostik::testing::enterPrivateNetns("OSTIK_TEST_NETNS", argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
