/*
 * Checks a dispatcher from construction to persistence, against small local HTTP servers and real
 * files in a temporary folder. The first tests cover how slots are set up, the exact JSON sent to
 * them, and how their HTTP answers are judged. The rest follow the state file: save writes it
 * through a ".tmp" sibling, load reads it back, asks busy slots who they are and appends the saved
 * queue. Most tests construct a dispatcher, put state into it with the fakes, then compare
 * snapshots, file bytes and captured log lines, so a change of wording or key order in the
 * dispatcher shows up here.
 */
#include "dispatcher/dispatcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "dispatcher_fakes.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace ostik::dispatcher {
namespace {

using namespace std::chrono_literals;
using fakes::FakeSlot;
using fakes::LogCapture;
using fakes::RecordingCommenter;
using ostik::testing::FakeAnswer;
using ostik::testing::FakeHttpServer;
using ostik::testing::readFile;
using ostik::testing::TempDir;

using fakes::BusySlot;
using fakes::enqueue;
using fakes::makeDispatcher;
using fakes::setBusy;
using fakes::setOpenedPr;
using fakes::slotView;

// Returns names in the order the snapshot lists them, so a test can check the order of slots as
// well as which ones exist.
std::vector<std::string> slotOrderNames(const Dispatcher& d) {
  std::vector<std::string> names;
  for (const SlotView& slot : d.snapshot().slots) names.push_back(slot.name);
  return names;
}

// ---------------------------------------------------------------- construction

TEST(NewDispatcher, RepeatedNameKeepsItsPlaceAndTakesTheLaterConfiguration) {
  auto d = makeDispatcher({{"ostik-slot-2", "http://a", ""},
                           {"ostik-slot-1", "http://b", ""},
                           {"ostik-slot-2", "http://c", "tok"}});
  EXPECT_EQ(slotOrderNames(*d), (std::vector<std::string>{"ostik-slot-2", "ostik-slot-1"}));
  const SlotView slot = slotView(*d, "ostik-slot-2");
  EXPECT_EQ(slot.url, "http://c");
  // The token shows only where it travels: in the slot's dispatch messages.
  EXPECT_NE(d->dispatchMsg("x", "ostik-slot-2", {}).find(R"("forgejo_token":"tok")"),
            std::string::npos);
  EXPECT_EQ(slot.status, SlotStatus::kFree);
  EXPECT_TRUE(slot.assignedAt.isZero());
  EXPECT_TRUE(d->snapshot().queue.empty());
}

TEST(NewDispatcher, SlotsWithATokenGetACommenterSigningWithIt) {
  // The shared commenter records the tokens it is asked to sign with. Only "tok-1" may appear,
  // since a slot with an empty token must not get a commenter of its own.
  auto recording = std::make_shared<RecordingCommenter>();
  auto d = makeDispatcher({{"ostik-slot-1", "http://a", "tok-1"}, {"ostik-slot-2", "http://b", ""}},
                          recording);
  EXPECT_EQ(recording->tokens(), std::vector<std::string>{"tok-1"});
  // Addresses are compared because identity is the point: ostik-slot-1 has a separate object,
  // while the tokenless slot and the unconfigured name ostik-slot-9 both fall back to the shared
  // one. The lookup must therefore not add an entry, which the size check below confirms.
  EXPECT_NE(&d->commenterFor("ostik-slot-1"), recording.get());
  EXPECT_EQ(&d->commenterFor("ostik-slot-2"), recording.get());
  EXPECT_EQ(&d->commenterFor("ostik-slot-9"), recording.get());
  EXPECT_EQ(d->slotCommenters.size(), 1u);
}

// ---------------------------------------------------------------- dispatch message

TEST(DispatchMsg, ExactBytes) {
  auto d = makeDispatcher({{"ostik-slot-1", "http://a", "tok-1"}, {"ostik-slot-2", "http://b", ""}},
                          nullptr, "", "matrix-tok");

  // Comment, branch and status are filled in to show that they stay out of the message. What the
  // slot gets is the intent, passed separately, with the issue, repository, title and user.
  WakeupEvent comment = fakes::issueComment(42);
  comment.comment = "not carried";
  comment.branch = "not carried";
  comment.status = "not carried";
  comment.matrixSource = true;  // without a room it is ignored
  {
    EXPECT_EQ(
        d->dispatchMsg("fix <it> & more", "ostik-slot-1", comment),
        R"({"dispatcher_url":"http://10.1.2.3:18081","event":"dispatch","forgejo_token":"tok-1",)"
        R"("intent":"fix \u003cit\u003e \u0026 more","issue":42,"repo":"quillfen/ostik",)"
        R"("title":"Issue 42","user":"mira"})");

    // ostik-slot-2 has no token, so the forgejo_token key is left out entirely instead of being
    // sent empty. Issue, repo, title and user are written even when they are zero or empty.
    WakeupEvent matrix;
    matrix.event = "matrix_message";
    matrix.matrixRoomId = "!room:quillfen";
    // The middle literal uses the delimiter x because the intent ends in a parenthesis followed by
    // a quote, which would close a plain raw string too early.
    EXPECT_EQ(
        d->dispatchMsg("(no specific instructions)", "ostik-slot-2", matrix),
        R"({"dispatcher_url":"http://10.1.2.3:18081","event":"dispatch",)"
        R"x("intent":"(no specific instructions)","issue":0,"matrix_bot_token":"matrix-tok",)x"
        R"("matrix_room_id":"!room:quillfen","matrix_source":true,"repo":"","title":"","user":""})");
  }

  auto noBot = makeDispatcher({{"ostik-slot-1", "http://a", ""}});
  WakeupEvent matrix;
  matrix.matrixRoomId = "!r";
  matrix.title = "line\xe2\x80\xa8sep";
  EXPECT_EQ(
      noBot->dispatchMsg("x", "ostik-slot-1", matrix),
      R"({"dispatcher_url":"http://10.1.2.3:18081","event":"dispatch","intent":"x","issue":0,)"
      R"("matrix_room_id":"!r","matrix_source":true,"repo":"","title":"line\u2028sep","user":""})");
}

// ---------------------------------------------------------------- slot calls

TEST(VerifySlotIdentity, Answers) {
  struct Case {
    FakeAnswer answer;
    std::string error;  // "" passes
  };
  // Only an answer that names another slot, or a status such as 404 or 500, fails. A 200 with no
  // body, no JSON, no name, an empty name or a name of the wrong type passes, and the key matches
  // in any letter case. Names are compared exactly: a trailing newline is a mismatch, and the
  // error quotes it as \n so that it can be seen.
  const Case cases[] = {
      {{200, R"({"slot":"ostik-slot-1","status":"ok"})"}, ""},
      {{200, R"({"SLOT":"ostik-slot-1"})"}, ""},
      {{200, R"({"status":"ok"})"}, ""},
      {{200, ""}, ""},
      {{200, "not json"}, ""},
      {{200, R"({"slot":7})"}, ""},
      {{200, R"({"slot":""})"}, ""},
      {{200, R"({"slot":"ostik-slot-2"})"},
       R"(identity mismatch: expected "ostik-slot-1", got "ostik-slot-2")"},
      {{200, R"({"slot":"ostik-slot-1\n"})"},
       R"(identity mismatch: expected "ostik-slot-1", got "ostik-slot-1\n")"},
      {{404, "404 page not found"}, "healthz returned 404"},
      {{500, ""}, "healthz returned 500"},
  };
  for (const Case& c : cases) {
    FakeHttpServer listener;
    listener.on("GET", "/healthz", c.answer);
    // This dispatcher has no slots of its own. The check works from the SlotState it is handed, so
    // neither the name nor the URL has to be configured.
    auto d = makeDispatcher({});
    Status st = d->verifySlotIdentity(SlotState{.config = {"ostik-slot-1", listener.url(), ""}});
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.answer.body << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.answer.body;
      EXPECT_EQ(st.error().message(), c.error);
    }
    // One request per check: a failed answer is not tried again.
    EXPECT_EQ(listener.requestsTo("/healthz", "GET").size(), 1u);
  }

