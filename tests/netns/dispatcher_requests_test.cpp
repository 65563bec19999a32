// What becomes of a request in `ostik dispatcher run` as built: a stop takes
// the issue's queued work back, a dispatch cut by a shutdown is not
// forgotten, and the operator's `dispatcher cancel` and `dispatcher free`.
// Against fake slots and a fake Forgejo on 127.0.0.1, inside this test
// binary's network namespace (LAN address 198.18.0.10).
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/access.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/time.h"
#include "dispatcher/dispatcher.h"
#include "fakes/fake_forgejo.h"
#include "support/fake_http_server.h"
#include "support/free_port.h"
#include "support/read_file.h"
#include "support/run_ostik.h"
#include "support/serve_fake.h"
#include "support/temp_dir.h"
#include "unit/dispatcher_fakes.h"

namespace ostik::dispatcher {
namespace {

using namespace std::chrono_literals;
using fakes::FakeSlot;
using ostik::testing::FakeAnswer;
using ostik::testing::FakeHttpServer;
using ostik::testing::freePort;
using ostik::testing::lastLine;
using ostik::testing::OstikProcess;
using ostik::testing::readFile;
using ostik::testing::RunOptions;
using ostik::testing::RunResult;
using ostik::testing::TempDir;

constexpr const char* kToken = "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a";
constexpr const char* kApiToken = "operator-secret-0123456789";
constexpr const char* kRepo = "quillfen/ostik";

std::string commentEvent(int64_t issue, const std::string& comment) {
  return fmt::format(
      R"({{"event":"issue_comment","repo":"quillfen/ostik","issue":{},"title":"Issue {}",)"
      R"("user":"mira","comment":{}}})",
      issue, issue, json::quoteString(comment));
}

class DispatcherRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.on("POST", "/register", FakeAnswer{201, "registered"});
    relay_.on("DELETE", "/register", FakeAnswer{204, ""});
    forgejo_.addUser("ostik-bot");
    forgejo_.addToken("ostik-bot", {"write:issue", "write:repository", "read:user"}, kToken);
    forgejo_.addRepo(kRepo);
    for (int issue = 1; issue <= 50; ++issue) forgejo_.addIssue(kRepo, issue);
    served_ = ostik::testing::serveFake(forgejoServer_, forgejo_);
  }

