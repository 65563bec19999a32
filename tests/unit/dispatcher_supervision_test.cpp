// The supervision of busy slots: when a slot is lost, what moves, what is
// said, and what a returning or slow listener changes. Time is a clock the
// test moves; the listeners are fake slots on 127.0.0.1.
#include "dispatcher/supervision.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/http_client.h"
#include "dispatcher_fakes.h"
#include "support/prometheus_text.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace ostik::dispatcher {
namespace {

using namespace std::chrono_literals;
using fakes::FakeSlot;
using fakes::issueComment;
using fakes::LogCapture;
using fakes::PostedComment;
using fakes::RecordingCommenter;
using fakes::slotView;
using ostik::testing::FakeAnswer;
using ostik::testing::TempDir;

constexpr const char* kRepo = "quillfen/ostik";
const std::string kLostText =
    "ostik-slot-1 stopped answering; the request waits for the next free slot";

class Supervision : public ::testing::Test {
 protected:
  // A dispatcher over `slots` and a supervisor with the default times on
  // the test's clock.
  void make(std::vector<SlotConfig> slots) {
    d_ = fakes::makeDispatcher(std::move(slots), comments_, (dir_ / "state.json").string());
    supervisor_ = std::make_unique<SlotSupervisor>(*d_, [this] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clockMs_.load()));
    });
  }
  // One round at `at` after the start of the test's clock.
  void roundAt(std::chrono::milliseconds at) {
    clockMs_ = at.count();
    supervisor_->checkOnce();
    ASSERT_TRUE(d_->waitForBackgroundTasks(10s));
  }
  // Makes slot-1 busy on issue 42 through an ordinary request.
  void busyOn42() {
    ASSERT_TRUE(d_->dispatchIssue("fix the login", issueComment(42)));
    ASSERT_EQ(slotView(*d_, "ostik-slot-1").status, SlotStatus::kBusy);
  }
  std::vector<std::string> commentsOn42() const {
    std::vector<std::string> out;
    for (const PostedComment& c : comments_->posted()) {
      if (c.number == 42) out.push_back(c.body);
    }
    return out;
  }
  std::size_t decisionsOf(DecisionKind kind) const {
    std::size_t n = 0;
    for (const Decision& decision : d_->recentDecisions()) n += decision.kind == kind;
    return n;
  }
  static void failChecks(FakeSlot& slot) {
    slot.server.on("GET", "/healthz", FakeAnswer{503, "restarting"});
  }

  TempDir dir_;
  std::shared_ptr<RecordingCommenter> comments_ = std::make_shared<RecordingCommenter>();
  std::atomic<int64_t> clockMs_{0};
  std::unique_ptr<Dispatcher> d_;
  std::unique_ptr<SlotSupervisor> supervisor_;
};

TEST_F(Supervision, ASlotFailingForLessThanTheLostTimeKeepsItsWork) {
  FakeSlot one("ostik-slot-1");
  FakeSlot two("ostik-slot-2");
  make({one.config(), two.config()});
  busyOn42();
  failChecks(one);
  LogCapture log;
  for (auto at : {0min, 5min, 9min}) roundAt(at);
  roundAt(10min - 1ms);

  const SlotView slot = slotView(*d_, "ostik-slot-1");
  EXPECT_EQ(slot.status, SlotStatus::kBusy);
  EXPECT_FALSE(slot.lost);
  EXPECT_TRUE(d_->snapshot().queue.empty());
  EXPECT_EQ(commentsOn42().size(), 1u);  // the pick-up alone
  EXPECT_TRUE(two.wakeups().empty());
  EXPECT_EQ(one.wakeups().size(), 1u);  // the dispatch alone
  // The first failure is logged, not every one.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "dispatcher: slot ostik-slot-1 failed its check (healthz returned "
                             "503); lost if it fails every check for 10 min"});
}

