#include "dispatcher/dispatcher.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "dispatcher_fakes.h"
#include "support/temp_dir.h"

namespace ostik::dispatcher {
namespace {

using fakes::FakeSlot;
using fakes::LogCapture;
using fakes::RecordingCommenter;
using ostik::testing::FakeAnswer;
using ostik::testing::FakeHttpServer;
using ostik::testing::TempDir;

std::unique_ptr<Dispatcher> newDispatcher(const std::vector<SlotConfig>& configs,
                                          std::shared_ptr<ForgejoCommenter> commenter = nullptr,
                                          std::string stateFile = "",
                                          std::string matrixBotToken = "") {
  if (!commenter) commenter = std::make_shared<RecordingCommenter>();
  return Dispatcher::NewDispatcher("quillfen/ostik", "http://10.1.2.3:18081", "https://relay.test",
                                   std::move(matrixBotToken), configs, std::move(commenter),
                                   std::move(stateFile));
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> slotOrderNames(Dispatcher& d) {
  std::vector<std::string> names;
  for (slotState* slot : d.slotOrder) names.push_back(slot->Config.Name);
  return names;
}

// ---------------------------------------------------------------- construction

TEST(NewDispatcher, RepeatedNameKeepsItsPlaceAndTakesTheLaterConfiguration) {
  auto d = newDispatcher({{"ostik-slot-2", "http://a", ""},
                          {"ostik-slot-1", "http://b", ""},
                          {"ostik-slot-2", "http://c", "tok"}});
  EXPECT_EQ(slotOrderNames(*d), (std::vector<std::string>{"ostik-slot-2", "ostik-slot-1"}));
  ASSERT_EQ(d->slots.size(), 2u);
  const slotState& slot = d->slots.at("ostik-slot-2");
  EXPECT_EQ(slot.Config.URL, "http://c");
  EXPECT_EQ(slot.Config.Token, "tok");
  EXPECT_EQ(slot.Status, "free");
  EXPECT_TRUE(slot.AssignedAt.isZero());
  EXPECT_TRUE(d->queue.empty());
}

TEST(NewDispatcher, SlotCommentersOnlyOverAnHTTPDefault) {
  auto client = std::make_shared<HttpClient>(std::chrono::seconds(10));
  auto http = std::make_shared<HTTPCommenter>("https://forgejo.test", "default-token", client);
  auto d = newDispatcher({{"ostik-slot-1", "http://a", "tok-1"}, {"ostik-slot-2", "http://b", ""}}, http);
  auto* own = dynamic_cast<HTTPCommenter*>(&d->commenterFor("ostik-slot-1"));
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, http.get());
  EXPECT_EQ(own->BaseURL, "https://forgejo.test");
  EXPECT_EQ(own->Token, "tok-1");
  EXPECT_EQ(own->Client, client);
  EXPECT_EQ(&d->commenterFor("ostik-slot-2"), http.get());
  EXPECT_EQ(&d->commenterFor("ostik-slot-9"), http.get());

  auto recording = std::make_shared<RecordingCommenter>();
  auto plain = newDispatcher({{"ostik-slot-1", "http://a", "tok-1"}}, recording);
  EXPECT_EQ(&plain->commenterFor("ostik-slot-1"), recording.get());
  EXPECT_TRUE(plain->slotCommenters.empty());
}

// ---------------------------------------------------------------- dispatch message

TEST(DispatchMsg, ExactBytes) {
  auto d = newDispatcher({{"ostik-slot-1", "http://a", "tok-1"}, {"ostik-slot-2", "http://b", ""}},
                         nullptr, "", "matrix-tok");

  wakeupEvent comment = fakes::issueComment(42);
  comment.Comment = "not carried";
  comment.Branch = "not carried";
  comment.Status = "not carried";
  comment.MatrixSource = true;  // without a room it is ignored
  {
    std::lock_guard lock(d->mu);
    EXPECT_EQ(d->dispatchMsg("fix <it> & more", "ostik-slot-1", comment),
              R"({"dispatcher_url":"http://10.1.2.3:18081","event":"dispatch","forgejo_token":"tok-1",)"
              R"("intent":"fix \u003cit\u003e \u0026 more","issue":42,"repo":"quillfen/ostik",)"
              R"("title":"Issue 42","user":"mira"})");

    wakeupEvent matrix;
    matrix.Event = "matrix_message";
    matrix.MatrixRoomID = "!room:quillfen";
    EXPECT_EQ(d->dispatchMsg("(no specific instructions)", "ostik-slot-2", matrix),
              R"({"dispatcher_url":"http://10.1.2.3:18081","event":"dispatch",)"
              R"x("intent":"(no specific instructions)","issue":0,"matrix_bot_token":"matrix-tok",)x"
              R"("matrix_room_id":"!room:quillfen","matrix_source":true,"repo":"","title":"","user":""})");
  }

  auto noBot = newDispatcher({{"ostik-slot-1", "http://a", ""}});
  wakeupEvent matrix;
  matrix.MatrixRoomID = "!r";
  matrix.Title = "line\xe2\x80\xa8sep";
  std::lock_guard lock(noBot->mu);
  EXPECT_EQ(noBot->dispatchMsg("x", "ostik-slot-1", matrix),
            R"({"dispatcher_url":"http://10.1.2.3:18081","event":"dispatch","intent":"x","issue":0,)"
            R"("matrix_room_id":"!r","matrix_source":true,"repo":"","title":"line\u2028sep","user":""})");
}

// ---------------------------------------------------------------- slot calls

TEST(VerifySlotIdentity, Answers) {
  struct Case {
    FakeAnswer answer;
    std::string error;  // "" passes
  };
  const Case cases[] = {
      {{200, R"({"slot":"ostik-slot-1","status":"ok"})"}, ""},
      {{200, R"({"SLOT":"ostik-slot-1"})"}, ""},
      {{200, R"({"status":"ok"})"}, ""},
      {{200, ""}, ""},
      {{200, "not json"}, ""},
      {{200, R"({"slot":7})"}, ""},
      {{200, R"({"slot":""})"}, ""},
      {{200, R"({"slot":"ostik-slot-2"})"}, R"(identity mismatch: expected "ostik-slot-1", got "ostik-slot-2")"},
      {{200, R"({"slot":"ostik-slot-1\n"})"}, R"(identity mismatch: expected "ostik-slot-1", got "ostik-slot-1\n")"},
      {{404, "404 page not found"}, "healthz returned 404"},
      {{500, ""}, "healthz returned 500"},
  };
  for (const Case& c : cases) {
    FakeHttpServer listener;
    listener.on("GET", "/healthz", c.answer);
    auto d = newDispatcher({{"ostik-slot-1", listener.url(), ""}});
    Status st = d->verifySlotIdentity(d->slots.at("ostik-slot-1"));
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.answer.body << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.answer.body;
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(listener.requestsTo("/healthz", "GET").size(), 1u);
  }

  FakeHttpServer gone;
  gone.stop();
  auto d = newDispatcher({{"ostik-slot-1", gone.url(), ""}});
  Status st = d->verifySlotIdentity(d->slots.at("ostik-slot-1"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("healthz unreachable: ", 0), 0u) << st.error().message();
  ASSERT_NE(st.error().cause(), nullptr);
}

TEST(PostToSlot, StatusDecides) {
  FakeHttpServer listener;
  auto d = newDispatcher({{"ostik-slot-1", listener.url(), ""}});
  const slotState& slot = d->slots.at("ostik-slot-1");

  listener.on("POST", "/wakeup", FakeAnswer{202, "queued"});
  ASSERT_TRUE(d->postToSlot(slot, R"({"event":"stop"})").ok());
  auto requests = listener.requestsTo("/wakeup", "POST");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"event":"stop"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

  listener.on("POST", "/wakeup", FakeAnswer{500, " \t\n overloaded \n"});
  Status failed = d->postToSlot(slot, "{}");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "slot returned HTTP 500: overloaded");

  listener.on("POST", "/wakeup", FakeAnswer{300, ""});
  EXPECT_FALSE(d->postToSlot(slot, "{}").ok());

  listener.stop();
  Status down = d->postToSlot(slot, "{}");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message().rfind("Post \"" + listener.url() + "/wakeup\"", 0), 0u)
      << down.error().message();
}

// ---------------------------------------------------------------- state file

class StateFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = (dir / "state.json").string();
};