  // Stopping the listener leaves a URL on which nothing answers. Only the start of the message is
  // compared, as the rest depends on the connection error, which must also be kept as the cause.
  FakeHttpServer gone;
  gone.stop();
  auto d = makeDispatcher({});
  Status st = d->verifySlotIdentity(SlotState{.config = {"ostik-slot-1", gone.url(), ""}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("healthz unreachable: ", 0), 0u) << st.error().message();
  ASSERT_NE(st.error().cause(), nullptr);
}

// A listener cannot make the identity check read more than a health answer.
TEST(VerifySlotIdentity, AnOversizedHealthAnswerFails) {
  FakeHttpServer listener;
  // The body carries the right name, so it would pass if it were read whole. The padding alone is
  // as long as the limit and the JSON around it pushes the total over, which leaves size as the
  // only reason to fail.
  listener.on("GET", "/healthz",
              FakeAnswer{200, R"({"slot":"ostik-slot-1","pad":")" +
                                  std::string(kHealthAnswerLimit, ' ') + "\"}"});
  auto d = makeDispatcher({});
  Status st = d->verifySlotIdentity(SlotState{.config = {"ostik-slot-1", listener.url(), ""}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "healthz unreachable: Get \"" + listener.url() +
                                      "/healthz\": answer larger than 65536 bytes");
}

TEST(PostToSlot, StatusDecides) {
  FakeHttpServer listener;
  auto d = makeDispatcher({});
  const SlotState slot{.config = {"ostik-slot-1", listener.url(), ""}};

  // The status is what counts, not the body: 202 with plain text is a success. The message must
  // arrive byte for byte, marked as JSON.
  listener.on("POST", "/wakeup", FakeAnswer{202, "queued"});
  ASSERT_TRUE(d->postToSlot(slot, R"({"event":"stop"})").ok());
  auto requests = listener.requestsTo("/wakeup", "POST");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"event":"stop"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

  // White space around the slot's answer is trimmed before it goes into the error, so " \t\n
  // overloaded \n" becomes "overloaded" and the message stays on one line.
  listener.on("POST", "/wakeup", FakeAnswer{500, " \t\n overloaded \n"});
  Status failed = d->postToSlot(slot, "{}");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "slot returned HTTP 500: overloaded");

