/*
 * Runs WakeupRefresh against a fake relay server and checks what it posts, what it reports and
 * when it stops. One test passes a 100ms period and collects the reported lines; the other keeps
 * the default period and expects no request. In both, the inner block's end destroys the object
 * before the final checks.
 */
#include "agent/wakeup_refresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.h"

namespace ostik::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;

class Lines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Returns a copy made under the lock, so callers can index it without holding mu_.
  std::vector<std::string> get() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(WakeupRefresh, RegistersAgainEachPeriodAndReportsBothOutcomes) {
  FakeHttpServer relay;
  std::atomic<int> calls{0};
  relay.on("POST", "/register", [&](const testing::RecordedRequest&) {
    // Calls 1, 2 and 3 get 200, 503 and 200, which gives the success, warning, success order
    // checked below.
    return ++calls == 2 ? testing::FakeAnswer{503, "try later"} : testing::FakeAnswer{200, ""};
  });
  relay::agentRegistration reg{"o/r", 0, "main", "http://10.1.2.3:20000/wakeup"};
  Lines lines;
  {
    WakeupRefresh refresh(relay.url() + "/register", reg, [&](std::string_view l) { lines.add(l); }, 100ms);
    ASSERT_TRUE(relay.waitForRequests(3, 5s));
  }
  const std::size_t made = relay.requestCount();
  // Spans two full 100ms periods, so a loop still running would raise the count.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(relay.requestCount(), made);  // stopped with the object

  for (const auto& r : relay.requests()) {
    EXPECT_EQ(r.body, R"({"repo":"o/r","branch":"main","url":"http://10.1.2.3:20000/wakeup"})");
  }
  const std::vector<std::string> got = lines.get();
  // The wait above counts requests, not reports, so the third line must be delivered before
  // destruction ends.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "relay registration refreshed\n");
  EXPECT_EQ(got[1], "warning: relay re-register failed: relay returned HTTP 503: try later\n");
  EXPECT_EQ(got[2], "relay registration refreshed\n");
}

TEST(WakeupRefresh, NothingHappensBeforeThePeriodAndStopIsImmediate) {
  FakeHttpServer relay;
  const auto start = std::chrono::steady_clock::now();
  {
    WakeupRefresh refresh(relay.url() + "/register", {"o/r", 0, "", "u"}, [](std::string_view) {});
    std::this_thread::sleep_for(100ms);
  }
  // Fails if destruction waits out the period.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(relay.requestCount(), 0u);
  EXPECT_EQ(kWakeupRefreshInterval, std::chrono::hours(12));
}

}  // namespace
}  // namespace ostik::agent