TEST_F(StateFile, ExactBytesWithEmptyQueue) {
  auto d = newDispatcher({{"ostik-slot-2", "http://b", "secret-token"}, {"ostik-slot-1", "http://a", ""}},
                         nullptr, path);
  {
    std::lock_guard lock(d->mu);
    slotState& busy = d->slots.at("ostik-slot-1");
    busy.Status = "busy";
    busy.AssignedIssue = 42;
    busy.AssignedRepo = "quillfen/ostik";
    busy.AssignedAt = Timestamp(1765764079, 500000000, 3600);
    d->slots.at("ostik-slot-2").OpenedPR = 12;
  }
  d->save();
  EXPECT_EQ(readFile(path),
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
  auto d = newDispatcher({}, nullptr, path);
  wakeupEvent first = fakes::issueComment(3, "o/r");
  first.Comment = "/claude a <b> & c";
  wakeupEvent matrix;
  matrix.Event = "matrix_message";
  matrix.MatrixRoomID = "!r";
  matrix.MatrixSource = true;
  {
    std::lock_guard lock(d->mu);
    d->queue.push_back({first, "a <b> & c"});
    d->queue.push_back({matrix, ""});
  }
  d->save();
  EXPECT_EQ(readFile(path),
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
  auto d = newDispatcher({{"ostik-slot-1", "http://a", "secret-token"}}, nullptr, path);
  d->save();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(readFile(path).find("secret-token"), std::string::npos);
  EXPECT_EQ(readFile(path).find("http://a"), std::string::npos);
}

TEST_F(StateFile, RoundTrip) {
  FakeSlot one("ostik-slot-1");
  FakeSlot two("ostik-slot-2");
  std::vector<SlotConfig> configs{one.config("tok"), two.config()};

  auto first = newDispatcher(configs, nullptr, path);
  {
    std::lock_guard lock(first->mu);
    slotState& busy = first->slots.at("ostik-slot-1");
    busy.Status = "busy";
    busy.AssignedIssue = 42;
    busy.AssignedRepo = "quillfen/ostik";
    busy.AssignedAt = Timestamp::now();
    busy.OpenedPR = 40;
    first->slots.at("ostik-slot-2").OpenedPR = 12;
    first->queue.push_back({fakes::issueComment(7), "seven"});
    first->queue.push_back({fakes::issueComment(8), "eight"});
  }
  first->save();
  const std::string written = readFile(path);

  LogCapture log;
  auto second = newDispatcher(configs, nullptr, path);
  second->load();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "dispatcher: load: restored slot ostik-slot-1 busy (issue=42 repo=quillfen/ostik)",
                             "dispatcher: load: restored 2 queued items"}));
  EXPECT_EQ(readFile(path), written);  // load does not save
  second->save();
  EXPECT_EQ(readFile(path), written);

  std::lock_guard lock(second->mu);
  const slotState& busy = second->slots.at("ostik-slot-1");
  EXPECT_EQ(busy.AssignedAt, first->slots.at("ostik-slot-1").AssignedAt);
  EXPECT_EQ(busy.OpenedPR, 40);
  ASSERT_EQ(second->queue.size(), 2u);
  EXPECT_EQ(second->queue[0], (queuedWork{fakes::issueComment(7), "seven"}));
  EXPECT_EQ(second->queue[1].Intent, "eight");
}