TEST_F(Supervision, ALostSlotsRequestGoesToTheHeadOfTheQueueOnce) {
  FakeSlot one("ostik-slot-1");
  make({one.config()});
  busyOn42();
  ASSERT_TRUE(d_->dispatchIssue("later", issueComment(43)));  // waits: the only slot is busy
  failChecks(one);
  roundAt(0min);
  LogCapture log;
  roundAt(10min);
  roundAt(11min);  // a lost slot is not lost again

  const SlotView slot = slotView(*d_, "ostik-slot-1");
  EXPECT_TRUE(slot.lost);
  EXPECT_EQ(slot.status, SlotStatus::kBusy);  // takes no work
  const std::vector<QueuedWork> queue = d_->snapshot().waiting();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0], (QueuedWork{issueComment(42), "fix the login"}));
  EXPECT_EQ(queue[1].intent, "later");
  EXPECT_EQ(commentsOn42(), (std::vector<std::string>{
                                "Picked up by **ostik-slot-1** \xe2\x80\x94 I'll get started on: "
                                "fix the login",
                                kLostText}));
  EXPECT_EQ(decisionsOf(DecisionKind::kSlotLost), 1u);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "dispatcher: slot ostik-slot-1 lost: its listener failed every check for 10 min "
                "(healthz returned 503); issue=42 repo=quillfen/ostik is back at the head of the "
                "queue"});
  EXPECT_NE(d_->metricsText().find("\nostik_slot_lost{slot=\"ostik-slot-1\"} 1\n"),
            std::string::npos);
  EXPECT_NE(d_->metricsText().find("\nostik_slots_lost_total 1\n"), std::string::npos);

  // The state file keeps both the queued request and the lost slot, so a
  // restart neither runs the request twice nor gives the slot work.
  Result<DispatcherState> saved =
      json::decode<DispatcherState>(ostik::testing::readFile(dir_ / "state.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved->slots["ostik-slot-1"].lost);
  EXPECT_EQ(saved->queue.size(), 2u);

  // A follow-up joins the waiting request instead of going to the lost slot.
  ASSERT_TRUE(d_->dispatchIssue("and the logout", issueComment(42)));
  EXPECT_EQ(one.wakeups().size(), 1u);
  EXPECT_EQ(d_->snapshot().waiting()[0].intent, "and the logout");
}

TEST_F(Supervision, ALostSlotsRequestIsDispatchedToAFreeSlot) {
  FakeSlot one("ostik-slot-1");
  FakeSlot two("ostik-slot-2");
  make({one.config(), two.config()});
  busyOn42();
  failChecks(one);
  roundAt(0min);
  roundAt(10min);
  roundAt(20min);

  ASSERT_EQ(two.wakeups().size(), 1u);
  EXPECT_EQ(two.wakeups()[0].body,
            d_->dispatchMsg("fix the login", "ostik-slot-2", issueComment(42)));
  EXPECT_TRUE(d_->snapshot().queue.empty());
  EXPECT_EQ(slotView(*d_, "ostik-slot-2").assignedIssue, 42);
  EXPECT_EQ(commentsOn42().size(), 3u);  // picked up, lost, picked up again
  EXPECT_EQ(commentsOn42()[1], kLostText);
  // A stop for the issue reaches the slot that works on it now.
  ASSERT_TRUE(d_->stopSlotForIssue(kRepo, 42));
  EXPECT_EQ(two.wakeups().back().body, stopMsg(kRepo, 42));
  EXPECT_TRUE(slotView(*d_, "ostik-slot-1").lost);
}

TEST_F(Supervision, AReturningListenerGetsTheStopAndFreesTheSlot) {
  FakeSlot one("ostik-slot-1");
  make({one.config()});
  busyOn42();
  failChecks(one);
  roundAt(0min);
  roundAt(10min);
  ASSERT_TRUE(slotView(*d_, "ostik-slot-1").lost);

  // Back, but the stop does not get through: it stays lost, and is tried
  // again at the next round.
  one.reportName("ostik-slot-1");
  one.server.on("POST", "/wakeup", FakeAnswer{500, "full"});
  roundAt(11min);
  EXPECT_TRUE(slotView(*d_, "ostik-slot-1").lost);

  one.server.on("POST", "/wakeup", FakeAnswer{200, ""});
  LogCapture log;
  roundAt(12min);
  const SlotView slot = slotView(*d_, "ostik-slot-1");
  EXPECT_FALSE(slot.lost);
  // Freed, so the drain then gave it the request that waited for it.
  EXPECT_EQ(slot.status, SlotStatus::kBusy);
  const auto wakeups = one.wakeups();
  ASSERT_EQ(wakeups.size(), 4u);  // dispatch, failed stop, stop, dispatch again
  EXPECT_EQ(wakeups[2].body, stopMsg(kRepo, 42));
  EXPECT_EQ(wakeups[3].body, d_->dispatchMsg("fix the login", "ostik-slot-1", issueComment(42)));
  EXPECT_EQ(decisionsOf(DecisionKind::kSlotBack), 1u);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "dispatcher: lost slot ostik-slot-1 answers again: sent the stop for issue=42 "
            "repo=quillfen/ostik, marked free");
}