  // 300 is the first status past the 2xx range and already counts as a failure, so the test for
  // success cannot be loosened to "below 400".
  listener.on("POST", "/wakeup", FakeAnswer{300, ""});
  EXPECT_FALSE(d->postToSlot(slot, "{}").ok());

  // With the listener gone there is no status to report. The error must then start with the method
  // and full URL; what follows comes from the system and is not compared.
  listener.stop();
  Status down = d->postToSlot(slot, "{}");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message().rfind("Post \"" + listener.url() + "/wakeup\"", 0), 0u)
      << down.error().message();
}

// ---------------------------------------------------------------- state file

class StateFile : public ::testing::Test {
 protected:
  // dir_ has to stay declared before path_: members are initialised in declaration order, and
  // path_ is built from dir_. Each test gets a fresh fixture, and with it a state file that does
  // not exist yet.
  TempDir dir_;
  std::string path_ = (dir_ / "state.json").string();
};

TEST_F(StateFile, ExactBytesWithEmptyQueue) {
  FakeSlot one("ostik-slot-1");
  // The slots are configured with ostik-slot-2 first, yet the file lists ostik-slot-1 first: keys
  // are written in name order, so the bytes do not depend on the configuration.
  auto d =
      makeDispatcher({{"ostik-slot-2", "http://b", "secret-token"}, one.config()}, nullptr, path_);
  // 1765764079 seconds is 02:01:19 UTC on 15 December 2025. With the 3600 second offset and the
  // half second, it is written as 03:01:19.5+01:00.
  setBusy(*d, BusySlot{.name = "ostik-slot-1",
                       .issue = 42,
                       .assignedAt = Timestamp(1765764079, 500000000, 3600)});
  // A free slot can still have an opened pull request. Its empty issue and repository are left
  // out, but the zero time is written in full, and an empty queue becomes null instead of [].
  setOpenedPr(*d, "ostik-slot-2", 12);
  d->save();
  EXPECT_EQ(readFile(path_),
            "{\n"
            "  \"slots\": {\n"
            "    \"ostik-slot-1\": {\n"
            "      \"status\": \"busy\",\n"
            "      \"assigned_issue\": 42,\n"
            "      \"assigned_repo\": \"quillfen/ostik\",\n"
            "      \"assigned_at\": \"2025-12-15T03:01:19.5+01:00\"\n"
            "    },\n"
            "    \"ostik-slot-2\": {\n"
            "      \"status\": \"free\",\n"
            "      \"assigned_at\": \"0001-01-01T00:00:00Z\",\n"
            "      \"opened_pr\": 12\n"
            "    }\n"
            "  },\n"
            "  \"queue\": null\n"
            "}");
}