TEST_F(StateFile, LoadRules) {
  FakeSlot impostor("ostik-slot-1");
  impostor.reportName("ostik-slot-9");
  FakeHttpServer silent;  // answers /healthz 200 with an empty body
  FakeSlot three("ostik-slot-3");
  dir.write("state.json", R"({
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
  auto d = newDispatcher({impostor.config(), {"ostik-slot-2", silent.url(), ""}, three.config(),
                          {"ostik-slot-4", "http://127.0.0.1:1", ""}},
                         nullptr, path);
  {
    std::lock_guard lock(d->mu);
    d->queue.push_back({fakes::issueComment(1), "already here"});
  }
  LogCapture log;
  d->load();
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                R"(dispatcher: load: ignoring state for unknown slot "ostik-old")",
                "dispatcher: load: slot ostik-slot-1 was busy (issue=5) but healthz failed "
                R"((identity mismatch: expected "ostik-slot-1", got "ostik-slot-9") — marking free)",
                "dispatcher: load: restored slot ostik-slot-2 busy (issue=6 repo=o/r)",
                "dispatcher: load: restored 1 queued items"}));
  EXPECT_EQ(three.healthChecks(), 0u);  // only busy slots are checked

  std::lock_guard lock(d->mu);
  const slotState& one = d->slots.at("ostik-slot-1");
  EXPECT_EQ(one.Status, "free");
  EXPECT_EQ(one.AssignedIssue, 0);
  EXPECT_EQ(one.OpenedPR, 3);
  const slotState& two = d->slots.at("ostik-slot-2");
  EXPECT_EQ(two.Status, "busy");
  EXPECT_EQ(two.AssignedIssue, 6);
  EXPECT_EQ(two.AssignedRepo, "o/r");
  EXPECT_EQ(two.AssignedAt.format(), "2026-01-02T03:04:05.25-02:00");
  const slotState& free3 = d->slots.at("ostik-slot-3");
  EXPECT_EQ(free3.Status, "free");
  EXPECT_EQ(free3.AssignedIssue, 0);
  EXPECT_EQ(free3.AssignedRepo, "");
  EXPECT_TRUE(free3.AssignedAt.isZero());
  EXPECT_EQ(free3.OpenedPR, 8);
  EXPECT_EQ(d->slots.at("ostik-slot-4").Status, "free");
  ASSERT_EQ(d->queue.size(), 2u);
  EXPECT_EQ(d->queue[0].Intent, "already here");
  EXPECT_EQ(d->queue[1].Intent, "nine");
  EXPECT_EQ(d->queue[1].Evt.Issue, 9);
}

