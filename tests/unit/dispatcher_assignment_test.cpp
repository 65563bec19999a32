/*
 * Drives a dispatcher through whole requests against fake slot servers and checks what each leaves
 * behind: calls to the slots, posted comments, log lines, slot state in memory and the state file.
 * A test sets how its slots answer, sends work through dispatchIssue, a stop or a drain, then
 * compares the results. Freeing a slot starts a drain in the background, so waitForBackgroundTasks
 * has to come before results that depend on it. Tests about timing hold a slot's answer open with
 * a promise and act while the call is in flight.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "dispatcher/dispatcher.h"
#include "dispatcher_fakes.h"
#include "fakes/fake_forgejo.h"
#include "support/read_file.h"
#include "support/serve_fake.h"
#include "support/temp_dir.h"

namespace ostik::dispatcher {
namespace {

using namespace std::chrono_literals;
using fakes::enqueue;
using fakes::FakeSlot;
using fakes::issueComment;
using fakes::LogCapture;
using fakes::PostedComment;
using fakes::RecordingCommenter;
using fakes::setOpenedPr;
using ostik::testing::FakeAnswer;
using ostik::testing::FakeHttpServer;
using ostik::testing::ServedFake;
using ostik::testing::serveFake;
using ostik::testing::TempDir;
using Lines = std::vector<std::string>;

// The same repository that issueComment fills in when none is given, so expected comments and
// events agree.
constexpr const char* kRepo = "quillfen/ostik";

// The text is compared byte for byte. The three escaped bytes are a dash in UTF-8, and the space
// after them matters: a hex escape would otherwise swallow following letters that are hex digits.
std::string pickedUp(const std::string& slot, const std::string& intent) {
  return "Picked up by **" + slot + "** \xe2\x80\x94 I'll get started on: " + intent;
}
// Posted when a request enters the queue; updating an entry that is already queued has a different
// text.
const std::string kQueuedText =
    "All slots are currently busy \xe2\x80\x94 your request has been queued and will be picked up "
    "when one becomes available.";

// Gives each test its own state file and comment recorder. Dispatchers made in one test share
// both, which is how a restart is played: a second dispatcher reads what the first one saved.
class Assignment : public ::testing::Test {
 protected:
  // Without a commenter the dispatcher posts to the recorder, where the tests read the comments
  // back.
  std::unique_ptr<Dispatcher> make(const std::vector<SlotConfig>& configs,
                                   std::shared_ptr<ForgejoCommenter> commenter = nullptr) {
    return fakes::makeDispatcher(configs, commenter ? commenter : comments_, path_);
  }

  static SlotView slot(const Dispatcher& d, const std::string& name) {
    return fakes::slotView(d, name);
  }
  static std::vector<QueuedWork> queued(const Dispatcher& d) { return d.snapshot().waiting(); }
  // Takes the expected message from the dispatcher itself, so comparisons check that the right
  // intent, slot and event were sent without pinning down the message format.
  static std::string dispatchBody(const Dispatcher& d, const std::string& intent,
                                  const std::string& slotName, const WakeupEvent& evt) {
    return d.dispatchMsg(intent, slotName, evt);
  }
  // Reads the file anew on each call, so a test can look at it while a call is still running as
  // well as afterwards.
  Result<DispatcherState> stateOnDisk() const {
    return json::decode<DispatcherState>(ostik::testing::readFile(path_));
  }

  // Declared before path_, which is built from it; members are initialized in the order of their
  // declaration.
  TempDir dir_;
  std::string path_ = (dir_ / "state.json").string();
  std::shared_ptr<RecordingCommenter> comments_ = std::make_shared<RecordingCommenter>();
};

// ---------------------------------------------------------------- dispatchIssue

TEST_F(Assignment, FirstFreeSlotThatProvesItsIdentityGetsTheRequest) {
  // Slots are tried in configured order. The first answers under another name and is passed over,
  // the second takes the work, and the third must not be contacted at all.
  FakeSlot one("ostik-slot-1"), two("ostik-slot-2"), three("ostik-slot-3");
  one.reportName("ostik-slot-7");
  auto d = make({one.config(), two.config(), three.config()});
  // A free slot with an open pull request still takes other work. Number 5 is not issue 42, so
  // this does not make it the preferred slot.
  setOpenedPr(*d, "ostik-slot-2", 5);

  LogCapture log;
  d->dispatchIssue("fix the login redirect", issueComment(42));

  EXPECT_EQ(
      log.lines(),
      (Lines{
          R"(dispatcher: slot ostik-slot-1 identity check failed: identity mismatch: expected "ostik-slot-1", got "ostik-slot-7")",
          "dispatcher: assigned issue=42 repo=quillfen/ostik to slot=ostik-slot-2"}));
  EXPECT_TRUE(one.wakeups().empty());
  ASSERT_EQ(two.wakeups().size(), 1u);
  EXPECT_EQ(two.wakeups()[0].body,
            dispatchBody(*d, "fix the login redirect", "ostik-slot-2", issueComment(42)));
  EXPECT_EQ(three.server.requestCount(), 0u);
  EXPECT_EQ(comments_->posted(),
            (std::vector<PostedComment>{
                {kRepo, 42, pickedUp("ostik-slot-2", "fix the login redirect")}}));

  SlotView assigned = slot(*d, "ostik-slot-2");
  EXPECT_EQ(assigned.status, SlotStatus::kBusy);
  EXPECT_EQ(assigned.assignedIssue, 42);
  EXPECT_EQ(assigned.assignedRepo, kRepo);
  EXPECT_FALSE(assigned.assignedAt.isZero());
  // Kept, because the slot was assigned another issue; only work on the pull request itself clears
  // it.
  EXPECT_EQ(assigned.openedPr, 5);

  Result<DispatcherState> saved = stateOnDisk();
  ASSERT_TRUE(saved.ok());
  // The state file writes the status as a word where memory holds an enum value.
  EXPECT_EQ(saved->slots.at("ostik-slot-2").status, "busy");
  EXPECT_EQ(saved->slots.at("ostik-slot-2").assignedIssue, 42);
}

// Entries are told apart by issue and repository together. 42 in quillfen/other is a separate
// entry, while a second request for 42 in the first repository rewrites the one already waiting.
TEST_F(Assignment, RequestNoSlotTakesIsQueuedAndUpdatedInPlace) {
  FakeSlot one("ostik-slot-1"), two("ostik-slot-2");
  one.server.stop();
  // The spaces and the newline around the message check that the error body is trimmed before it
  // is logged.
  two.server.on("POST", "/wakeup", FakeAnswer{500, "  agent busy\n"});
  auto d = make({one.config(), two.config()});

  LogCapture log;
  d->dispatchIssue("first", issueComment(42));
  d->dispatchIssue("other", issueComment(43));
  d->dispatchIssue("elsewhere", issueComment(42, "quillfen/other"));
  // A changed title as well as a new intent, to see that the stored event is replaced and not only
  // the text.
  WakeupEvent again = issueComment(42);
  again.title = "Renamed";
  d->dispatchIssue("second thoughts", again);

  Lines lines = log.lines();
  // Four requests with three lines each: slot one fails, slot two fails, then the outcome. The
  // outcomes are therefore at 2, 5, 8 and 11.
  ASSERT_EQ(lines.size(), 12u);
  // Only the start is compared, since the rest describes the connection error and depends on the
  // port and the system.
  EXPECT_EQ(lines[0].rfind(
                "dispatcher: slot ostik-slot-1 identity check failed: healthz unreachable: ", 0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1],
            "dispatcher: slot ostik-slot-2 unreachable: slot returned HTTP 500: agent busy");
  EXPECT_EQ(lines[2], "dispatcher: queued issue=42 repo=quillfen/ostik (queue len=1)");
  EXPECT_EQ(lines[5], "dispatcher: queued issue=43 repo=quillfen/ostik (queue len=2)");
  EXPECT_EQ(lines[8], "dispatcher: queued issue=42 repo=quillfen/other (queue len=3)");
  EXPECT_EQ(lines[11], "dispatcher: updated queued intent for issue=42 repo=quillfen/ostik");

  EXPECT_EQ(
      comments_->posted(),
      (std::vector<PostedComment>{
          {kRepo, 42, kQueuedText},
          {kRepo, 43, kQueuedText},
          {"quillfen/other", 42, kQueuedText},
          {kRepo, 42,
           "Your request is already queued \xe2\x80\x94 updated the intent to: second thoughts"}}));

  std::vector<QueuedWork> queue = queued(*d);
  ASSERT_EQ(queue.size(), 3u);
  // Updated in place: the entry has the new event and intent but keeps its position at the head of
  // the queue.
  EXPECT_EQ(queue[0], (QueuedWork{again, "second thoughts"}));
  EXPECT_EQ(queue[1].evt.issue, 43);
  EXPECT_EQ(queue[2].evt.repo, "quillfen/other");
  // A slot that refused the message is released again and not left busy.
  EXPECT_EQ(slot(*d, "ostik-slot-2").status, SlotStatus::kFree);

  Result<DispatcherState> saved = stateOnDisk();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->queue, std::vector<QueuedWork>(queue.begin(), queue.end()));
}

TEST_F(Assignment, FollowUpGoesToTheBusySlotWithoutIdentityCheck) {
  FakeSlot one("ostik-slot-1"), two("ostik-slot-2");
  auto d = make({one.config(), two.config()});
  d->dispatchIssue("start", issueComment(42));
  // Taken before the follow-up, to show below that the follow-up does not restart the assignment
  // time.
  const SlotView before = slot(*d, "ostik-slot-1");
  // Drops the identity check and the first dispatch from the record, so the counts below belong to
  // the follow-up.
  one.server.clearRequests();

  LogCapture log;
  d->dispatchIssue("and add tests", issueComment(42));
  EXPECT_EQ(log.lines(), Lines{"dispatcher: routed follow-up for issue=42 repo=quillfen/ostik to "
                               "existing slot=ostik-slot-1"});
  EXPECT_EQ(one.healthChecks(), 0u);
  ASSERT_EQ(one.wakeups().size(), 1u);
  EXPECT_EQ(one.wakeups()[0].body,
            dispatchBody(*d, "and add tests", "ostik-slot-1", issueComment(42)));
  // The second slot is free, yet work on an issue that already has a slot does not move.
  EXPECT_EQ(two.server.requestCount(), 0u);
  EXPECT_EQ(comments_->posted().back(),
            (PostedComment{kRepo, 42, "**ostik-slot-1** received your follow-up: and add tests"}));
  const SlotView after = slot(*d, "ostik-slot-1");
  EXPECT_EQ(after.assignedAt, before.assignedAt);
  EXPECT_EQ(after.assignedIssue, 42);
}

// A follow-up whose slot fails is neither queued nor given to the free second slot, and no comment
// is posted about it.
TEST_F(Assignment, UnreachableStickySlotDropsTheRequest) {
  FakeSlot one("ostik-slot-1"), two("ostik-slot-2");
  auto d = make({one.config(), two.config()});
  d->dispatchIssue("start", issueComment(42));
  const std::size_t commentsBefore = comments_->posted().size();
  // With the file gone, any save during the next request would create it again, so its absence at
  // the end proves that nothing was written.
  std::filesystem::remove(path_);
  one.server.on("POST", "/wakeup", FakeAnswer{503, "down"});

  LogCapture log;
  d->dispatchIssue("more", issueComment(42));
  EXPECT_EQ(
      log.lines(),
      Lines{"dispatcher: sticky slot ostik-slot-1 unreachable: slot returned HTTP 503: down"});
  EXPECT_EQ(comments_->posted().size(), commentsBefore);
  EXPECT_TRUE(queued(*d).empty());
  EXPECT_EQ(two.server.requestCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path_));  // a dropped request saves nothing
}

// An event without an issue has number 0, and 0 is matched like any other number: the second
// message finds the slot busy on 0 in the same repository and goes there as a follow-up.
TEST_F(Assignment, RequestWithoutIssueFollowsUpOnTheSameRepository) {
  FakeSlot one("ostik-slot-1"), two("ostik-slot-2");
  auto d = make({one.config(), two.config()});
  WakeupEvent matrix;
  matrix.event = "matrix_message";
  matrix.repo = kRepo;
  matrix.matrixRoomId = "!ops:quillfen";

  LogCapture log;
  d->dispatchIssue("deploy", matrix);
  d->dispatchIssue("and tell me", matrix);
  EXPECT_EQ(log.lines(),
            (Lines{"dispatcher: assigned issue=0 repo=quillfen/ostik to slot=ostik-slot-1",
                   "dispatcher: routed follow-up for issue=0 repo=quillfen/ostik to existing "
                   "slot=ostik-slot-1"}));
  EXPECT_EQ(one.wakeups().size(), 2u);
  EXPECT_EQ(two.server.requestCount(), 0u);
}

// Issue 7 is the pull request that slot three opened, so slot three gets the work although two
// slots before it are free. It is idle at that point, so unlike a busy slot it is asked for its
// identity first.
TEST_F(Assignment, PullRequestOwnerIsPreferred) {
  FakeSlot one("ostik-slot-1"), two("ostik-slot-2"), three("ostik-slot-3");
  auto d = make({one.config(), two.config(), three.config()});
  setOpenedPr(*d, "ostik-slot-3", 7);

  LogCapture log;
  d->dispatchIssue("address the review", issueComment(7));
  EXPECT_EQ(log.lines(), Lines{"dispatcher: routed PR follow-up for issue=7 repo=quillfen/ostik to "
                               "PR-owner slot=ostik-slot-3"});
  EXPECT_EQ(one.server.requestCount() + two.server.requestCount(), 0u);
  EXPECT_EQ(three.healthChecks(), 1u);
  ASSERT_EQ(three.wakeups().size(), 1u);
  EXPECT_EQ(
      comments_->posted(),
      (std::vector<PostedComment>{{kRepo, 7, pickedUp("ostik-slot-3", "address the review")}}));
  SlotView owner = slot(*d, "ostik-slot-3");
  EXPECT_EQ(owner.status, SlotStatus::kBusy);
  EXPECT_EQ(owner.assignedIssue, 7);
  // Cleared on assignment: the number now lives in assignedIssue, and further comments find the
  // slot as the one busy on it.
  EXPECT_EQ(owner.openedPr, 0);
}

// Tried twice, failing first at the identity check and then at the dispatch. In both cases the
// free slot is not used instead and the request is not queued.
TEST_F(Assignment, FailingPullRequestOwnerDropsTheRequest) {
  FakeSlot one("ostik-slot-1"), two("ostik-slot-2");
  auto d = make({one.config(), two.config()});

  setOpenedPr(*d, "ostik-slot-2", 7);
  // Answers under a different name, so the identity check fails before any work is sent.
  two.reportName("ostik-slot-5");
  {
    LogCapture log;
    d->dispatchIssue("review", issueComment(7));
    EXPECT_EQ(
        log.lines(),
        Lines{
            R"(dispatcher: PR-owner slot ostik-slot-2 identity check failed: identity mismatch: expected "ostik-slot-2", got "ostik-slot-5")"});
  }
  two.reportName("ostik-slot-2");
  two.server.on("POST", "/wakeup", FakeAnswer{500, "no"});
  {
    LogCapture log;
    d->dispatchIssue("review", issueComment(7));
    EXPECT_EQ(
        log.lines(),
        Lines{"dispatcher: PR-owner slot ostik-slot-2 unreachable: slot returned HTTP 500: no"});
  }
  EXPECT_EQ(one.server.requestCount(), 0u);
  EXPECT_TRUE(comments_->posted().empty());
  EXPECT_TRUE(queued(*d).empty());
  SlotView owner = slot(*d, "ostik-slot-2");
  EXPECT_EQ(owner.status, SlotStatus::kFree);
  // The failed attempts keep the link to the pull request, so a later comment is offered to the
  // same slot again.
  EXPECT_EQ(owner.openedPr, 7);
}

TEST_F(Assignment, BusyPullRequestOwnerDoesNotCount) {
  FakeSlot one("ostik-slot-1"), two("ostik-slot-2");
  auto d = make({one.config(), two.config()});
  d->dispatchIssue("other work", issueComment(3));  // ostik-slot-1 becomes busy
  // Set after the slot became busy, so that it owns pull request 7 while working on issue 3.
  setOpenedPr(*d, "ostik-slot-1", 7);

  LogCapture log;
  d->dispatchIssue("review", issueComment(7));
  // The ordinary "assigned" line, not the PR-owner one: the busy owner was skipped in the search
  // and the first free slot took over.
  EXPECT_EQ(log.lines(),
            Lines{"dispatcher: assigned issue=7 repo=quillfen/ostik to slot=ostik-slot-2"});
}

// Assignment, queueing and draining work without a repository; just the comment is left out, as
// there is nowhere to post it.
TEST_F(Assignment, EventWithoutRepositoryGetsNoComment) {
  FakeSlot one("ostik-slot-1");
  auto d = make({one.config()});
  {
    LogCapture log;
    d->dispatchIssue("a", issueComment(1, ""));
    // The only slot is busy on issue 1, so this goes straight to the queue without a call, and no
    // failure line appears between the two.
    d->dispatchIssue("b", issueComment(2, ""));
    EXPECT_EQ(log.lines(), (Lines{"dispatcher: assigned issue=1 repo= to slot=ostik-slot-1",
                                  "dispatcher: queued issue=2 repo= (queue len=1)"}));
  }
  // The slot's notice frees it and starts the drain that hands issue 2 out.
  LogCapture log;
  ASSERT_TRUE(d->markSlotFree("ostik-slot-1"));
  ASSERT_TRUE(d->waitForBackgroundTasks(10s));
  EXPECT_EQ(log.lines(),
            (Lines{"dispatcher: slot ostik-slot-1 marked free",
                   "dispatcher: queue drain: assigned issue=2 repo= to slot=ostik-slot-1"}));
  EXPECT_TRUE(comments_->posted().empty());
}

// Walks through every path that posts a comment while posting fails. Each failure has its own
// wording in the log, and none of them undoes the assignment or the queue entry it was meant to
// announce.
TEST_F(Assignment, EveryFailedCommentIsLoggedWithItsOwnText) {
  FakeSlot one("ostik-slot-1"), two("ostik-slot-2");
  auto d = make({one.config(), two.config()});
  comments_->failWith("Forgejo returned HTTP 500: nope");
  // Makes slot two the owner of pull request 2, so that issue 2 takes the PR-owner path and leaves
  // no free slot for issue 3.
  setOpenedPr(*d, "ostik-slot-2", 2);

  LogCapture log;
  d->dispatchIssue("one", issueComment(1));       // assigned
  d->dispatchIssue("one more", issueComment(1));  // follow-up
  d->dispatchIssue("two", issueComment(2));       // PR follow-up
  d->dispatchIssue("three", issueComment(3));     // queued
  d->dispatchIssue("three!", issueComment(3));    // queue updated
  d->stopSlotForIssue(kRepo, 1);                  // frees ostik-slot-1, the drain hands out 3
  ASSERT_TRUE(d->waitForBackgroundTasks(10s));

  const std::string failure = ": Forgejo returned HTTP 500: nope";
  EXPECT_EQ(
      log.lines(),
      (Lines{"dispatcher: assigned issue=1 repo=quillfen/ostik to slot=ostik-slot-1",
             "dispatcher: post ack comment failed" + failure,
             "dispatcher: routed follow-up for issue=1 repo=quillfen/ostik to existing "
             "slot=ostik-slot-1",
             "dispatcher: post follow-up ack comment failed" + failure,
             "dispatcher: routed PR follow-up for issue=2 repo=quillfen/ostik to PR-owner "
             "slot=ostik-slot-2",
             "dispatcher: post PR-owner ack comment failed" + failure,
             "dispatcher: queued issue=3 repo=quillfen/ostik (queue len=1)",
             "dispatcher: post queued-ack comment failed" + failure,
             "dispatcher: updated queued intent for issue=3 repo=quillfen/ostik",
             "dispatcher: post queue-update-ack comment failed" + failure,
             "dispatcher: slot ostik-slot-1 marked free after stop",
             "dispatcher: queue drain: assigned issue=3 repo=quillfen/ostik to slot=ostik-slot-1",
             "dispatcher: post queue-drain ack failed" + failure}));
  // The recorder keeps comments it was told to fail. The drain announces "three!", the updated
  // intent, not the one queued first.
  EXPECT_EQ(comments_->posted().back(),
            (PostedComment{kRepo, 3, pickedUp("ostik-slot-1", "three!")}));
}

// The in-memory Forgejo holds a user per token, so each comment it accepts
// names the token that signed it.
TEST_F(Assignment, SlotTokensTravelAndSignTheSlotsComments) {
  ostik::fakes::FakeForgejo fake;  // outlives the server that answers with it
  fake.addRepo(kRepo);
  for (int issue : {1, 2, 3}) fake.addIssue(kRepo, issue);
  fake.addUser("dispatcher-bot");
  fake.addUser("slot-1-bot");
  // The scope lets this token post issue comments; one user per token is what makes the signer
  // visible in the comments.
  const std::string defaultToken = fake.addToken("dispatcher-bot", {"write:issue"});
  const std::string slotToken = fake.addToken("slot-1-bot", {"write:issue"});
  FakeHttpServer forgejo;
  ServedFake served = serveFake(forgejo, fake);

  // Uses the default token unless a slot has one of its own.
  auto http = std::make_shared<forgejo::HttpCommenter>(
      forgejo.url(), defaultToken, std::make_shared<HttpClient>(std::chrono::seconds(10)));
  FakeSlot one("ostik-slot-1"), two("ostik-slot-2");
  // Only slot one gets a Forgejo token; slot two shows what happens without.
  auto d = make({one.config(slotToken), two.config()}, http);

  d->dispatchIssue("a", issueComment(1));  // ostik-slot-1
  d->dispatchIssue("b", issueComment(2));  // ostik-slot-2
  d->dispatchIssue("c", issueComment(3));  // queued
  d->dispatchIssue("d", issueComment(1));  // follow-up on ostik-slot-1

  auto requests = forgejo.requests();
  // One comment for each of the four requests, in the order they were made. The slot's token signs
  // the first and the last; the comment about a queued request belongs to no slot and uses the
  // default one.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/api/v1/repos/quillfen/ostik/issues/1/comments");
  EXPECT_EQ(requests[0].header("Authorization"), "token " + slotToken);
  EXPECT_EQ(requests[1].header("Authorization"), "token " + defaultToken);
  EXPECT_EQ(requests[2].header("Authorization"), "token " + defaultToken);
  EXPECT_EQ(requests[3].header("Authorization"), "token " + slotToken);
  EXPECT_NE(one.wakeups()[0].body.find(R"("forgejo_token":")" + slotToken + "\""),
            std::string::npos);
  // The key is left out altogether when the slot has no token, not sent with an empty value.
  EXPECT_EQ(two.wakeups()[0].body.find("forgejo_token"), std::string::npos);

  // Puts the author before each body, so a single comparison checks both who signed and what was
  // said.
  auto commentsOn = [&](int64_t issue) {
    Lines out;
    for (const auto& c : fake.comments(kRepo, issue)) out.push_back(c.user + ": " + c.body);
    return out;
  };
  EXPECT_EQ(commentsOn(1), (Lines{"slot-1-bot: " + pickedUp("ostik-slot-1", "a"),
                                  "slot-1-bot: **ostik-slot-1** received your follow-up: d"}));
  EXPECT_EQ(commentsOn(2), (Lines{"dispatcher-bot: " + pickedUp("ostik-slot-2", "b")}));
  EXPECT_EQ(commentsOn(3), (Lines{"dispatcher-bot: " + kQueuedText}));
}

// ---------------------------------------------------------------- stop and drain

TEST_F(Assignment, StopFreesTheSlotAndTheDrainHandsOutOnlyTheHead) {
  // With a single slot every later request has to wait, and the order in which the queue is served
  // can be followed exactly.
  FakeSlot one("ostik-slot-1");
  auto d = make({one.config()});
  d->dispatchIssue("one", issueComment(1));
  // An opened pull request on the slot, so that the test can see the stop clear it.
  setOpenedPr(*d, "ostik-slot-1", 9);
  d->dispatchIssue("two", issueComment(2));
  d->dispatchIssue("three", issueComment(3));
  d->dispatchIssue("four", issueComment(4));
  ASSERT_EQ(queued(*d).size(), 3u);

  LogCapture log;
  d->stopSlotForIssue(kRepo, 1);
  ASSERT_TRUE(d->waitForBackgroundTasks(10s));
  EXPECT_EQ(
      log.lines(),
      (Lines{
          "dispatcher: slot ostik-slot-1 marked free after stop",
          "dispatcher: queue drain: assigned issue=2 repo=quillfen/ostik to slot=ostik-slot-1"}));

  auto wakeups = one.wakeups();
  // The dispatch of issue 1, the stop, and the dispatch of issue 2 by the drain.
  ASSERT_EQ(wakeups.size(), 3u);
  EXPECT_EQ(wakeups[1].body, R"({"event":"stop","issue":1,"repo":"quillfen/ostik"})");
  EXPECT_EQ(wakeups[2].body, dispatchBody(*d, "two", "ostik-slot-1", issueComment(2)));
  EXPECT_EQ(comments_->posted().back(), (PostedComment{kRepo, 2, pickedUp("ostik-slot-1", "two")}));

  SlotView now = slot(*d, "ostik-slot-1");
  EXPECT_EQ(now.status, SlotStatus::kBusy);
  EXPECT_EQ(now.assignedIssue, 2);
  EXPECT_EQ(now.openedPr, 0);  // cleared by the stop, left alone by the drain
  std::vector<QueuedWork> queue = queued(*d);
  // One drain hands out one entry. The slot is busy again after it, so "three" and "four" keep
  // their places until the next time it is freed.
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].intent, "three");
  EXPECT_EQ(queue[1].intent, "four");

  Result<DispatcherState> saved = stateOnDisk();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->slots.at("ostik-slot-1").assignedIssue, 2);
  EXPECT_EQ(saved->queue.size(), 2u);
}

// The stop message is an attempt only: the slot is freed in memory and in the file whether or not
// it could be told.
TEST_F(Assignment, StopThatCannotBeDeliveredStillFreesTheSlot) {
  FakeSlot one("ostik-slot-1");
  auto d = make({one.config()});
  d->dispatchIssue("one", issueComment(1));
  setOpenedPr(*d, "ostik-slot-1", 9);
  const Timestamp assignedAt = slot(*d, "ostik-slot-1").assignedAt;
  one.server.on("POST", "/wakeup", FakeAnswer{500, "gone\n"});

  LogCapture log;
  // The issue number matches but the repository does not, so the busy slot must stay untouched by
  // this call.
  d->stopSlotForIssue("quillfen/other", 1);  // another repository: no match
  d->stopSlotForIssue(kRepo, 1);
  ASSERT_TRUE(d->waitForBackgroundTasks(10s));
  EXPECT_EQ(
      log.lines(),
      (Lines{"dispatcher: no busy slot found for stop: repo=quillfen/other issue=1",
             "dispatcher: stop signal to slot ostik-slot-1 failed: slot returned HTTP 500: gone",
             "dispatcher: slot ostik-slot-1 marked free after stop"}));
  SlotView freed = slot(*d, "ostik-slot-1");
  EXPECT_EQ(freed.status, SlotStatus::kFree);
  EXPECT_EQ(freed.assignedIssue, 0);
  EXPECT_EQ(freed.assignedRepo, "");
  EXPECT_EQ(freed.openedPr, 0);
  // Freeing clears the issue, the repository and the pull request, but leaves the time of the last
  // assignment.
  EXPECT_EQ(freed.assignedAt, assignedAt);
  Result<DispatcherState> saved = stateOnDisk();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->slots.at("ostik-slot-1").status, "free");
}

// A stop means no more work on the issue: its queued request goes as well,
// whether a slot was busy on the issue or not; other issues keep theirs.
TEST_F(Assignment, StopWithdrawsTheIssuesQueuedRequests) {
  FakeSlot one("ostik-slot-1");
  // With its only slot unreachable, every request ends up in the queue and no slot is busy on
  // issue 5.
  one.server.stop();
  auto d = make({one.config()});
  d->dispatchIssue("first", issueComment(5));
  d->dispatchIssue("second", issueComment(5));  // updates the entry in place
  d->dispatchIssue("other", issueComment(6));
  ASSERT_EQ(queued(*d).size(), 2u);

  LogCapture log;
  // True although no slot was busy: withdrawing a queued request counts as having stopped
  // something.
  EXPECT_TRUE(d->stopSlotForIssue(kRepo, 5));
  d->stopSlotForIssue(kRepo, 7);  // nothing of it anywhere
  ASSERT_TRUE(d->waitForBackgroundTasks(10s));
  EXPECT_EQ(log.lines(),
            (Lines{"dispatcher: stop withdrew 1 queued request: second for "
                   "repo=quillfen/ostik issue=5",
                   "dispatcher: no busy slot found for stop: repo=quillfen/ostik issue=5",
                   "dispatcher: no busy slot found for stop: repo=quillfen/ostik issue=7"}));
  std::vector<QueuedWork> queue = queued(*d);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].evt.issue, 6);
  Result<DispatcherState> saved = stateOnDisk();
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->queue.size(), 1u);
  EXPECT_EQ(saved->queue[0].intent, "other");
  // The stop for issue 7 came later but found nothing, so it leaves no decision and the one for
  // issue 5 is still the newest.
  const Decision newest = d->recentDecisions().front();
  EXPECT_EQ(newest.kind, DecisionKind::kStopped);
  EXPECT_EQ(newest.issue, 5);
  EXPECT_EQ(newest.detail, "withdrew 1 queued request: second");
}

// A stop on an issue whose request a drain is offering to a slot right now:
// the slot that took it is told to stop and stays free, and the request is
// neither assigned nor kept.
TEST_F(Assignment, StopWhileADrainOffersTheRequestStopsTheSlotThatTookIt) {
  FakeSlot one("ostik-slot-1");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds back only the answer to a dispatch, so the stop message sent later gets through. The
  // wait is bounded, so a failing test cannot hang the server for good.
  one.server.on("POST", "/wakeup", [released](const testing::RecordedRequest& request) {
    if (request.body.find(R"("event":"dispatch")") != std::string::npos) released.wait_for(10s);
    return FakeAnswer{200, ""};
  });
  auto d = make({one.config()});
  enqueue(*d, {{issueComment(10), "withdraw me"}});

  d->startQueueDrain();
  // Two requests mean that the dispatch has arrived and its answer is being held, which is the
  // moment the stop has to hit.
  ASSERT_TRUE(one.server.waitForRequests(2, 5s));  // identity check, dispatch in flight
  EXPECT_TRUE(d->stopSlotForIssue(kRepo, 10));
  EXPECT_TRUE(queued(*d).empty());
  // Only now does the drain learn that the slot accepted, and it finds the request withdrawn in
  // the meantime.
  release.set_value();
  ASSERT_TRUE(d->waitForBackgroundTasks(10s));

  auto wakeups = one.wakeups();
  // The dispatch that was already on its way, then the stop that takes it back.
  ASSERT_EQ(wakeups.size(), 2u);
  EXPECT_EQ(wakeups[1].body, R"({"event":"stop","issue":10,"repo":"quillfen/ostik"})");
  EXPECT_EQ(slot(*d, "ostik-slot-1").status, SlotStatus::kFree);
  EXPECT_TRUE(d->snapshot().queue.empty());
  // The requester is not told that work was picked up, since it was stopped before the drain could
  // announce it.
  EXPECT_TRUE(comments_->posted().empty());
  Result<DispatcherState> saved = stateOnDisk();
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved->queue.empty());
  EXPECT_EQ(saved->slots.at("ostik-slot-1").status, "free");
}

// A dispatch whose answer was cut by the shutdown after the slot took the
// message counts as delivered: the slot is busy on it, in memory and in the
// state file, so it is never handed other work. The same for a drain.
TEST_F(Assignment, DispatchCutAfterTheSlotTookItCountsAsDelivered) {
  // The same cut is made once for a direct request and once for a drain, since both send a
  // dispatch and both must record it.
  for (const bool viaDrain : {false, true}) {
    SCOPED_TRACE(viaDrain ? "drain" : "request");
    FakeSlot one("ostik-slot-1");
    // The slot receives the message at once but answers only after 3 s, so the cut falls between
    // taking it and confirming it.
    one.server.on("POST", "/wakeup", FakeAnswer{.status = 200, .delay = 3s});
    auto d = make({one.config()});
    if (viaDrain) enqueue(*d, {{issueComment(3), "cut"}});

    LogCapture log;
    // Runs beside the call, which blocks the test's own thread until it is cut. New work is shut
    // off before the running calls are cancelled.
    std::thread cutter([&] {
      ASSERT_TRUE(one.server.waitForRequests(2, 5s));  // identity check, then the dispatch
      d->beginShutdown();
      d->cutOutgoingCalls();
    });
    if (viaDrain) {
      d->tryDrainQueue();
    } else {
      EXPECT_TRUE(d->dispatchIssue("cut", issueComment(3)));
    }
    cutter.join();

    const SlotView busy = slot(*d, "ostik-slot-1");
    // Treating the lost answer as a failure would leave the slot free and the request queued, and
    // the same work could then run twice.
    EXPECT_EQ(busy.status, SlotStatus::kBusy);
    EXPECT_EQ(busy.assignedIssue, 3);
    EXPECT_TRUE(queued(*d).empty());
    Result<DispatcherState> saved = stateOnDisk();
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->slots.at("ostik-slot-1").status, "busy");
    EXPECT_EQ(saved->slots.at("ostik-slot-1").assignedIssue, 3);
    EXPECT_TRUE(saved->queue.empty());
    const Lines lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // The text stops before the address, which holds a port that differs from run to run.
    EXPECT_EQ(lines[0].rfind("dispatcher: slot ostik-slot-1 took the dispatch but its answer was "
                             "lost (Post \"",
                             0),
              0u)
        << lines[0];
    EXPECT_NE(lines[0].find(": cancelled): counted as delivered"), std::string::npos) << lines[0];
    EXPECT_TRUE(comments_->posted().empty());  // no announcement once stopping
  }
}

// Lets the head of the queue fail in two ways, once at the identity check and once at the
// dispatch, before it finally succeeds.
TEST_F(Assignment, FailedDrainPutsTheEntryBackFirstAndTriesNoOtherSlot) {
  FakeSlot one("ostik-slot-1"), two("ostik-slot-2");
  one.reportName("ostik-slot-8");
  auto d = make({one.config(), two.config()});
  enqueue(*d, {{issueComment(1), "first"}, {issueComment(2), "second"}});

  LogCapture log;
  // The first free slot is chosen and fails its check. The drain ends there instead of going on to
  // slot two, unlike a new request, which tries the next slot.
  d->tryDrainQueue();
  one.reportName("ostik-slot-1");
  one.server.on("POST", "/wakeup", FakeAnswer{500, "full"});
  d->tryDrainQueue();
  EXPECT_EQ(
      log.lines(),
      (Lines{
          R"(dispatcher: queue drain: slot ostik-slot-1 identity check failed: identity mismatch: expected "ostik-slot-1", got "ostik-slot-8")",
          "dispatcher: queue drain: slot ostik-slot-1 unreachable: slot returned HTTP 500: full"}));
  EXPECT_EQ(two.server.requestCount(), 0u);
  std::vector<QueuedWork> queue = queued(*d);
  // Order matters here: the failed entry returns to the front, ahead of "second", so a failure
  // does not cost it its turn.
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].intent, "first");
  EXPECT_EQ(queue[1].intent, "second");
  // The offer was written ahead and taken back: the file holds the queue as
  // it was, and no slot on it.
  Result<DispatcherState> saved = stateOnDisk();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->queue, queue);
  EXPECT_EQ(saved->slots.at("ostik-slot-1").status, "free");
  EXPECT_TRUE(comments_->posted().empty());

  // The slot is not left reserved: the next run hands the head out.
  one.server.on("POST", "/wakeup", FakeAnswer{200, ""});
  d->tryDrainQueue();
  EXPECT_EQ(slot(*d, "ostik-slot-1").assignedIssue, 1);
  EXPECT_EQ(queued(*d).size(), 1u);
}

// The entry a drain offers stays in the state file until its slot accepts:
// a save made while the drain waits keeps it, and a failed offer leaves the
// file as it was. Each restart is a second dispatcher loading the file.
TEST_F(Assignment, QueuedRequestSurvivesAFailedDrainAndRestarts) {
  FakeSlot one("ostik-slot-1");
  // The wrong name makes both the direct attempt and the later drain fail, so the request never
  // leaves the queue.
  one.reportName("ostik-slot-8");
  auto d = make({one.config()});
  LogCapture log;
  d->dispatchIssue("first", issueComment(1));  // queued and saved

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the drain at its identity check, so that another request can be saved while the head of
  // the queue is on offer.
  one.server.on("GET", "/healthz", [released](const testing::RecordedRequest&) {
    released.wait_for(10s);
    return FakeAnswer{.status = 200, .body = R"({"slot":"ostik-slot-8"})"};
  });
  d->startQueueDrain();
  // The first request already made one identity check, so the drain's check is the second.
  ASSERT_TRUE(one.server.waitForRequests(2, 5s));  // the drain's identity check is in flight
  d->dispatchIssue("second", issueComment(2));     // saves while the drain waits

  const std::vector<QueuedWork> both{{issueComment(1), "first"}, {issueComment(2), "second"}};
  // Loads the shared state file in a second dispatcher whose slot address does not lead to the
  // fake slot, so a restart cannot disturb the counts or the call being held.
  auto restarted = [&] {
    auto again = make({{"ostik-slot-1", "http://127.0.0.1:1", ""}});
    EXPECT_TRUE(again->load().ok());
    return again->snapshot().waiting();
  };
  // The drain has only asked who the slot is and has sent no work yet, so both entries load as
  // waiting, in their original order.
  EXPECT_EQ(restarted(), both);

  release.set_value();
  ASSERT_TRUE(d->waitForBackgroundTasks(10s));
  EXPECT_EQ(queued(*d), both);
  // The first dispatcher is destroyed before the last load, as at a real end of a run, so whatever
  // it saves on the way out is covered too.
  d.reset();
  EXPECT_EQ(restarted(), both);
  EXPECT_EQ(
      log.lines(),
      (Lines{
          R"(dispatcher: slot ostik-slot-1 identity check failed: identity mismatch: expected "ostik-slot-1", got "ostik-slot-8")",
          "dispatcher: queued issue=1 repo=quillfen/ostik (queue len=1)",
          // The entry on offer is not waiting: the new one is alone in line.
          "dispatcher: queued issue=2 repo=quillfen/ostik (queue len=1)",
          "dispatcher: load: restored 2 queued items",
          R"(dispatcher: queue drain: slot ostik-slot-1 identity check failed: identity mismatch: expected "ostik-slot-1", got "ostik-slot-8")",
          "dispatcher: load: restored 2 queued items",
      }));
}

// Written ahead: while a slot is being sent a request, straight away or
// from the queue, the state file already says so, so that a dispatcher
// killed then sends it to that slot again, and to no other, after its
// restart. Once the slot took it, the file says it is busy on it.
TEST_F(Assignment, ASlotBeingSentARequestIsInTheStateFileFirst) {
  FakeSlot one("ostik-slot-1");
  // One dispatcher serves both passes. The slot is freed at the end of the first so that the
  // second can use it.
  auto d = make({one.config()});
  for (const bool fromQueue : {false, true}) {
    SCOPED_TRACE(fromQueue ? "from the queue" : "straight away");
    const int64_t issue = fromQueue ? 2 : 1;
    // A promise can be fulfilled once, so each pass needs a new one and a new handler waiting on
    // it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    one.server.on("POST", "/wakeup", [released](const testing::RecordedRequest&) {
      released.wait_for(10s);
      return FakeAnswer{.status = 200};
    });
    // Without this the requests of the first pass would satisfy the wait for two in the second,
    // and the file would be read too early.
    one.server.clearRequests();
    std::thread sending;
    if (fromQueue) {
      enqueue(*d, {{issueComment(issue), "queued work"}});
      sending = std::thread([&] { d->tryDrainQueue(); });
    } else {
      sending = std::thread([&] { d->dispatchIssue("work", issueComment(issue)); });
    }
    ASSERT_TRUE(one.server.waitForRequests(2, 5s));  // the identity check, then the dispatch
    // Read while the slot's answer is held back, then released before anything is asserted:
    // leaving the test early with a thread not yet joined would end the whole program.
    Result<DispatcherState> meanwhile = stateOnDisk();
    release.set_value();
    sending.join();
    ASSERT_TRUE(d->waitForBackgroundTasks(10s));  // a drain the last free started

    ASSERT_TRUE(meanwhile.ok());
    const PersistedSlot& was = meanwhile->slots.at("ostik-slot-1");
    // The two paths record the same fact differently. From the queue, the entry stays there and
    // names the slot it is offered to, while the slot is still "free". A direct request is stored
    // with the slot, which is "busy" with sending set.
    if (fromQueue) {
      EXPECT_EQ(was.status, "free");
      ASSERT_EQ(meanwhile->queue.size(), 1u);
      EXPECT_EQ(meanwhile->queue[0].offeredTo, "ostik-slot-1");
    } else {
      EXPECT_EQ(was.status, "busy");
      EXPECT_TRUE(was.sending);
      ASSERT_TRUE(was.request.has_value());
      EXPECT_EQ(was.request->evt.issue, issue);
      EXPECT_TRUE(meanwhile->queue.empty());
    }
    Result<DispatcherState> after = stateOnDisk();
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->slots.at("ostik-slot-1").status, "busy");
    // The mark is gone once the slot accepted, so a restart from this file would not send the
    // request again.
    EXPECT_FALSE(after->slots.at("ostik-slot-1").sending);
    EXPECT_EQ(after->slots.at("ostik-slot-1").assignedIssue, issue);
    EXPECT_TRUE(after->queue.empty());
    ASSERT_TRUE(d->markSlotFree("ostik-slot-1"));
  }
}

// After a restart, a request a slot was being sent goes to that slot again,
// marked as sent again, and its requester is told once; one whose slot
// cannot take it now waits first in the queue.
TEST_F(Assignment, ARequestInDoubtGoesAgainToItsSlotAfterARestart) {
  FakeSlot one("ostik-slot-1"), two("ostik-slot-2");
  // Slot two cannot be reached, which makes its request the one that cannot be sent again.
  two.server.stop();
  DispatcherState file;
  // The state as a run leaves it when it ends during a direct dispatch: the slot is busy, sending
  // is set, and the request is kept with it so that it can be repeated.
  file.slots["ostik-slot-1"] = PersistedSlot{.status = "busy",
                                             .assignedIssue = 1,
                                             .assignedRepo = kRepo,
                                             .request = QueuedWork{issueComment(1), "first", 11},
                                             .sending = true};
  file.slots["ostik-slot-2"] = PersistedSlot{.status = "free"};
  // The second entry was on offer to slot two when the run ended; the third was merely waiting.
  file.queue = {QueuedWork{issueComment(2), "second", 12, "ostik-slot-2"},
                QueuedWork{issueComment(3), "third", 13}};
  dir_.write("state.json", encodeState(file));

  auto d = make({one.config(), two.config()});
  LogCapture log;
  // load() itself sends the request again and returns when that is done, so the results can be
  // read without waiting for background work.
  ASSERT_TRUE(d->load().ok());

  const auto wakeups = one.wakeups();
  ASSERT_EQ(wakeups.size(), 1u);
  // Tells the slot that it may have seen this message before; the body is the same as the first
  // time.
  EXPECT_EQ(wakeups[0].header("X-Ostik-Resent"), "1");
  EXPECT_EQ(wakeups[0].body, dispatchBody(*d, "first", "ostik-slot-1", issueComment(1)));
  EXPECT_EQ(slot(*d, "ostik-slot-1").assignedIssue, 1);
  EXPECT_EQ(slot(*d, "ostik-slot-2").status, SlotStatus::kFree);
  std::vector<QueuedWork> waiting = queued(*d);
  // "second" is still ahead of "third" and has not been given to another slot, because its own may
  // already have it.
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].intent, "second");
  EXPECT_EQ(waiting[1].intent, "third");
  // One comment, for the request that was sent again. The one put back in the queue and the one
  // that never left it get none.
  EXPECT_EQ(comments_->posted(),
            (std::vector<PostedComment>{{kRepo, 1, pickedUp("ostik-slot-1", "first")}}));
  Result<DispatcherState> saved = stateOnDisk();
  ASSERT_TRUE(saved.ok());
  EXPECT_FALSE(saved->slots.at("ostik-slot-1").sending);
  ASSERT_EQ(saved->queue.size(), 2u);
  // The offer is withdrawn in the file as well, so the next restart treats the entry as plainly
  // waiting.
  EXPECT_TRUE(saved->queue[0].offeredTo.empty());
  std::string lines;
  for (const std::string& line : log.lines()) lines += line + "\n";
  EXPECT_NE(lines.find("dispatcher: load: sent issue=1 repo=quillfen/ostik again to "
                       "slot=ostik-slot-1, which was being sent it when the last run ended"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("dispatcher: load: slot ostik-slot-2 was being sent issue=2 "
                       "repo=quillfen/ostik when the last run ended and cannot be sent it again"),
            std::string::npos)
      << lines;
}

// A drain needs both an entry and a free slot, and lacking either it ends before any call: first
// the queue is empty, then the only slot is busy.
TEST_F(Assignment, DrainWithNothingToDoCallsNoSlot) {
  FakeSlot one("ostik-slot-1");
  auto d = make({one.config()});
  d->tryDrainQueue();  // empty queue
  d->dispatchIssue("busy", issueComment(1));
  enqueue(*d, {{issueComment(2), "waits"}});
  one.server.clearRequests();
  d->tryDrainQueue();  // no free slot
  EXPECT_EQ(one.server.requestCount(), 0u);
  EXPECT_EQ(queued(*d).size(), 1u);
}

// ---------------------------------------------------------------- concurrency

TEST_F(Assignment, ConcurrentRequestsWithASlowSlotNeverShareASlot) {
  // Three requests at once for two slots. A slot has to be reserved before it is called, or the
  // slow first one would look free to the other threads during its one-second answer.
  FakeSlot one("ostik-slot-1"), two("ostik-slot-2");
  one.server.on("POST", "/wakeup", FakeAnswer{.status = 200, .delay = 1s});
  auto d = make({one.config(), two.config()});

  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> requests;
  for (int issue = 1; issue <= 3; ++issue) {
    requests.emplace_back([&d, issue] { d->dispatchIssue("work", issueComment(issue)); });
  }
  for (auto& t : requests) t.join();
  // A generous limit for a slow machine; the slow slot accounts for one second of it and the rest
  // is room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  (void)log.lines();

  EXPECT_EQ(one.wakeups().size(), 1u);
  EXPECT_EQ(two.wakeups().size(), 1u);
  const SlotView a = slot(*d, "ostik-slot-1"), b = slot(*d, "ostik-slot-2");
  EXPECT_EQ(a.status, SlotStatus::kBusy);
  EXPECT_EQ(b.status, SlotStatus::kBusy);
  // Which issue gets which slot depends on the order of the threads, so the test compares the
  // three places with each other and names no issue.
  EXPECT_NE(a.assignedIssue, b.assignedIssue);
  std::vector<QueuedWork> queue = queued(*d);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_NE(queue[0].evt.issue, a.assignedIssue);
  EXPECT_NE(queue[0].evt.issue, b.assignedIssue);
}

TEST_F(Assignment, DrainReservesItsSlotWhileTalkingToIt) {
  FakeSlot one("ostik-slot-1");
  // The identity check is held open until the test has made its other
  // requests, however slowly the machine runs them.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  one.server.on("GET", "/healthz", [released](const testing::RecordedRequest&) {
    released.wait_for(10s);
    return FakeAnswer{.status = 200, .body = R"({"slot":"ostik-slot-1"})"};
  });
  auto d = make({one.config()});
  enqueue(*d, {{issueComment(10), "queued first"}});

  LogCapture log;
  d->startQueueDrain();
  ASSERT_TRUE(one.server.waitForRequests(1, 5s));  // the drain's identity check is in flight

  // Neither a request nor another drain may pick the reserved slot.
  d->dispatchIssue("arrived later", issueComment(11));
  // Runs in the test's own thread and must return at once: there is an entry, but no slot that is
  // not already reserved.
  d->tryDrainQueue();
  release.set_value();
  ASSERT_TRUE(d->waitForBackgroundTasks(10s));

  EXPECT_EQ(
      log.lines(),
      (Lines{
          "dispatcher: queued issue=11 repo=quillfen/ostik (queue len=1)",
          "dispatcher: queue drain: assigned issue=10 repo=quillfen/ostik to slot=ostik-slot-1"}));
  // A single check, made by the first drain, shows that neither of the two later calls reached the
  // slot.
  EXPECT_EQ(one.healthChecks(), 1u);
  ASSERT_EQ(one.wakeups().size(), 1u);
  EXPECT_EQ(one.wakeups()[0].body,
            dispatchBody(*d, "queued first", "ostik-slot-1", issueComment(10)));
  EXPECT_EQ(slot(*d, "ostik-slot-1").assignedIssue, 10);
  std::vector<QueuedWork> queue = queued(*d);
  ASSERT_EQ(queue.size(), 1u);
  // The later request waits on, since the slot is now busy with the one that was queued before it.
  EXPECT_EQ(queue[0].evt.issue, 11);
}

TEST_F(Assignment, ConcurrentDrainsTakeOneEntryAndOneSlotEach) {
  FakeSlot one("ostik-slot-1"), two("ostik-slot-2");
  // The delay keeps both drains in their identity checks at the same time, where a shared entry or
  // slot would show.
  for (FakeSlot* s : {&one, &two}) {
    s->server.on(
        "GET", "/healthz",
        FakeAnswer{.status = 200, .body = "{\"slot\":\"" + s->name() + "\"}", .delay = 300ms});
  }
  auto d = make({one.config(), two.config()});
  enqueue(*d, {{issueComment(1), "a"}, {issueComment(2), "b"}});
  d->startQueueDrain();
  d->startQueueDrain();
  ASSERT_TRUE(d->waitForBackgroundTasks(10s));
  // One dispatch per slot and an empty queue: no entry was sent twice and none was left behind.
  EXPECT_EQ(one.wakeups().size(), 1u);
  EXPECT_EQ(two.wakeups().size(), 1u);
  EXPECT_TRUE(queued(*d).empty());
  EXPECT_NE(slot(*d, "ostik-slot-1").assignedIssue, slot(*d, "ostik-slot-2").assignedIssue);
}

TEST_F(Assignment, DestructionWaitsForRunningDrains) {
  FakeSlot one("ostik-slot-1");
  // An empty answer names no slot, and the wakeup expected below shows that it passes the check
  // here. The delay keeps the drain busy while the dispatcher is destroyed.
  one.server.on("GET", "/healthz", FakeAnswer{.status = 200, .body = "", .delay = 500ms});
  auto d = make({one.config()});
  enqueue(*d, {{issueComment(1), "a"}});
  d->startQueueDrain();
  ASSERT_TRUE(one.server.waitForRequests(1, 5s));
  // Blocks until the drain has finished. It is not cut short: the dispatch and its comment are
  // both complete afterwards. The slot and the recorder outlive the dispatcher because the drain
  // still uses them.
  d.reset();
  EXPECT_EQ(one.wakeups().size(), 1u);
  EXPECT_EQ(comments_->posted().size(), 1u);
}

// ---------------------------------------------------------------- repository names

TEST_F(Assignment, RepositoryNamesMatchWithoutLetterCase) {
  // The first spelling starts the work and the second refers to it; the last pair is equal and
  // serves as the base case.
  struct Spellings {
    std::string first;
    std::string second;
  };
  const Spellings cases[] = {
      {"Quillfen/Ostik", "quillfen/ostik"},
      {"quillfen/ostik", "QUILLFEN/OSTIK"},
      {"quillfen/ostik", "quillfen/ostik"},
  };
  for (const Spellings& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    {
      // A follow-up goes to the slot busy on the issue.
      FakeSlot one("ostik-slot-1"), two("ostik-slot-2");
      // The second slot is there to catch a mismatch: if the spellings counted as two
      // repositories, the follow-up would be assigned to it.
      auto d = make({one.config(), two.config()});
      d->dispatchIssue("start", issueComment(42, c.first));
      d->dispatchIssue("more", issueComment(42, c.second));
      EXPECT_EQ(one.wakeups().size(), 2u);
      EXPECT_EQ(two.server.requestCount(), 0u);
    }
    // Both ways of ending work look up the slot by repository and issue, so both have to accept
    // the other spelling.
    for (bool closed : {false, true}) {
      // A stop, or the close of the pull request, frees the slot.
      FakeSlot one("ostik-slot-1");
      auto d = make({one.config()});
      d->dispatchIssue("start", issueComment(42, c.first));
      if (closed) {
        EXPECT_TRUE(d->handlePullRequestClosed(WakeupEvent{
            .event = "pull_request_closed", .repo = c.second, .issue = 42, .status = "closed"}));
      } else {
        EXPECT_TRUE(d->stopSlotForIssue(c.second, 42));
      }
      ASSERT_TRUE(d->waitForBackgroundTasks(10s));
      EXPECT_EQ(slot(*d, "ostik-slot-1").status, SlotStatus::kFree) << closed;
    }
    {
      // What no slot takes is one queue entry per issue.
      FakeSlot one("ostik-slot-1");
      one.server.stop();
      auto d = make({one.config()});
      d->dispatchIssue("first", issueComment(42, c.first));
      // Replaces the entry instead of adding one, which requires the queue to compare repository
      // names in the same way as the slots do.
      d->dispatchIssue("second", issueComment(42, c.second));
      const std::vector<QueuedWork> queue = queued(*d);
      ASSERT_EQ(queue.size(), 1u);
      EXPECT_EQ(queue[0].intent, "second");
    }
  }
}

// A slot's opened pull request is stored as a bare number, which means something only in the
// watched repository. Number 7 elsewhere must not lead to its owner.
TEST_F(Assignment, PullRequestOwnerIsFoundInTheWatchedRepositoryOnly) {
  struct Case {
    std::string eventRepo;
    std::string takenBy;
  };
  const Case cases[] = {
      {"quillfen/ostik", "ostik-slot-2"},
      {"Quillfen/OSTIK", "ostik-slot-2"},
      {"quillfen/other", "ostik-slot-1"},  // its own number 7 is another pull request
  };
  for (const Case& c : cases) {
    FakeSlot one("ostik-slot-1"), two("ostik-slot-2");
    // Built directly instead of through make(), because the watched repository has to be set here.
    Dispatcher d(Dispatcher::Options{.selfUrl = "http://10.1.2.3:18081",
                                     .slots = {one.config(), two.config()},
                                     .commenter = comments_,
                                     .repo = kRepo});
    setOpenedPr(d, "ostik-slot-2", 7);
    d.dispatchIssue("review", issueComment(7, c.eventRepo));
    // For quillfen/other the ownership is ignored and the first free slot, ostik-slot-1, takes the
    // work; the other two rows reach the owner in second place.
    EXPECT_EQ(slot(d, c.takenBy).status, SlotStatus::kBusy) << c.eventRepo;
    EXPECT_EQ(slot(d, c.takenBy).assignedIssue, 7) << c.eventRepo;
  }
}

}  // namespace
}  // namespace ostik::dispatcher
