// The whole road of a request with real processes: the development relay,
// `ostik dispatcher run`, two `ostik agent wakeup` listeners in directories
// named ostik-slot-1 and ostik-slot-2, and a fake Forgejo. Everything runs
// in the private network namespace (LAN address 198.18.0.10); the relay
// delivers to 127.0.0.1 and every request goes to 127.0.0.1. Forgejo is the
// in-memory one, which refuses what the real server would.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "fakes/fake_forgejo.h"
#include "support/fake_http_server.h"
#include "support/run_ostik.h"
#include "support/serve_fake.h"
#include "support/temp_dir.h"

namespace ostik {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::OstikProcess;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;

constexpr int kDispatcherPort = 18081;
const std::string kDispatcher = "http://127.0.0.1:18081";
const std::string kSelf = "http://198.18.0.10:18081";  // what the dispatcher calls itself

std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

HttpResponse get(const std::string& url) {
  Result<HttpResponse> r = HttpClient(5s).get(url);
  return r ? *r : HttpResponse{};
}

bool waitFor(const std::function<bool()>& ready) {
  for (int i = 0; i < 100; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string dispatchLine(int64_t issue, const std::string& intent, const std::string& title) {
  return R"(WAKEUP {"dispatcher_url":")" + kSelf + R"(","event":"dispatch","intent":")" + intent +
         R"(","issue":)" + std::to_string(issue) + R"(,"repo":"quillfen/ostik","title":")" + title +
         R"(","user":"alice"})";
}

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    forgejo_.addUser("ostik-bot");
    token_ = forgejo_.addToken("ostik-bot", {"write:issue", "write:repository", "read:user"});
    forgejo_.addRepo("quillfen/ostik");
    forgejo_.addIssue("quillfen/ostik", 42, {.title = "Login redirect loops"});
    forgejo_.addIssue("quillfen/ostik", 43, {.title = "Fix the login redirect", .isPull = true});
    forgejo_.addIssue("quillfen/ostik", 44, {.title = "Flaky settings test"});
    forgejo_.addIssue("quillfen/ostik", 45, {.title = "Typo in the README"});
    served_ = testing::serveFake(forgejoServer_, forgejo_);

    relay_ = std::make_unique<OstikProcess>(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--deliver-to-loopback"},
        RunOptions{.binary = OSTIK_BUILD_DIR "/dev_relay"});
    ASSERT_TRUE(relay_->waitForErr("listening on")) << relay_->err();
    std::smatch m;
    const std::string err = relay_->err();
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))")));
    relayURL_ = "http://127.0.0.1:" + m[1].str();

    dispatcher_ = std::make_unique<OstikProcess>(std::vector<std::string>{
        "dispatcher", "run", "--port", std::to_string(kDispatcherPort), "--relay", relayURL_,
        "--slot", "ostik-slot-1=http://127.0.0.1:19999", "--slot",
        "ostik-slot-2=http://127.0.0.1:20000", "--forgejo-url", forgejoServer_.url(),
        "--forgejo-token", token_, "--commenters", "any", "--confirm-events", "off", "--state-file",
        (dir_ / "state.json").string(),
        // This Forgejo only takes comments: there is nothing to catch up on.
        "--catch-up", "0"});
    ASSERT_TRUE(waitFor([] { return get(kDispatcher + "/slots").status == 200; }))
        << dispatcher_->err();

    for (int n : {1, 2}) {
      const std::string slotDir = dir_.mkdir("ostik-slot-" + std::to_string(n)).string();
      slotDirs_.push_back(slotDir);
      logs_.push_back((dir_ / ("wakeup-" + std::to_string(n) + ".log")).string());
      listeners_.push_back(std::make_unique<OstikProcess>(
          std::vector<std::string>{"agent", "wakeup", "--all", "--relay", relayURL_,
                                   "--dispatcher-url", kDispatcher, "--log-file", logs_.back(),
                                   "--events", "dispatch,stop"},
          RunOptions{.cwd = slotDir}));
      const std::string health = "http://127.0.0.1:" + std::to_string(19998 + n) + "/healthz";
      ASSERT_TRUE(waitFor([&] { return get(health).status == 200; })) << listeners_.back()->err();
    }
  }

  // A comment as the relay receives it from Forgejo; returns once every
  // registration has had it (the dispatcher answers after it acted).
  void comment(int64_t issue, const std::string& title, const std::string& text) {
    const std::string body = R"({"event":"issue_comment","repo":"quillfen/ostik","issue":)" +
                             std::to_string(issue) + R"(,"title":")" + title +
                             R"(","user":"alice","comment":")" + text + R"("})";
    Result<HttpResponse> r = HttpClient(30s).postJson(relayURL_ + "/events", body);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "{\"delivered\":3,\"failed\":0}\n") << relay_->err();
  }

  RunResult agent(int slot, std::vector<std::string> args) {
    args.insert(args.begin(), "agent");
    args.insert(args.end(), {"--dispatcher-url", kDispatcher});
    return testing::runOstik(args, {.cwd = slotDirs_[slot - 1]});
  }

  // The comments sent to Forgejo, in order, as "#<issue> <request body>".
  std::vector<std::string> comments() {
    std::vector<std::string> out;
    static const std::regex kPath(R"(/api/v1/repos/quillfen/ostik/issues/(\d+)/comments)");
    for (const auto& r : forgejoServer_.requests()) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(r.path, m, kPath)) << r.path;
      EXPECT_EQ(r.header("Authorization"), "token " + token_);
      out.push_back("#" + m[1].str() + " " + r.body);
    }
    return out;
  }

  // The comments Forgejo took on one issue, as "<author>: <text>".
  std::vector<std::string> posted(int64_t issue) {
    std::vector<std::string> out;
    for (const auto& c : forgejo_.comments("quillfen/ostik", issue)) {
      out.push_back(c.user + ": " + c.body);
    }
    return out;
  }

  std::string ack(const std::string& slot, const std::string& intent) {
    return R"({"body":")" + ackText(slot, intent) + R"("})";
  }
  static std::string ackText(const std::string& slot, const std::string& intent) {
    return "Picked up by **" + slot + "** \u2014 I'll get started on: " + intent;
  }

  TempDir dir_;
  fakes::FakeForgejo forgejo_;  // outlives the server that answers with it
  FakeHttpServer forgejoServer_;
  testing::ServedFake served_{nullptr};  // ends before the fake and its server
  std::string token_;
  std::unique_ptr<OstikProcess> relay_, dispatcher_;
  std::string relayURL_;
  std::vector<std::string> slotDirs_, logs_;
  std::vector<std::unique_ptr<OstikProcess>> listeners_;
};