TEST_F(StateFile, UnknownSlotIsDroppedByTheNextSave) {
  dir.write("state.json", R"({"slots":{"ostik-old":{"status":"free","opened_pr":4}},"queue":null})");
  auto d = newDispatcher({{"ostik-slot-1", "http://a", ""}}, nullptr, path);
  LogCapture log;
  d->load();
  d->save();
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{R"(dispatcher: load: ignoring state for unknown slot "ostik-old")"});
  EXPECT_EQ(readFile(path).find("ostik-old"), std::string::npos);
  EXPECT_NE(readFile(path).find("ostik-slot-1"), std::string::npos);
}

TEST_F(StateFile, MissingUnreadableOrCorruptFileRestoresNothing) {
  {
    LogCapture log;
    auto d = newDispatcher({{"ostik-slot-1", "http://a", ""}}, nullptr, path);
    d->load();
    EXPECT_TRUE(log.lines().empty());
  }
  struct Case {
    std::string content;
    std::string logPrefix;
  };
  const Case cases[] = {
      {"{", "dispatcher: load: unmarshal failed: "},
      {"", "dispatcher: load: unmarshal failed: "},
      // A valid queue does not save a file whose slots are wrongly typed.
      {R"({"slots":{"ostik-slot-1":{"status":5}},"queue":[{"evt":{"issue":1},"intent":"x"}]})",
       "dispatcher: load: unmarshal failed: "},
      {R"({"slots":{},"queue":[{"evt":{"issue":"1"},"intent":"x"}]})", "dispatcher: load: unmarshal failed: "},
  };
  for (const Case& c : cases) {
    dir.write("state.json", c.content);
    LogCapture log;
    auto d = newDispatcher({{"ostik-slot-1", "http://a", ""}}, nullptr, path);
    d->load();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.content;
    EXPECT_EQ(lines[0].rfind(c.logPrefix, 0), 0u) << lines[0];
    EXPECT_TRUE(d->queue.empty());
    EXPECT_EQ(d->slots.at("ostik-slot-1").Status, "free");
  }

  dir.write("state.json", R"({"slots":null,"queue":null})");
  auto nulls = newDispatcher({{"ostik-slot-1", "http://a", ""}}, nullptr, path);
  LogCapture quiet;
  nulls->load();
  EXPECT_TRUE(quiet.lines().empty());

  std::filesystem::remove(path);
  dir.mkdir("state.json");
  LogCapture log;
  auto d = newDispatcher({{"ostik-slot-1", "http://a", ""}}, nullptr, path);
  d->load();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"dispatcher: load: read failed: read " + path +
                                                  ": is a directory"});
}

TEST_F(StateFile, SaveFailuresAreLogged) {
  const std::string missingDir = (dir / "missing" / "state.json").string();
  auto unwritable = newDispatcher({}, nullptr, missingDir);
  {
    LogCapture log;
    unwritable->save();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"dispatcher: save: write failed: open " + missingDir +
                                                    ".tmp: no such file or directory"});
  }

  dir.write("taken/file", "x");  // the state path is a non-empty directory
  const std::string taken = (dir / "taken").string();
  auto blocked = newDispatcher({}, nullptr, taken);
  LogCapture log;
  blocked->save();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"dispatcher: save: rename failed: rename " + taken +
                                                  ".tmp " + taken + ": is a directory"});
}

TEST_F(StateFile, EmptyPathDisablesPersistence) {
  ASSERT_FALSE(std::filesystem::exists(".tmp"));
  auto d = newDispatcher({{"ostik-slot-1", "http://a", ""}});
  LogCapture log;
  d->save();
  d->load();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(".tmp"));
}

TEST_F(StateFile, ConcurrentSavesLeaveTheNewestState) {
  auto d = newDispatcher({{"ostik-slot-1", "http://a", ""}, {"ostik-slot-2", "http://b", ""}}, nullptr, path);
  LogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        {
          std::lock_guard lock(d->mu);
          d->slots.at(t % 2 == 0 ? "ostik-slot-1" : "ostik-slot-2").OpenedPR = t * 100 + i;
          d->queue.push_back({fakes::issueComment(t * 100 + i), "x"});
        }
        d->save();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(log.lines().empty());  // no rename ever lost its ".tmp" file

  dispatcherState now;
  {
    std::lock_guard lock(d->mu);
    for (const auto& [name, slot] : d->slots) {
      now.Slots[name] = {slot.Status, slot.AssignedIssue, slot.AssignedRepo, slot.AssignedAt, slot.OpenedPR};
    }
    now.Queue.assign(d->queue.begin(), d->queue.end());
  }
  EXPECT_EQ(now.Queue.size(), 24u);
  EXPECT_EQ(readFile(path), encodeState(now));
}

}  // namespace
}  // namespace ostik::dispatcher