  std::unique_ptr<OstikProcess> start(const std::vector<std::string>& extra, RunOptions opts = {}) {
    std::vector<std::string> args = {
        "dispatcher",      "run",        "--port",        std::to_string(port_),
        "--relay",         relay_.url(), "--forgejo-url", forgejoServer_.url(),
        "--forgejo-token", kToken,       "--state-file",  statePath(),
        "--commenters",    "any"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto process = std::make_unique<OstikProcess>(args, opts);
    EXPECT_TRUE(process->waitForErr(fmt::format("dispatcher: listening on :{}", port_), 15s))
        << process->err();
    for (int attempt = 0; attempt < 100; ++attempt) {
      Result<HttpResponse> health = client_.get(local("/healthz"));
      if (health && health->status == 200) return process;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "dispatcher never answered /healthz\n" << process->err();
    return process;
  }

  std::string statePath() const { return (state_ / "state.json").string(); }
  std::string local(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  // Delivers mira's comment on `issue` as the relay would, writing it on
  // Forgejo first unless it is there: a delivery is confirmed there.
  int deliver(int64_t issue, const std::string& comment) {
    {
      // Concurrent deliveries of one comment write it once.
      std::lock_guard lock(writing_);
      const std::vector<std::string> bodies = commentsOn(issue);
      if (std::find(bodies.begin(), bodies.end(), comment) == bodies.end()) {
        forgejo_.addComment(
            kRepo, issue, {.user = "mira", .body = comment, .created = Timestamp::now().format()});
      }
    }
    Result<HttpResponse> response =
        client_.postJson(local("/wakeup"), commentEvent(issue, comment));
    EXPECT_TRUE(response.ok()) << response.error().message();
    return response ? response->status : 0;
  }
  std::vector<std::string> commentsOn(int64_t issue) const {
    std::vector<std::string> bodies;
    for (const auto& c : forgejo_.comments(kRepo, issue)) bodies.push_back(c.body);
    return bodies;
  }
  std::vector<QueuedWork> queue() {
    Result<HttpResponse> response = client_.get(local("/queue"));
    EXPECT_TRUE(response.ok());
    Result<std::vector<QueuedWork>> decoded =
        json::decode<std::vector<QueuedWork>>(response ? response->body : "null");
    EXPECT_TRUE(decoded.ok());
    return decoded ? *decoded : std::vector<QueuedWork>{};
  }
  Result<DispatcherState> saved() const {
    return json::decode<DispatcherState>(readFile(state_ / "state.json"));
  }
  // An operator command against this dispatcher, with the API token or not.
  RunResult operatorCommand(std::vector<std::string> args, bool withToken) {
    args.insert(args.begin(), "dispatcher");
    args.push_back("--dispatcher-port");
    args.push_back(std::to_string(port_));
    if (withToken) {
      args.push_back("--api-token-file");
      args.push_back(tokenFile_);
    }
    return ostik::testing::runOstik(args);
  }
  RunResult terminate(OstikProcess& process) {
    process.signal(SIGTERM);
    RunResult result = process.wait(45s);
    EXPECT_EQ(result.status, 0) << result.err;
    return result;
  }

  TempDir state_;
  std::string tokenFile_ = state_.write("api-token", std::string(kApiToken) + "\n").string();
  FakeHttpServer relay_;
  ostik::fakes::FakeForgejo forgejo_;
  FakeHttpServer forgejoServer_;
  ostik::testing::ServedFake served_{nullptr};
  int port_ = freePort();
  HttpClient client_{30s};
  std::mutex writing_;
};

// "/claude stop" on an issue whose request waits in the queue takes it back:
// when a slot frees, nobody starts on it. The busy slot's own issue is not
// touched, and the requester is answered as before.
TEST_F(DispatcherRequests, StopWithdrawsAQueuedRequest) {
  FakeSlot slot("ostik-slot-1");
  auto d = start({"--slot", "ostik-slot-1=" + slot.server.url()});
  EXPECT_EQ(deliver(42, "/claude first"), 200);
  EXPECT_EQ(deliver(43, "/claude second"), 200);
  ASSERT_EQ(queue().size(), 1u);

  EXPECT_EQ(deliver(43, "/claude stop"), 200);
  EXPECT_TRUE(queue().empty());
  ASSERT_TRUE(saved().ok());
  EXPECT_TRUE(saved()->queue.empty());
  EXPECT_EQ(commentsOn(43).back(), "Stopping work on this issue.");

  // The slot frees: nothing of issue 43 follows.
  Result<HttpResponse> freed = client_.postJson(local("/slot/free"), R"({"slot":"ostik-slot-1"})");
  ASSERT_TRUE(freed.ok());
  EXPECT_EQ(freed->status, 200);
  RunResult result = terminate(*d);
  ASSERT_EQ(slot.wakeups().size(), 1u);
  EXPECT_NE(slot.wakeups()[0].body.find(R"("issue":42)"), std::string::npos);
  EXPECT_NE(result.err.find("dispatcher: stop withdrew 1 queued request: second for "
                            "repo=quillfen/ostik issue=43\n"),
            std::string::npos)
      << result.err;
}

// SIGTERM while a slot takes its time over a dispatch it has received: the
// state file says the slot is busy on it, as the slot believes, and the next
// run does not hand that slot other work.
TEST_F(DispatcherRequests, SigtermDuringASlowDispatchLeavesTheStateFileAgreeingWithTheSlot) {
  FakeSlot slot("ostik-slot-1");
  slot.server.on("POST", "/wakeup", FakeAnswer{.status = 200, .delay = 8s});
  const std::vector<std::string> flags = {"--slot", "ostik-slot-1=" + slot.server.url()};
  auto d = start(flags);

  std::future<int> answer =
      std::async(std::launch::async, [this] { return deliver(42, "/claude slow"); });
  ASSERT_TRUE(slot.server.waitForRequests(2, 10s));  // the identity check, then the dispatch
  RunResult first = terminate(*d);
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(answer.get(), 200);  // delivered: the relay need not try again
  EXPECT_NE(
      first.err.find("dispatcher: slot ostik-slot-1 took the dispatch but its answer was lost"),
      std::string::npos)
      << first.err;

  ASSERT_EQ(slot.wakeups().size(), 1u);
  Result<DispatcherState> state = saved();
  ASSERT_TRUE(state.ok()) << readFile(state_ / "state.json");
  const PersistedSlot& persisted = state->slots.at("ostik-slot-1");
  EXPECT_EQ(persisted.status, "busy");
  EXPECT_EQ(persisted.assignedIssue, 42);
  ASSERT_TRUE(persisted.request.has_value());
  EXPECT_EQ(persisted.request->intent, "slow");

  // The next run: the slot is still busy on 42, so other work waits.
  auto again = start(flags);
  EXPECT_EQ(deliver(43, "/claude other work"), 200);
  EXPECT_EQ(queue().size(), 1u);
  terminate(*again);
  EXPECT_EQ(slot.wakeups().size(), 1u);
}

// The operator's commands: refused without the API token, then each does
// what it says, prints it, and fails clearly when nothing matched.
TEST_F(DispatcherRequests, CancelAndFreeWorkAndRefuseWithoutTheSecret) {
  FakeSlot slot("ostik-slot-1");
  // With a secret the slot must prove it holds its own token.
  Result<std::string> slotToken = slotApiToken(kApiToken, "ostik-slot-1");
  ASSERT_TRUE(slotToken.ok());
  slot.holdToken(*slotToken);
  auto d = start({"--slot", "ostik-slot-1=" + slot.server.url(), "--api-token-file", tokenFile_});
  EXPECT_EQ(deliver(42, "/claude a"), 200);
  EXPECT_EQ(deliver(43, "/claude b"), 200);
  EXPECT_EQ(deliver(44, "/claude c"), 200);
  ASSERT_EQ(queue().size(), 2u);

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"cancel", "43"}, {"free", "ostik-slot-1"}, {"free", "ostik-slot-1", "--requeue"}}) {
    SCOPED_TRACE(args[0]);
    RunResult refused = operatorCommand(args, false);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(lastLine(refused.err), "dispatcher returned HTTP 401: unauthorized");
  }
  EXPECT_EQ(queue().size(), 2u);
  EXPECT_EQ(slot.wakeups().size(), 1u);