TEST_F(Supervision, AnAnswerBeforeTheLostTimeChangesNothingAndStartsTheCountAgain) {
  FakeSlot one("ostik-slot-1");
  make({one.config()});
  busyOn42();
  failChecks(one);
  roundAt(0min);
  roundAt(9min);
  one.reportName("ostik-slot-1");
  roundAt(9min + 30s);
  EXPECT_EQ(one.wakeups().size(), 1u);  // nothing sent again: its agent may be working
  failChecks(one);
  roundAt(10min);
  roundAt(19min);
  EXPECT_FALSE(slotView(*d_, "ostik-slot-1").lost);
  roundAt(20min);
  EXPECT_TRUE(slotView(*d_, "ostik-slot-1").lost);
}

TEST_F(Supervision, ASlowButAliveListenerIsNeverLost) {
  FakeSlot one("ostik-slot-1");
  make({one.config()});
  busyOn42();
  one.server.on("GET", "/healthz",
                FakeAnswer{.status = 200, .body = R"({"slot":"ostik-slot-1"})", .delay = 800ms});
  for (auto at : {0min, 10min, 20min, 30min}) roundAt(at);
  EXPECT_FALSE(slotView(*d_, "ostik-slot-1").lost);
  EXPECT_EQ(one.server.requestsTo("/healthz").size(), 5u);  // the dispatch's, then one a round
  EXPECT_EQ(commentsOn42().size(), 1u);
}

// A slot restored busy from an older state file has no request to move: it
// is held back all the same, and nobody is told of a request that does not
// wait.
TEST_F(Supervision, ARestoredSlotWithoutItsRequestIsHeldBackOnly) {
  FakeSlot one("ostik-slot-1");
  make({one.config()});
  fakes::setBusy(*d_, {.name = "ostik-slot-1", .issue = 42});
  failChecks(one);
  roundAt(0min);
  roundAt(10min);
  EXPECT_TRUE(slotView(*d_, "ostik-slot-1").lost);
  EXPECT_TRUE(d_->snapshot().queue.empty());
  EXPECT_TRUE(comments_->posted().empty());
  EXPECT_EQ(decisionsOf(DecisionKind::kSlotLost), 1u);
}