TEST_F(StateFile, ExactBytesWithQueueAndNoSlots) {
  // With no slots the object is written as {}, unlike the empty queue above, which is null.
  auto d = makeDispatcher({}, nullptr, path_);
  WakeupEvent first = fakes::issueComment(3, "o/r");
  first.comment = "/claude a <b> & c";
  WakeupEvent matrix;
  matrix.event = "matrix_message";
  matrix.matrixRoomId = "!r";
  matrix.matrixSource = true;
  // Queue order is kept. For the second item the zero issue and the empty title, user and comment
  // are dropped, while event, repo and intent are written even when empty. Angle brackets and
  // ampersands are escaped as in the messages to slots.
  enqueue(*d, {{first, "a <b> & c"}, {matrix, ""}});
  d->save();
  EXPECT_EQ(readFile(path_),
            "{\n"
            "  \"slots\": {},\n"
            "  \"queue\": [\n"
            "    {\n"
            "      \"evt\": {\n"
            "        \"event\": \"issue_comment\",\n"
            "        \"repo\": \"o/r\",\n"
            "        \"issue\": 3,\n"
            "        \"title\": \"Issue 3\",\n"
            "        \"user\": \"mira\",\n"
            "        \"comment\": \"/claude a \\u003cb\\u003e \\u0026 c\"\n"
            "      },\n"
            "      \"intent\": \"a \\u003cb\\u003e \\u0026 c\"\n"
            "    },\n"
            "    {\n"
            "      \"evt\": {\n"
            "        \"event\": \"matrix_message\",\n"
            "        \"repo\": \"\",\n"
            "        \"matrix_room_id\": \"!r\",\n"
            "        \"matrix_source\": true\n"
            "      },\n"
            "      \"intent\": \"\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST_F(StateFile, WrittenWholeWithModeAndNoSecrets) {
  auto d = makeDispatcher({{"ostik-slot-1", "http://a", "secret-token"}}, nullptr, path_);
  d->save();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);  // it tells what work is going on, to us alone
  // The content goes to the ".tmp" name first and is then renamed over the real one, so a leftover
  // here would mean the rename did not happen.
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
  // Tokens and URLs come from the configuration at each start, so neither has a place in this
  // file.
  EXPECT_EQ(readFile(path_).find("secret-token"), std::string::npos);
  EXPECT_EQ(readFile(path_).find("http://a"), std::string::npos);
}