  RunResult cancelled = operatorCommand({"cancel", "43"}, true);
  EXPECT_EQ(cancelled.status, 0) << cancelled.err;
  EXPECT_EQ(cancelled.out, "Withdrew 1 queued request for quillfen/ostik#43:\n  b (from mira)\n");
  std::vector<QueuedWork> waiting = queue();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].evt.issue, 44);

  struct Failure {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Failure> failures = {
      {{"cancel", "43"}, "dispatcher returned HTTP 404: no queued request for quillfen/ostik#43"},
      {{"cancel", "43", "--repo", "quillfen/other"},
       "dispatcher returned HTTP 404: no queued request for quillfen/other#43"},
      {{"cancel", "forty"}, "invalid issue number \"forty\""},
      {{"free", "ostik-slot-9"}, "dispatcher returned HTTP 404: no slot named \"ostik-slot-9\""},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.args[0] + " " + f.args[1]);
    RunResult failed = operatorCommand(f.args, true);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(lastLine(failed.err), f.error);
  }

  // Freed with its request put back first: the slot is told to stop, and the
  // drain that follows hands the same request out again before issue 44.
  RunResult freed = operatorCommand({"free", "ostik-slot-1", "--requeue"}, true);
  EXPECT_EQ(freed.status, 0) << freed.err;
  EXPECT_EQ(freed.out,
            "Freed ostik-slot-1 (it was working on quillfen/ostik#42); its request is first in "
            "the queue again: a\n");
  // Each call that carries a token is preceded by an identity check: check,
  // dispatch, check, stop, check, dispatch.
  ASSERT_TRUE(slot.server.waitForRequests(6, 10s));
  auto wakeups = slot.wakeups();
  ASSERT_EQ(wakeups.size(), 3u);
  EXPECT_EQ(wakeups[1].body, R"({"event":"stop","issue":42,"repo":"quillfen/ostik"})");
  EXPECT_NE(wakeups[2].body.find(R"("intent":"a","issue":42,)"), std::string::npos);
  waiting = queue();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].evt.issue, 44);

  // Without --requeue the request is gone and the queue moves on; a slot
  // that is free cannot be freed.
  RunResult plain = operatorCommand({"free", "ostik-slot-1"}, true);
  EXPECT_EQ(plain.status, 0) << plain.err;
  ASSERT_TRUE(slot.server.waitForRequests(10, 10s));  // check, stop, then 44: check, dispatch
  EXPECT_EQ(operatorCommand({"free", "ostik-slot-1"}, true).status, 0);  // frees 44
  EXPECT_TRUE(queue().empty());
  RunResult notBusy = operatorCommand({"free", "ostik-slot-1"}, true);
  EXPECT_EQ(notBusy.status, 1);
  EXPECT_EQ(lastLine(notBusy.err),
            "dispatcher returned HTTP 409: slot \"ostik-slot-1\" is not busy");

  // Each is a decision on the status page.
  Result<HttpResponse> page = client_.get(local("/"));
  ASSERT_TRUE(page.ok());
  EXPECT_NE(page->body.find(">withdrawn<"), std::string::npos);
  EXPECT_NE(page->body.find(">freed<"), std::string::npos);
  terminate(*d);
}