TEST_F(Road, FromCommentToStop) {
  // The relay holds the dispatcher's wildcard and both listeners' wildcards,
  // each under the namespace's LAN address.
  const std::string registrations = get(relayURL_ + "/registrations").body;
  EXPECT_NE(registrations.find(R"("url":")" + kSelf + R"(/wakeup")"), std::string::npos)
      << registrations;
  EXPECT_NE(registrations.find(R"("url":"http://198.18.0.10:19999/wakeup")"), std::string::npos);
  EXPECT_NE(registrations.find(R"("url":"http://198.18.0.10:20000/wakeup")"), std::string::npos);

  // 1. A comment: the first free slot proves its identity and gets the work.
  comment(42, "Login redirect loops", "/claude fix the login redirect");
  // The dispatcher logs before it answers, but its standard error reaches
  // this process through a pipe, read on a thread of its own.
  EXPECT_TRUE(dispatcher_->waitForErr(
      "dispatcher: assigned issue=42 repo=quillfen/ostik to slot=ostik-slot-1"))
      << dispatcher_->err();
  EXPECT_EQ(fileLines(logs_[0]), std::vector<std::string>{dispatchLine(42, "fix the login redirect",
                                                                       "Login redirect loops")});
  EXPECT_EQ(comments(),
            std::vector<std::string>{"#42 " + ack("ostik-slot-1", "fix the login redirect")});

  // 2. The agent opens pull request 43, reports it, and finishes.
  RunResult opened = agent(1, {"opened-pr", "43"});
  EXPECT_EQ(opened.out, "slot ostik-slot-1 recorded opened PR #43\n") << opened.err;
  RunResult done = agent(1, {"done"});
  EXPECT_EQ(done.out, "slot ostik-slot-1 marked free\n") << done.err;

  // 3. A follow-up on that pull request returns to the slot that opened it.
  comment(43, "Fix the login redirect", "/claude address the review");
  EXPECT_TRUE(
      dispatcher_->waitForErr("dispatcher: routed PR follow-up for issue=43 "
                              "repo=quillfen/ostik to PR-owner slot=ostik-slot-1"))
      << dispatcher_->err();
  EXPECT_EQ(fileLines(logs_[0]).back(),
            dispatchLine(43, "address the review", "Fix the login redirect"));

  // 4. Another issue takes the other slot; a third waits in the queue.
  comment(44, "Flaky settings test", "/claude make the settings test deterministic");
  comment(45, "Typo in the README", "/claude fix the typo");
  EXPECT_TRUE(
      dispatcher_->waitForErr("dispatcher: queued issue=45 repo=quillfen/ostik (queue len=1)"))
      << dispatcher_->err();
  EXPECT_EQ(fileLines(logs_[1]),
            std::vector<std::string>{
                dispatchLine(44, "make the settings test deterministic", "Flaky settings test")});

  // 5. Slot 1 finishes; the queued request is drained to it.
  EXPECT_EQ(agent(1, {"done"}).out, "slot ostik-slot-1 marked free\n");
  ASSERT_TRUE(waitFor([&] { return fileLines(logs_[0]).size() == 3; })) << dispatcher_->err();
  EXPECT_EQ(fileLines(logs_[0]).back(), dispatchLine(45, "fix the typo", "Typo in the README"));
  ASSERT_TRUE(waitFor([&] { return forgejoServer_.requestCount() == 5; }));

  // 6. /claude stop on issue 44: slot 2 gets the stop message and is freed.
  comment(44, "Flaky settings test", "/claude stop");
  EXPECT_EQ(fileLines(logs_[1]).back(),
            R"(WAKEUP {"event":"stop","issue":44,"repo":"quillfen/ostik"})");

  const std::vector<std::string> all = comments();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[1], "#43 " + ack("ostik-slot-1", "address the review"));
  EXPECT_EQ(all[2], "#44 " + ack("ostik-slot-2", "make the settings test deterministic"));
  EXPECT_EQ(all[3].rfind("#45 {\"body\":\"All slots are currently busy", 0), 0u) << all[3];
  EXPECT_EQ(all[4], "#45 " + ack("ostik-slot-1", "fix the typo"));
  EXPECT_EQ(all[5].rfind("#44 ", 0), 0u) << all[5];
  // Forgejo took every one of them, from the dispatcher's own user (a
  // request is recorded before the fake answers it).
  EXPECT_TRUE(waitFor([&] { return posted(44).size() == 2 && posted(45).size() == 2; }));
  const std::string bot = "ostik-bot: ";
  EXPECT_EQ(posted(42),
            std::vector<std::string>{bot + ackText("ostik-slot-1", "fix the login redirect")});
  EXPECT_EQ(posted(43),
            std::vector<std::string>{bot + ackText("ostik-slot-1", "address the review")});
  const std::vector<std::string> on44 = posted(44);
  ASSERT_EQ(on44.size(), 2u);
  EXPECT_EQ(on44[0], bot + ackText("ostik-slot-2", "make the settings test deterministic"));
  EXPECT_EQ(on44[1].rfind(bot, 0), 0u) << on44[1];
  const std::vector<std::string> on45 = posted(45);
  ASSERT_EQ(on45.size(), 2u);
  EXPECT_EQ(on45[0].rfind(bot + "All slots are currently busy", 0), 0u) << on45[0];
  EXPECT_EQ(on45[1], bot + ackText("ostik-slot-1", "fix the typo"));

  const std::string slots = get(kDispatcher + "/slots").body;
  EXPECT_NE(
      slots.find(
          R"("ostik-slot-1":{"Config":{"Name":"ostik-slot-1","URL":"http://127.0.0.1:19999"},"status":"busy","assigned_issue":45)"),
      std::string::npos)
      << slots;
  EXPECT_NE(
      slots.find(
          R"("ostik-slot-2":{"Config":{"Name":"ostik-slot-2","URL":"http://127.0.0.1:20000"},"status":"free")"),
      std::string::npos)
      << slots;

  // 7. Everything stops: each listener withdraws its registration and frees
  // its slot, then the dispatcher withdraws its own.
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    listeners_[i]->signal(SIGTERM);
    RunResult r = listeners_[i]->wait(15s);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string tail = r.err.substr(r.err.find("shutting down"));
    EXPECT_EQ(tail, "shutting down...\nderegistered\nnotified dispatcher: slot=ostik-slot-" +
                        std::to_string(i + 1) + " free\n");
  }
  dispatcher_->signal(SIGTERM);
  RunResult stopped = dispatcher_->wait(15s);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(get(relayURL_ + "/registrations").body, "[]\n");
}

}  // namespace
}  // namespace ostik