TEST_F(StateFile, RoundTrip) {
  // The fake slots must be running: load asks a busy slot for its name and would free it if the
  // answer failed, which would change the bytes compared below.
  FakeSlot one("ostik-slot-1");
  FakeSlot two("ostik-slot-2");
  std::vector<SlotConfig> configs{one.config("tok"), two.config()};

  auto first = makeDispatcher(configs, nullptr, path_);
  setBusy(*first,
          BusySlot{
              .name = "ostik-slot-1", .issue = 42, .openedPr = 40, .assignedAt = Timestamp::now()});
  setOpenedPr(*first, "ostik-slot-2", 12);
  enqueue(*first, {{fakes::issueComment(7), "seven"}, {fakes::issueComment(8), "eight"}});
  first->save();
  const std::string written = readFile(path_);

  LogCapture log;
  auto second = makeDispatcher(configs, nullptr, path_);
  ASSERT_TRUE(second->load().ok());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "dispatcher: load: restored slot ostik-slot-1 busy (issue=42 repo=quillfen/ostik)",
                "dispatcher: load: restored 2 queued items"}));
  EXPECT_EQ(readFile(path_), written);  // load does not save
  // Saving what was just loaded must give the same bytes. This catches a field that is written but
  // not read back, or a time that loses precision on the way.
  second->save();
  EXPECT_EQ(readFile(path_), written);

  const SlotView busy = slotView(*second, "ostik-slot-1");
  EXPECT_EQ(busy.assignedAt, slotView(*first, "ostik-slot-1").assignedAt);
  EXPECT_EQ(busy.openedPr, 40);
  const std::vector<QueuedWork> queue = second->snapshot().waiting();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0], (QueuedWork{fakes::issueComment(7), "seven"}));
  EXPECT_EQ(queue[1].intent, "eight");
}

TEST_F(StateFile, LoadRules) {
  // This server answers under another slot's name, as when a URL now leads to a different
  // listener. The slot saved as busy behind it must not be restored as busy.
  FakeSlot impostor("ostik-slot-1");
  impostor.reportName("ostik-slot-9");
  FakeHttpServer silent;  // answers /healthz 200 with an empty body
  FakeSlot three("ostik-slot-3");
  // One entry for each rule: a name that is no longer configured, a busy slot whose check fails, a
  // busy slot whose check passes, and a free slot that still carries old assignment data.
  dir_.write("state.json", R"({
  "slots": {
    "ostik-old": {"status": "busy", "assigned_issue": 1, "assigned_repo": "o/r", "assigned_at": "0001-01-01T00:00:00Z"},
    "ostik-slot-1": {"status": "busy", "assigned_issue": 5, "assigned_repo": "o/r",
                     "assigned_at": "2026-01-02T03:04:05Z", "opened_pr": 3},
    "ostik-slot-2": {"status": "busy", "assigned_issue": 6, "assigned_repo": "o/r",
                     "assigned_at": "2026-01-02T03:04:05.25-02:00"},
    "ostik-slot-3": {"status": "free", "assigned_issue": 7, "assigned_repo": "o/r",
                     "assigned_at": "2026-01-02T03:04:05Z", "opened_pr": 8}
  },
  "queue": [{"evt": {"event": "issue_comment", "repo": "o/r", "issue": 9}, "intent": "nine"}]
})");
  // ostik-slot-4 is configured but absent from the file, so it keeps its initial free state.
  auto d = makeDispatcher({impostor.config(),
                           {"ostik-slot-2", silent.url(), ""},
                           three.config(),
                           {"ostik-slot-4", "http://127.0.0.1:1", ""}},
                          nullptr, path_);
  // Work queued before the load must survive it: the saved items are appended after this one, and
  // the log counts only the one restored.
  enqueue(*d, {{fakes::issueComment(1), "already here"}});
  LogCapture log;
  ASSERT_TRUE(d->load().ok());
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          R"(dispatcher: load: ignoring state for unknown slot "ostik-old")",
          "dispatcher: load: slot ostik-slot-1 was busy (issue=5) but healthz failed "
          R"((identity mismatch: expected "ostik-slot-1", got "ostik-slot-9") — marking free)",
          "dispatcher: load: restored slot ostik-slot-2 busy (issue=6 repo=o/r)",
          "dispatcher: load: restored 1 queued items"}));
  EXPECT_EQ(three.healthChecks(), 0u);  // only busy slots are checked

  // Freeing the slot clears its issue but keeps pull request 3, because the opened pull request is
  // tracked apart from the assignment.
  const SlotView one = slotView(*d, "ostik-slot-1");
  EXPECT_EQ(one.status, SlotStatus::kFree);
  EXPECT_EQ(one.assignedIssue, 0);
  EXPECT_EQ(one.openedPr, 3);
  const SlotView two = slotView(*d, "ostik-slot-2");
  EXPECT_EQ(two.status, SlotStatus::kBusy);
  EXPECT_EQ(two.assignedIssue, 6);
  EXPECT_EQ(two.assignedRepo, "o/r");
  // The quarter second and the -02:00 offset come back as written; the time is not converted to
  // UTC.
  EXPECT_EQ(two.assignedAt.format(), "2026-01-02T03:04:05.25-02:00");
  // The file gives this free slot issue 7, a repository and a time. All three are discarded on
  // load and only pull request 8 is kept, so a free slot never shows an assignment.
  const SlotView free3 = slotView(*d, "ostik-slot-3");
  EXPECT_EQ(free3.status, SlotStatus::kFree);
  EXPECT_EQ(free3.assignedIssue, 0);
  EXPECT_EQ(free3.assignedRepo, "");
  EXPECT_TRUE(free3.assignedAt.isZero());
  EXPECT_EQ(free3.openedPr, 8);
  EXPECT_EQ(slotView(*d, "ostik-slot-4").status, SlotStatus::kFree);
  const std::vector<QueuedWork> queue = d->snapshot().waiting();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].intent, "already here");
  EXPECT_EQ(queue[1].intent, "nine");
  EXPECT_EQ(queue[1].evt.issue, 9);
}

