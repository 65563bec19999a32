/*
 * Runs RelayRefresh against a fake relay and checks that it registers again after each period,
 * logs success and refusal, and stops when destroyed. The relay's recorded requests show what was
 * sent, and the captured standard error shows what was reported.
 */
#include "dispatcher/relay_refresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dispatcher_fakes.h"
#include "support/fake_http_server.h"

namespace ostik::dispatcher {
namespace {

using namespace std::chrono_literals;
using ostik::testing::FakeAnswer;
using ostik::testing::FakeHttpServer;

TEST(RelayRefresh, RegistersAgainEachPeriodAndLogsTheOutcome) {
  FakeHttpServer relay;
  std::atomic<int> calls{0};
  relay.on("POST", "/register", [&calls](const ostik::testing::RecordedRequest&) {
    // The second refresh is refused; the task carries on.
    return ++calls == 2 ? FakeAnswer{503, "try later"} : FakeAnswer{204, ""};
  });
  const relay::agentRegistration registration{"quillfen/ostik", 0, "", "http://198.18.0.10:18081/wakeup"};
  fakes::LogCapture log;
  {
    // The end of this block destroys the task, which is the stop checked below.
    RelayRefresh refresh(relay.url(), registration, 300ms);
    // No refresh at start.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(relay.requestCount(), 0u);
    ASSERT_TRUE(relay.waitForRequests(3, 5s));
  }
  // Counted after the destructor has returned; 400 ms is longer than the 300 ms period, so a task
  // still running would have added a request.
  const std::size_t made = relay.requestCount();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(relay.requestCount(), made) << "the task ran on after it was stopped";

  for (const auto& request : relay.requests()) {
    EXPECT_EQ(request.body, R"({"repo":"quillfen/ostik","url":"http://198.18.0.10:18081/wakeup"})");
  }
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 3u);
  const std::string refreshed =
      "dispatcher: relay registration refreshed relay=" + relay.url() + " url=http://198.18.0.10:18081/wakeup";
  EXPECT_EQ(lines[0], refreshed);
  EXPECT_EQ(lines[1], "dispatcher: relay re-register failed: relay returned HTTP 503: try later");
  EXPECT_EQ(lines[2], refreshed);
}

// The destructor must interrupt the wait for the first refresh, not sit it out.
TEST(RelayRefresh, StopsAtOnceWhileWaiting) {
  const auto start = std::chrono::steady_clock::now();
  { RelayRefresh refresh("http://127.0.0.1:9", {"o/r", 0, "", "u"}); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace ostik::dispatcher
