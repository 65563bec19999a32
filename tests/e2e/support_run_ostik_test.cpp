// The process runner other end-to-end tests build on.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "support/run_ostik.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ostik {
namespace {

using testing::OstikProcess;
using testing::runOstik;
using testing::RunResult;

TEST(RunOstik, ScratchHomeEnvironmentAndStdin) {
  // These are set in the test's own environment, to show which variables the child inherits: the
  // token must be gone, the second must pass through, and the third is removed by the nullopt in
  // the options.
  testing::ScopedEnv leaked("FORGEJO_TOKEN", "from-the-developer");
  testing::ScopedEnv kept("OSTIK_TEST_KEPT", "kept");
  testing::ScopedEnv removed("OSTIK_TEST_REMOVED", "x");
  // ${NAME-unset} without a colon prints "unset" only for a missing variable, so an empty one
  // would show up as [].
  RunResult r = runOstik(
      {"-c",
       "cat; echo \"[$HOME]\" \"[$(pwd)]\" \"[${FORGEJO_TOKEN-unset}]\" \"[$OSTIK_TEST_KEPT]\" "
       "\"[${OSTIK_TEST_REMOVED-unset}]\" \"[$EXTRA]\"; echo oops >&2; exit 3"},
      {.env = {{"EXTRA", "e"}, {"OSTIK_TEST_REMOVED", std::nullopt}},
       .stdinText = "input\n",
       .binary = "/bin/sh"});
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.err, "oops\n");
  // rfind at position 0 is a prefix test. The prefix up to "[" is 7 characters long, hence the 7
  // used to cut out the home directory.
  ASSERT_EQ(r.out.rfind("input\n[/", 0), 0u) << r.out;
  // HOME and the working directory are one fresh directory.
  std::string home = r.out.substr(7, r.out.find(']') - 7);
  EXPECT_NE(home.find("ostik-run-"), std::string::npos);
  EXPECT_NE(r.out.find("[" + home + "] [unset] [kept] [unset] [e]\n"), std::string::npos) << r.out;
}

TEST(RunOstik, KillsAfterTheTimeout) {
  auto start = std::chrono::steady_clock::now();
  // exec turns the shell into sleep, so the kill hits the sleeping process itself and no child is
  // left holding the output open.
  RunResult r = runOstik({"-c", "echo started; exec sleep 30"},
                         {.timeout = std::chrono::milliseconds(300), .binary = "/bin/sh"});
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_EQ(r.out, "started\n");
  // Far above the 300 ms limit but well below the 30 s sleep, so passing means the process was cut
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(OstikProcessTest, WaitsForOutputAndTakesSignals) {
  OstikProcess p(
      {"-c", "trap 'echo got-term >&2; exit 0' TERM; echo ready; while :; do sleep 0.05; done"},
      {.binary = "/bin/bash"});
  // The trap is installed before "ready" is printed. A signal sent earlier could end the shell by
  // default instead of running the trap.
  ASSERT_TRUE(p.waitForOut("ready\n"));
  p.signal(SIGTERM);
  EXPECT_TRUE(p.waitForErr("got-term"));
  RunResult r = p.wait(std::chrono::seconds(10));
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.timedOut);
}

}  // namespace
}  // namespace ostik