// The file decides what is dispatched, with the slots' tokens: one that
// another user could have written or pointed elsewhere is refused, which
// ends the run at start.
TEST_F(StateFile, LinksAndOtherUsersFilesAreRefusedAtLoad) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const std::string planted =
      R"({"slots":{},"queue":[{"evt":{"event":"issue_comment","repo":"o/r","issue":9},"intent":"planted"}]})";
  const std::string elsewhere = dir_.write("elsewhere.json", planted).string();
  struct Case {
    // Each plant step is a void lambda, so a failing ASSERT inside it leaves only the lambda; the
    // loop still goes on to the load.
    std::function<void()> plant;
    std::string error;
  };
  const Case cases[] = {
      {[&] { ASSERT_EQ(::symlink(elsewhere.c_str(), path_.c_str()), 0); },
       "state file: refusing " + path_ + ": it is a symbolic link"},
      {[&] {
         dir_.write("state.json", planted);
         ASSERT_EQ(::chown(path_.c_str(), 4242, 4242), 0);
       },
       "state file: refusing " + path_ + ": owned by uid 4242, not by this user (uid 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The link from the first case has to go before the second writes "state.json", or the write
    // and the chown would follow it to the other file. remove deletes the link itself, not its
    // target, and does nothing on the first round, when no file exists.
    std::filesystem::remove(path_);
    c.plant();
    auto d = makeDispatcher({{"ostik-slot-1", "http://a", ""}}, nullptr, path_);
    LogCapture log;
    // A refusal is returned as an error and nothing is logged, in contrast to a corrupt file,
    // which is logged while load still returns ok. The caller needs that difference to stop at
    // start.
    Status loaded = d->load();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), c.error);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(d->snapshot().queue.empty());
  }
}

TEST_F(StateFile, APlantedTemporaryLinkDoesNotRedirectASave) {
  // The temporary name already exists as a link to another file. Writing through it would
  // overwrite "precious", so save has to replace the link, and still finish without logging a
  // failure.
  const std::string victim = dir_.write("victim", "precious").string();
  ASSERT_EQ(::symlink(victim.c_str(), (path_ + ".tmp").c_str()), 0);
  auto d = makeDispatcher({{"ostik-slot-1", "http://a", ""}}, nullptr, path_);
  LogCapture log;
  d->save();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(readFile(victim), "precious");
  // The right content alone is not enough: had the link itself been renamed into place, reading
  // path_ would still work, so the next check makes sure path_ is no link.
  EXPECT_EQ(readFile(path_), encodeState(d->snapshot().persisted()));
  EXPECT_FALSE(std::filesystem::is_symlink(path_));
}