// The supervisor checks without the dispatcher's lock: while one slot's
// check hangs, the routes that take it answer at once.
TEST_F(Supervision, AHangingCheckHoldsNoLock) {
  FakeSlot one("ostik-slot-1");
  FakeSlot two("ostik-slot-2");
  make({one.config(), two.config()});
  busyOn42();
  ASSERT_TRUE(d_->dispatchIssue("other", issueComment(43)));
  one.server.on("GET", "/healthz", FakeAnswer{.status = 200, .delay = 4s});
  fakes::ServedRoutes routes(*d_);
  auto round = std::async(std::launch::async, [&] { supervisor_->checkOnce(); });
  ASSERT_TRUE(one.server.waitForRequests(3, 5s));  // dispatch's check, dispatch, this check

  const HttpClient client(10s);
  const auto before = std::chrono::steady_clock::now();
  Result<HttpResponse> slots = client.get(routes.url("/slots"));
  Result<HttpResponse> freed =
      client.postJson(routes.url("/slot/free"), R"({"slot":"ostik-slot-2"})");
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(slots.ok() && freed.ok());
  EXPECT_EQ(freed->status, 200);
  EXPECT_LT(took, 2s) << "the routes waited for the check";
  EXPECT_EQ(round.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(slotView(*d_, "ostik-slot-2").status, SlotStatus::kFree);
}

TEST_F(Supervision, ALostSlotIsShownAsSuch) {
  FakeSlot one("ostik-slot-1");
  make({one.config()});
  busyOn42();
  failChecks(one);
  roundAt(0min);
  roundAt(10min);
  fakes::ServedRoutes routes(*d_);
  Result<HttpResponse> slots = HttpClient(10s).get(routes.url("/slots"));
  ASSERT_TRUE(slots.ok());
  EXPECT_NE(slots->body.find(R"("assigned_issue":42,)"), std::string::npos) << slots->body;
  EXPECT_NE(slots->body.find(R"(,"lost":true})"), std::string::npos) << slots->body;
  Result<HttpResponse> page = HttpClient(10s).get(routes.url("/"));
  ASSERT_TRUE(page.ok());
  EXPECT_NE(page->body.find("<span class=\"badge bad\">lost</span>"), std::string::npos);
  EXPECT_NE(page->body.find("<span class=\"badge bad\">slot lost</span>"), std::string::npos);
}

// Every slot has its busy time and lost flag in /metrics, read by the
// strict reader; /supervision tells the times the views warn by.
TEST_F(Supervision, MetricsAndTimesForTheOperator) {
  FakeSlot one("ostik-slot-1");
  FakeSlot two("ostik-slot-2");
  make({one.config(), two.config()});
  fakes::setBusy(*d_, {.name = "ostik-slot-1", .issue = 42, .assignedAt = Timestamp::now()});
  fakes::ServedRoutes routes(*d_);
  const HttpClient client(10s);
  Result<HttpResponse> metrics = client.get(routes.url("/metrics"));
  ASSERT_TRUE(metrics.ok());
  const ostik::testing::Exposition m = ostik::testing::parsePrometheusText(metrics->body);
  ASSERT_TRUE(m.problems.empty()) << ::testing::PrintToString(m.problems);
  auto value = [&](const std::string& name, const std::string& slot) {
    const double* v = m.value(name, {{"slot", slot}});
    return v ? *v : -1;
  };
  EXPECT_GE(value("ostik_slot_busy_seconds", "ostik-slot-1"), 0);
  EXPECT_LT(value("ostik_slot_busy_seconds", "ostik-slot-1"), 60);
  EXPECT_EQ(value("ostik_slot_busy_seconds", "ostik-slot-2"), 0);
  EXPECT_EQ(value("ostik_slot_lost", "ostik-slot-1"), 0);
  EXPECT_EQ(value("ostik_slot_lost", "ostik-slot-2"), 0);
  EXPECT_NE(metrics->body.find("# TYPE ostik_slot_lost gauge\n"), std::string::npos);

  // A day's work shows as a day.
  fakes::setBusy(*d_, {.name = "ostik-slot-2",
                       .issue = 43,
                       .assignedAt = Timestamp(Timestamp::now().unixSeconds() - 86400, 0, 0)});
  const ostik::testing::Exposition later = ostik::testing::parsePrometheusText(d_->metricsText());
  const double* day = later.value("ostik_slot_busy_seconds", {{"slot", "ostik-slot-2"}});
  ASSERT_NE(day, nullptr);
  EXPECT_GE(*day, 86400);
  EXPECT_LT(*day, 86400 + 60);

  Result<HttpResponse> times = client.get(routes.url("/supervision"));
  ASSERT_TRUE(times.ok());
  EXPECT_EQ(times->status, 200);
  EXPECT_EQ(times->body, R"({"check_every_seconds":30,"slot_lost_after_seconds":600,)"
                         R"("busy_warn_after_seconds":28800})"
                         "\n");
}

// The state file keeps what a busy slot works on and whether it is lost:
// after a restart a lost slot is neither checked at load nor given work,
// and still gets its stop when it answers.
TEST_F(Supervision, ALostSlotSurvivesARestart) {
  FakeSlot one("ostik-slot-1");
  make({one.config()});
  busyOn42();
  const std::string busyFile = ostik::testing::readFile(dir_ / "state.json");
  EXPECT_NE(busyFile.find("      \"request\": {\n        \"evt\": {\n"), std::string::npos)
      << busyFile;
  EXPECT_EQ(busyFile.find("\"lost\""), std::string::npos);
  failChecks(one);
  roundAt(0min);
  roundAt(10min);
  const std::string lostFile = ostik::testing::readFile(dir_ / "state.json");
  EXPECT_NE(lostFile.find("      \"lost\": true,\n      \"request\": {"), std::string::npos)
      << lostFile;

  supervisor_.reset();
  d_.reset();
  make({one.config()});
  const std::size_t checksBefore = one.healthChecks();
  ASSERT_TRUE(d_->load().ok());
  EXPECT_EQ(one.healthChecks(), checksBefore);  // a lost slot waits for the supervisor
  const SlotView slot = slotView(*d_, "ostik-slot-1");
  EXPECT_TRUE(slot.lost);
  ASSERT_TRUE(slot.request.has_value());
  EXPECT_EQ(*slot.request, (QueuedWork{issueComment(42), "fix the login"}));
  ASSERT_EQ(d_->snapshot().waiting().size(), 1u);

  one.reportName("ostik-slot-1");
  roundAt(0min);
  EXPECT_FALSE(slotView(*d_, "ostik-slot-1").lost);
  EXPECT_EQ(one.wakeups()[1].body, stopMsg(kRepo, 42));
}

}  // namespace
}  // namespace ostik::dispatcher