// A delivery the relay repeats, one after another and all at once: one
// dispatch and one comment each, also after a restart.
TEST_F(DispatcherRequests, ADeliveryRepeatedFiveTimesIsActedOnOnce) {
  FakeSlot one("ostik-slot-1"), two("ostik-slot-2");
  two.server.on("POST", "/wakeup", FakeAnswer{.status = 200, .delay = 500ms});
  const std::vector<std::string> flags = {"--slot",     "ostik-slot-1=" + one.server.url(),
                                          "--slot",     "ostik-slot-2=" + two.server.url(),
                                          "--catch-up", "0"};
  auto d = start(flags);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(deliver(42, "/claude in a row"), 200);

  std::vector<std::future<int>> answers;
  for (int i = 0; i < 5; ++i) {
    answers.push_back(
        std::async(std::launch::async, [this] { return deliver(43, "/claude at once"); }));
  }
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 200);
  }
  EXPECT_EQ(one.wakeups().size(), 1u);
  EXPECT_EQ(two.wakeups().size(), 1u);
  EXPECT_EQ(commentsOn(42).size(), 2u);
  EXPECT_EQ(commentsOn(43).size(), 2u);
  RunResult first = terminate(*d);
  std::size_t duplicates = 0;
  for (std::size_t at = first.err.find("already handled"); at != std::string::npos;
       at = first.err.find("already handled", at + 1)) {
    ++duplicates;
  }
  EXPECT_EQ(duplicates, 8u) << first.err;

  auto again = start(flags);
  EXPECT_EQ(deliver(42, "/claude in a row"), 200);
  terminate(*again);
  EXPECT_EQ(one.wakeups().size(), 1u);
  EXPECT_EQ(commentsOn(42).size(), 2u);
}