TEST_F(StateFile, UnknownSlotIsDroppedByTheNextSave) {
  dir_.write("state.json",
             R"({"slots":{"ostik-old":{"status":"free","opened_pr":4}},"queue":null})");
  auto d = makeDispatcher({{"ostik-slot-1", "http://a", ""}}, nullptr, path_);
  LogCapture log;
  EXPECT_TRUE(d->load().ok());
  // Load leaves the file alone, so the old entry is still there until this save, which writes only
  // the slots the dispatcher knows.
  d->save();
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             R"(dispatcher: load: ignoring state for unknown slot "ostik-old")"});
  EXPECT_EQ(readFile(path_).find("ostik-old"), std::string::npos);
  EXPECT_NE(readFile(path_).find("ostik-slot-1"), std::string::npos);
}

TEST_F(StateFile, MissingUnreadableOrCorruptFileRestoresNothing) {
  {
    // A missing file is the normal first start: load succeeds and logs nothing.
    LogCapture log;
    auto d = makeDispatcher({{"ostik-slot-1", "http://a", ""}}, nullptr, path_);
    EXPECT_TRUE(d->load().ok());
    EXPECT_TRUE(log.lines().empty());
  }
  struct Case {
    std::string content;
    std::string logPrefix;
  };
  // Decoding is all or nothing: one wrongly typed member, such as "issue":"1" in the queue,
  // discards the slots and the queue together. An empty file counts as corrupt, not as missing.
  const Case cases[] = {
      {"{", "dispatcher: load: unmarshal failed: "},
      {"", "dispatcher: load: unmarshal failed: "},
      // A valid queue does not save a file whose slots are wrongly typed.
      {R"({"slots":{"ostik-slot-1":{"status":5}},"queue":[{"evt":{"issue":1},"intent":"x"}]})",
       "dispatcher: load: unmarshal failed: "},
      {R"({"slots":{},"queue":[{"evt":{"issue":"1"},"intent":"x"}]})",
       "dispatcher: load: unmarshal failed: "},
  };
  for (const Case& c : cases) {
    dir_.write("state.json", c.content);
    LogCapture log;
    auto d = makeDispatcher({{"ostik-slot-1", "http://a", ""}}, nullptr, path_);
    EXPECT_TRUE(d->load().ok());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.content;
    EXPECT_EQ(lines[0].rfind(c.logPrefix, 0), 0u) << lines[0];
    EXPECT_TRUE(d->snapshot().queue.empty());
    EXPECT_EQ(slotView(*d, "ostik-slot-1").status, SlotStatus::kFree);
  }

  // Null for either member is valid and means empty. save itself writes "queue": null, so this has
  // to load without a log line.
  dir_.write("state.json", R"({"slots":null,"queue":null})");
  auto nulls = makeDispatcher({{"ostik-slot-1", "http://a", ""}}, nullptr, path_);
  LogCapture quiet;
  EXPECT_TRUE(nulls->load().ok());
  EXPECT_TRUE(quiet.lines().empty());

  std::filesystem::remove(path_);
  // A directory at the state path opens a different branch: the file exists but cannot be read.
  // That is logged as a read failure, and load still returns ok.
  dir_.mkdir("state.json");
  LogCapture log;
  auto d = makeDispatcher({{"ostik-slot-1", "http://a", ""}}, nullptr, path_);
  EXPECT_TRUE(d->load().ok());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"dispatcher: load: read failed: read " + path_ +
                                                  ": is a directory"});
}

TEST_F(StateFile, SaveFailuresAreLogged) {
  // The parent folder does not exist, so the save already fails at opening the temporary file, and
  // the message names that ".tmp" path.
  const std::string missingDir = (dir_ / "missing" / "state.json").string();
  auto unwritable = makeDispatcher({}, nullptr, missingDir);
  {
    LogCapture log;
    unwritable->save();
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"dispatcher: save: write failed: open " + missingDir +
                                       ".tmp: no such file or directory"});
  }

  dir_.write("taken/file", "x");  // the state path is a non-empty directory
  const std::string taken = (dir_ / "taken").string();
  // Here the temporary file can be written beside the directory, and only the rename onto it
  // fails. The two cases together cover both steps of a save.
  auto blocked = makeDispatcher({}, nullptr, taken);
  LogCapture log;
  blocked->save();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"dispatcher: save: rename failed: rename " +
                                                  taken + ".tmp " + taken + ": is a directory"});
}

