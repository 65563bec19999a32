/*
 * Checks periodic re-registration with a relay, played by an HTTP server in the test process. A
 * Refresher posts its registration after each interval and reports the outcome through callbacks
 * on its own thread; the tests wait on the server's request count, end the refresher and then
 * compare the reported lines. Registration puts an immediate first POST before that cycle and a
 * DELETE at withdrawal. Whatever the callbacks write to is declared outside the refresher's scope,
 * because it has to outlive the thread.
 */
#include "relay/refresher.h"
#include "relay/registration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/wakeup_command.h"
#include "dispatcher/commands.h"
#include "dispatcher_fakes.h"
#include "support/fake_http_server.h"

namespace ostik::relay {
namespace {

using namespace std::chrono_literals;
using ostik::testing::FakeAnswer;
using ostik::testing::FakeHttpServer;

// Lines from the refresher's thread, read on the test's.
class Lines {
 public:
  // Copies the text under the lock: callers pass views of temporary strings such as "failed: " +
  // message, which are gone after the call.
  void add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Hands out a copy, so the caller can walk through it without the lock while the refresher's
  // thread may still be adding lines.
  std::vector<std::string> get() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A relay that accepts every refresh but the second, which it refuses; the
// refresher carries on past it.
void refuseTheSecondRefresh(FakeHttpServer& relay, std::atomic<int>& calls) {
  // The counter starts at 0 in each test, so the answers run 204, 503, 204, 204 and so on. It is
  // captured by reference and has to stay alive as long as requests can arrive.
  relay.on("POST", "/register", [&calls](const ostik::testing::RecordedRequest&) {
    return ++calls == 2 ? FakeAnswer{503, "try later"} : FakeAnswer{204, ""};
  });
}

TEST(RelayRefresher, RegistersAgainEachPeriodAndReportsEachOutcome) {
  FakeHttpServer relay;
  std::atomic<int> calls{0};
  refuseTheSecondRefresh(relay, calls);
  const AgentRegistration registration{"o/r", 0, "main", "http://10.1.2.3:20000/wakeup"};
  Lines outcomes;
  {
    Refresher refresh(
        relay.url() + "/register", registration,
        {.refreshed = [&] { outcomes.add("refreshed"); },
         .failed = [&](const Error& reason) { outcomes.add("failed: " + reason.message()); }},
        300ms);
    // Half of the 300 ms period: a refresh made at start would have shown by now, while the first
    // periodic one is not yet due.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(relay.requestCount(), 0u) << "refreshed at start";
    ASSERT_TRUE(relay.waitForRequests(3, 5s));
    refresh.stop();
    // Counted after stop(). The 400 ms that follow are longer than one period, so a thread still
    // running would add a request.
    const std::size_t made = relay.requestCount();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(relay.requestCount(), made) << "the task ran on after it was stopped";
  }  // a second stop, by the destructor, does nothing

  for (const auto& request : relay.requests()) {
    EXPECT_EQ(request.body,
              R"({"repo":"o/r","branch":"main","url":"http://10.1.2.3:20000/wakeup"})");
  }
  // Read once the refresher is gone: the server can count the third request before the client has
  // its answer and reports the outcome.
  const std::vector<std::string> got = outcomes.get();
  // A lower bound, since a fourth refresh may fit in before stop(); only the first three outcomes
  // are fixed.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "refreshed");
  EXPECT_EQ(got[1], "failed: relay returned HTTP 503: try later");
  EXPECT_EQ(got[2], "refreshed");
}

TEST(RelayRefresher, WaitsTwelveHoursByDefaultAndStopsAtOnceWhileWaiting) {
  EXPECT_EQ(kRefreshInterval, std::chrono::hours(12));
  FakeHttpServer relay;
  const auto start = std::chrono::steady_clock::now();
  {
    Refresher refresh(relay.url() + "/register", {"o/r", 0, "", "u"}, {});
    std::this_thread::sleep_for(100ms);
  }
  // The destructor has to interrupt the twelve-hour wait. Of the 2 s allowed, 100 ms go to the
  // sleep above, and the rest is slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(relay.requestCount(), 0u);
}

// Each long-running command reports the refreshes of its own registration
// in its own words: the dispatcher in its log, the wakeup listener on
// standard error.
TEST(RelayRefresher, EachCallerReportsInItsOwnWords) {
  struct Case {
    std::string name;
    AgentRegistration registration;
    std::string body;
    // The caller's reports; `sink` receives what does not go to the log.
    std::function<RefreshReports(const std::string& relayBase, Lines& sink)> reports;
    // A function of the relay's base URL, because each case starts its own server and the address
    // is known only inside the loop.
    std::function<std::vector<std::string>(const std::string& relayBase)> expected;
  };
  const std::vector<Case> cases = {
      {"dispatcher",
       {"quillfen/ostik", 0, "", "http://198.18.0.10:18081/wakeup"},
       R"({"repo":"quillfen/ostik","url":"http://198.18.0.10:18081/wakeup"})",
       [](const std::string& relayBase, Lines&) {
         return dispatcher::relayRefreshLog(relayBase, "http://198.18.0.10:18081/wakeup");
       },
       [](const std::string& relayBase) {
         const std::string refreshed =
             "dispatcher: relay registration refreshed relay=" + relayBase +
             " url=http://198.18.0.10:18081/wakeup";
         // Success, failure, success: the order that refuseTheSecondRefresh produces.
         return std::vector<std::string>{
             refreshed, "dispatcher: relay re-register failed: relay returned HTTP 503: try later",
             refreshed};
       }},
      {"wakeup listener",
       {"o/r", 0, "main", "http://10.1.2.3:20000/wakeup"},
       R"({"repo":"o/r","branch":"main","url":"http://10.1.2.3:20000/wakeup"})",
       [](const std::string&, Lines& sink) {
         // The callback keeps a reference to the sink, which the loop below declares ahead of the
         // refresher.
         return agent::wakeupRefreshReports([&sink](std::string_view line) { sink.add(line); });
       },
       [](const std::string&) {
         // These texts carry their own newline, unlike the log lines of the dispatcher's case.
         return std::vector<std::string>{
             "relay registration refreshed\n",
             "warning: relay re-register failed: relay returned HTTP 503: try later\n",
             "relay registration refreshed\n"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer relay;
    std::atomic<int> calls{0};
    refuseTheSecondRefresh(relay, calls);
    Lines sink;
    std::vector<std::string> lines;
    {
      // The capture spans the whole life of the refresher. The inner block ends the refresher
      // first, so its last report is in before the lines are read.
      dispatcher::fakes::LogCapture log;
      {
        Refresher refresh(relay.url() + "/register", c.registration, c.reports(relay.url(), sink),
                          100ms);
        ASSERT_TRUE(relay.waitForRequests(3, 5s));
      }
      lines = log.lines();
    }
    // An empty log means that the caller reports through the sink. If a dispatcher case logged
    // nothing, the sink would be empty too and the size check below would fail.
    if (lines.empty()) lines = sink.get();

    for (const auto& request : relay.requests()) EXPECT_EQ(request.body, c.body);
    const std::vector<std::string> expected = c.expected(relay.url());
    ASSERT_GE(lines.size(), expected.size());
    // With a 100 ms period a fourth refresh may slip in before the refresher ends, so extra lines
    // are cut off before the comparison.
    lines.resize(expected.size());
    EXPECT_EQ(lines, expected);
  }
}

// The registration of a long-running command: registered at once, refreshed
// on its schedule, withdrawn once, and left at the relay when never
// withdrawn.
TEST(RelayRegistration, RegistersRefreshesAndWithdrawsOnce) {
  FakeHttpServer relay;
  relay.on("POST", "/register", FakeAnswer{204, ""});
  relay.on("DELETE", "/register", FakeAnswer{204, ""});
  const AgentRegistration registration{"o/r", 144, "", "http://10.1.2.3:20000/wakeup"};
  Lines outcomes;
  // The first POST is made inside create(), which yields an object only if the relay accepts it;
  // the 100 ms period applies to the later refreshes.
  Result<std::unique_ptr<Registration>> made =
      Registration::create(relay.url() + "/register", registration,
                           {.refreshed = [&] { outcomes.add("refreshed"); }}, 100ms);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(relay.requestsTo("/register", "POST").size(), 1u);  // at once, before any tick
  ASSERT_TRUE(relay.waitForRequests(2, 5s));

  ASSERT_TRUE((*made)->withdraw().ok());
  // Taken after withdraw() has returned, so the 300 ms wait below, three periods long, would
  // expose a refresh that still runs.
  const std::size_t posts = relay.requestsTo("/register", "POST").size();
  EXPECT_TRUE((*made)->withdraw().ok());  // the second call talks to nobody
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(relay.requestsTo("/register", "POST").size(), posts) << "refreshed after withdrawal";
  auto deletes = relay.requestsTo("/register", "DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].body, R"({"repo":"o/r","issue":144,"url":"http://10.1.2.3:20000/wakeup"})");
  EXPECT_FALSE(outcomes.get().empty());

  // Refused at start: the relay's error, and nothing runs or is withdrawn.
  FakeHttpServer refusing;
  refusing.on("POST", "/register", FakeAnswer{403, "no"});
  {
    Result<std::unique_ptr<Registration>> refused =
        Registration::create(refusing.url() + "/register", registration, {}, 50ms);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "relay returned HTTP 403: no");
    // Four periods of 50 ms: a refresher started in spite of the refusal would raise the request
    // count above 1.
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(refusing.requestCount(), 1u);

  // Dropped without withdraw(): the registration stays at the relay.
  FakeHttpServer kept;
  {
    Result<std::unique_ptr<Registration>> left =
        Registration::create(kept.url() + "/register", registration, {});
    ASSERT_TRUE(left.ok());
  }
  EXPECT_TRUE(kept.requestsTo("/register", "DELETE").empty());
}

}  // namespace
}  // namespace ostik::relay