// A /claude comment written while the dispatcher was stopped is dispatched
// once after the start, however often the catch-up looks again; one older
// than the look-back is answered once instead; the relay delivering the
// same comment late changes nothing.
TEST_F(DispatcherRequests, ACommentPostedWhileStoppedIsDispatchedOnceAfterTheStart) {
  FakeSlot slot("ostik-slot-1");
  const std::vector<std::string> flags = {
      "--slot", "ostik-slot-1=" + slot.server.url(), "--catch-up", "2h", "--catch-up-every", "1s"};
  terminate(*start(flags));  // the first run reads as far as now

  const std::string now = Timestamp::now().format();
  forgejo_.addComment(kRepo, 42, {.user = "mira", .body = "/claude fix the build", .created = now});
  // Written three hours ago, edited just now: listed, but too old to act on.
  const Timestamp threeHoursAgo(Timestamp::now().unixSeconds() - 3 * 3600, 0, 0);
  forgejo_.addComment(kRepo, 44,
                      {.user = "mira",
                       .body = "/claude ancient",
                       .created = threeHoursAgo.format(),
                       .updated = now});
  forgejo_.addComment(kRepo, 45, {.user = "mira", .body = "just talk", .created = now});

  auto d = start(flags);
  ASSERT_TRUE(slot.server.waitForRequests(2, 15s));  // identity check and dispatch
  const std::size_t listings = forgejo_.repoCommentListings();
  for (int i = 0; i < 100 && forgejo_.repoCommentListings() < listings + 2; ++i) {
    std::this_thread::sleep_for(100ms);  // two more passes
  }
  EXPECT_EQ(deliver(42, "/claude fix the build"), 200);  // the relay, late
  RunResult result = terminate(*d);

  ASSERT_EQ(slot.wakeups().size(), 1u);
  EXPECT_NE(slot.wakeups()[0].body.find(R"("intent":"fix the build","issue":42,)"),
            std::string::npos)
      << slot.wakeups()[0].body;
  EXPECT_NE(slot.wakeups()[0].body.find(R"("title":"an issue")"), std::string::npos);
  EXPECT_EQ(commentsOn(42),
            (std::vector<std::string>{
                "/claude fix the build",
                "Picked up by **ostik-slot-1** \xe2\x80\x94 I'll get started on: fix the build"}));
  EXPECT_EQ(commentsOn(44),
            (std::vector<std::string>{"/claude ancient",
                                      "This request was made while the dispatcher was down and is "
                                      "older than 2 h; comment again to retry."}));
  EXPECT_EQ(commentsOn(45).size(), 1u);
  EXPECT_NE(result.err.find("dispatcher: catch-up: comment "), std::string::npos) << result.err;
}

// The relay and the catch-up bring the same comment at the same moment:
// it is acted on once between them.
TEST_F(DispatcherRequests, TheCatchUpAndTheRelayRacingForOneCommentActOnce) {
  FakeSlot slot("ostik-slot-1");
  slot.server.on("POST", "/wakeup", FakeAnswer{.status = 200, .delay = 300ms});
  const std::vector<std::string> flags = {"--slot", "ostik-slot-1=" + slot.server.url(),
                                          "--catch-up-every", "1s"};
  terminate(*start(flags));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int64_t issue = 10 + round;
    const std::string body = fmt::format("/claude race {}", round);
    forgejo_.addComment(kRepo, issue,
                        {.user = "mira", .body = body, .created = Timestamp::now().format()});
    auto d = start(flags);  // its first pass finds the comment at once
    std::vector<std::future<int>> answers;
    for (int i = 0; i < 3; ++i) {
      answers.push_back(std::async(std::launch::async, [&] { return deliver(issue, body); }));
    }
    for (auto& answer : answers) ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    for (int i = 0; i < 50 && commentsOn(issue).size() < 2; ++i) std::this_thread::sleep_for(100ms);
    // Free the slot for the next round; what was handled stays known.
    Result<HttpResponse> freed =
        client_.postJson(local("/slot/free"), R"({"slot":"ostik-slot-1"})");
    EXPECT_TRUE(freed.ok() && freed->status == 200);
    terminate(*d);
    EXPECT_EQ(commentsOn(issue).size(), 2u);  // the request and one answer
    std::size_t dispatches = 0;
    for (const auto& w : slot.wakeups()) {
      dispatches += w.body.find(fmt::format(R"("issue":{},)", issue)) != std::string::npos &&
                            w.body.find(R"("event":"dispatch")") != std::string::npos
                        ? 1
                        : 0;
    }
    EXPECT_EQ(dispatches, 1u);
  }
}

}  // namespace
}  // namespace ostik::dispatcher