TEST_F(StateFile, AFailedSaveIsRetriedUntilItSucceedsAndShownMeanwhile) {
  // The state file's folder is a regular file: no write in it succeeds,
  // whoever runs the test.
  dir_.write("sub", "not a folder");
  const std::filesystem::path path = dir_ / "sub" / "state.json";
  auto d = makeDispatcher({{"ostik-slot-1", "http://a", ""}}, nullptr, path.string());
  LogCapture log;
  EXPECT_FALSE(d->saveFailing());
  // Recording the pull request saves by itself and returns true even though that save fails: the
  // change is held in memory and the failure is reported through saveFailing and the metric.
  ASSERT_TRUE(d->recordOpenedPr("ostik-slot-1", 7));
  EXPECT_TRUE(d->saveFailing());
  // The newlines on both sides make the match cover a whole metrics line, so a help line that
  // mentions the same name cannot satisfy it.
  EXPECT_NE(d->metricsText().find("\nostik_save_failing 1\n"), std::string::npos);

  // Swapping the file for a real folder removes the obstacle. No further save is requested from
  // here on, so only the dispatcher's own retry can write the file.
  std::filesystem::remove(dir_ / "sub");
  std::filesystem::create_directory(dir_ / "sub");
  // The first retry comes a second after the failure.
  for (int i = 0; i < 150 && d->saveFailing(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(d->saveFailing());
  EXPECT_NE(d->metricsText().find("\nostik_save_failing 0\n"), std::string::npos);
  Result<DispatcherState> saved = json::decode<DispatcherState>(ostik::testing::readFile(path));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->slots["ostik-slot-1"].openedPr, 7);
  const std::vector<std::string> lines = log.lines();
  // Only the first line is checked, since how many retries fail before the folder is ready depends
  // on timing.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("dispatcher: save: write failed: ", 0), 0u) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(path.string() + ".tmp: not a directory")) << lines[0];
}

TEST_F(StateFile, EmptyPathDisablesPersistence) {
  // With an empty path, a careless save would write to "" plus ".tmp", a file in the working
  // directory. Checking beforehand that none exists makes the last check meaningful.
  ASSERT_FALSE(std::filesystem::exists(".tmp"));
  auto d = makeDispatcher({{"ostik-slot-1", "http://a", ""}});
  LogCapture log;
  d->save();
  EXPECT_TRUE(d->load().ok());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(".tmp"));
}

TEST_F(StateFile, ConcurrentSavesLeaveTheNewestState) {
  auto d = makeDispatcher({{"ostik-slot-1", "http://a", ""}, {"ostik-slot-2", "http://b", ""}},
                          nullptr, path_);
  LogCapture log;
  std::vector<std::thread> threads;
  // Four threads do six rounds each. The number t * 100 + i, such as 203 for thread 2 in round 3,
  // tells the queued items apart, and even and odd threads write to different slots so that both
  // change during the saves.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        DispatcherState change;
        change.slots[t % 2 == 0 ? "ostik-slot-1" : "ostik-slot-2"].openedPr = t * 100 + i;
        change.queue.push_back({fakes::issueComment(t * 100 + i), "x"});
        d->restore(change);
        d->save();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& line : log.lines()) {  // no rename ever lost its ".tmp" file
    EXPECT_EQ(line, "dispatcher: load: restored 1 queued items");
  }

  // restore appends, so 4 times 6 rounds must leave 24 items. The file must equal the final state:
  // a save that took its snapshot early but wrote last would leave fewer items on disk.
  const DispatcherState now = d->snapshot().persisted();
  EXPECT_EQ(now.queue.size(), 24u);
  EXPECT_EQ(readFile(path_), encodeState(now));
}

}  // namespace
}  // namespace ostik::dispatcher
