// `ostik dispatcher run` and `ostik dispatcher broadcast` as built, against
// a fake relay, fake slot listeners and a fake Forgejo on 127.0.0.1. The
// binary runs inside this test binary's network namespace, where the only
// LAN address is 198.18.0.10.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/http_client.h"
#include "core/http_server.h"
#include "core/unique_fd.h"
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

constexpr const char* kLanIp = "198.18.0.10";
// Tokens of the dispatcher's Forgejo user, shaped as Forgejo makes them.
constexpr const char* kToken = "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a";
constexpr const char* kFlagToken = "f1a9f1a9f1a9f1a9f1a9f1a9f1a9f1a9f1a9f1a9";
constexpr const char* kEnvToken = "e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0";
constexpr const char* kSlotToken = "5107510751075107510751075107510751075107";

class DispatcherRun : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.on("POST", "/register", FakeAnswer{201, "registered"});
    relay_.on("DELETE", "/register", FakeAnswer{204, ""});
    forgejo_.addUser("ostik-bot");
    for (const char* token : {kToken, kFlagToken, kEnvToken, kSlotToken}) {
      forgejo_.addToken("ostik-bot", {"write:issue", "write:repository", "read:user"}, token);
    }
    forgejo_.addRepo("quillfen/ostik");
    for (int issue = 1; issue <= 100; ++issue) forgejo_.addIssue("quillfen/ostik", issue);
    served_ = ostik::testing::serveFake(forgejoServer_, forgejo_);
  }

  // The common flags, then `extra`. No catch-up: these tests count what
  // Forgejo is sent, and reading its comments in the background would add
  // to it (dispatcher_requests_test covers the catch-up).
  std::vector<std::string> args(const std::vector<std::string>& extra) {
    std::vector<std::string> out = {"dispatcher",       "run",
                                    "--port",           std::to_string(port_),
                                    "--relay",          relay_.url(),
                                    "--forgejo-url",    forgejoServer_.url(),
                                    "--state-file",     (state_ / "state.json").string(),
                                    "--commenters",     "any",
                                    "--confirm-events", "off",
                                    "--catch-up",       "0"};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  // Starts the dispatcher and waits until it serves.
  std::unique_ptr<OstikProcess> start(const std::vector<std::string>& extra, RunOptions opts = {}) {
    auto process = std::make_unique<OstikProcess>(args(extra), opts);
    const std::string listening = fmt::format("dispatcher: listening on :{}", port_);
    EXPECT_TRUE(process->waitForErr(listening, 15s)) << process->err();
    for (int attempt = 0; attempt < 100; ++attempt) {
      Result<HttpResponse> health = client_.get(local("/healthz"));
      if (health && health->status == 200) return process;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "dispatcher never answered /healthz\n" << process->err();
    return process;
  }

  std::string local(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  std::string selfUrl() const { return fmt::format("http://{}:{}", kLanIp, port_); }

  HttpResponse post(const std::string& path, const std::string& body) {
    Result<HttpResponse> response = client_.postJson(local(path), body);
    EXPECT_TRUE(response.ok()) << response.error().message();
    return response ? *response : HttpResponse{};
  }

  // Stops the dispatcher as an operator would and checks an orderly end.
  RunResult terminate(OstikProcess& process, int sig = SIGTERM) {
    process.signal(sig);
    RunResult result = process.wait(45s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("dispatcher: shutting down...\n"), std::string::npos) << result.err;
    return result;
  }

  TempDir state_;
  FakeHttpServer relay_;
  ostik::fakes::FakeForgejo forgejo_;  // outlives the server that answers with it
  FakeHttpServer forgejoServer_;
  ostik::testing::ServedFake served_{nullptr};  // ends before the fake and its server
  int port_ = freePort();
  HttpClient client_{20s};
};

// ---------------------------------------------------------------- start-up

TEST_F(DispatcherRun, StartUpErrorsInOrder) {
  FakeSlot slot("ostik-slot-1");
  const std::string slotFlag = "ostik-slot-1=" + slot.server.url();
  TempDir tea;
  tea.write(".config/tea/config.yml",
            "logins:\n  - url: https://git.example:3000\n    token: tea-token\n");

  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::map<std::string, std::optional<std::string>> env;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"malformed slot before missing slot",
       {"--slot", "slot-1"},
       {},
       R"(invalid --slot "slot-1": expected name=URL)"},
      {"no slot", {"--forgejo-token", kToken}, {}, "at least one --slot is required"},
      {"bad slot token",
       {"--slot", slotFlag, "--slot-token", "ostik-slot-1"},
       {},
       R"(invalid --slot-token "***": expected name=token)"},
      {"token for unknown slot",
       {"--slot", slotFlag, "--slot-token", "slot-9=tok"},
       {},
       R"(--slot-token "slot-9=***": no --slot named "slot-9")"},
      // The environment's slot tokens are checked like the flag's values.
      {"bad slot token from the environment",
       {"--slot", slotFlag},
       {{"OSTIK_SLOT_TOKENS", "ostik-slot-1=a ostik-slot-1"}},
       R"(invalid --slot-token "***": expected name=token)"},
      {"no forgejo token",
       {"--slot", slotFlag},
       {},
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea "
       "(set --forgejo-token or FORGEJO_TOKEN, or configure tea)"},
      {"empty FORGEJO_TOKEN counts as unset",
       {"--slot", slotFlag},
       {{"FORGEJO_TOKEN", ""}},
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea "
       "(set --forgejo-token or FORGEJO_TOKEN, or configure tea)"},
      // Only the scheme is cut off the URL: with the port and slash left in
      // the host, the tea login for git.example does not match.
      {"forgejo url keeps port and slash in the host",
       {"--slot", slotFlag, "--forgejo-url", "http://git.example:3000/"},
       {{"HOME", tea.str()}},
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea "
       "(set --forgejo-token or FORGEJO_TOKEN, or configure tea)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A --forgejo-url in `extra` comes later and wins over the common one.
    RunResult result = ostik::testing::runOstik(args(c.extra), {.env = c.env});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(lastLine(result.err), c.message) << result.err;
  }
  EXPECT_EQ(relay_.requestCount(), 0u);
  EXPECT_EQ(slot.healthChecks(), 0u);
}

// A state file someone else could have written is refused before anything
// is registered or dispatched from it.
TEST_F(DispatcherRun, UntrustedStateFileEndsTheRunAtStart) {
  FakeSlot slot("ostik-slot-1");
  const std::string path = (state_ / "state.json").string();
  const std::string planted =
      R"({"slots":{},"queue":[{"evt":{"event":"issue_comment","repo":"o/r","issue":9},"intent":"planted"}]})";
  const std::string elsewhere = state_.write("elsewhere.json", planted).string();
  ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
  RunResult linked = ostik::testing::runOstik(
      args({"--slot", "ostik-slot-1=" + slot.server.url(), "--forgejo-token", kToken}));
  EXPECT_EQ(linked.status, 1);
  EXPECT_EQ(lastLine(linked.err), "state file: refusing " + path + ": it is a symbolic link");

  std::filesystem::remove(path);
  state_.write("state.json", planted);
  ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
  RunResult foreign = ostik::testing::runOstik(
      args({"--slot", "ostik-slot-1=" + slot.server.url(), "--forgejo-token", kToken}));
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(lastLine(foreign.err),
            "state file: refusing " + path + ": owned by uid 4242, not by this user (uid 0)");

  EXPECT_EQ(relay_.requestCount(), 0u);
  EXPECT_TRUE(slot.wakeups().empty());
}

TEST_F(DispatcherRun, RelayRefusalEndsTheRunBeforeTheServerOpens) {
  FakeSlot slot("ostik-slot-1");
  relay_.on("POST", "/register", FakeAnswer{500, "relay is down"});
  RunResult result = ostik::testing::runOstik(
      args({"--slot", "ostik-slot-1=" + slot.server.url(), "--forgejo-token", kToken}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lastLine(result.err), "registering with relay: relay returned HTTP 500: relay is down");
  EXPECT_EQ(result.err.find("listening"), std::string::npos) << result.err;

  relay_.stop();
  RunResult unreachable = ostik::testing::runOstik(
      args({"--slot", "ostik-slot-1=" + slot.server.url(), "--forgejo-token", kToken}));
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_EQ(lastLine(unreachable.err)
                .rfind("registering with relay: Post \"" + relay_.url() + "/register\": ", 0),
            0u)
      << unreachable.err;
}

TEST_F(DispatcherRun, NoLanAddressInANamespaceWithOnlyLoopback) {
  // A nested namespace of our own with nothing but lo; no network traffic
  // is needed to reach the error.
  RunResult result =
      ostik::testing::runOstik({"-n", OSTIK_BINARY, "dispatcher", "run", "--slot",
                                "ostik-slot-1=http://127.0.0.1:19999", "--forgejo-token", kToken},
                               {.binary = "/usr/bin/unshare"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(lastLine(result.err), "detecting LAN IP: no non-loopback IPv4 address found");
}

TEST_F(DispatcherRun, BusyPortEndsTheRunWithTheListenerError) {
  FakeHttpServer blocker;
  port_ = blocker.port();
  FakeSlot slot("ostik-slot-1");
  RunResult result = ostik::testing::runOstik(
      args({"--slot", "ostik-slot-1=" + slot.server.url(), "--forgejo-token", kToken}));
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find(fmt::format("dispatcher: listening on :{}\n", port_)),
            std::string::npos)
      << result.err;
  EXPECT_EQ(lastLine(result.err),
            fmt::format("listen tcp 0.0.0.0:{}: bind: address already in use", port_));
  // Registered, and not withdrawn: the shutdown task never ran.
  EXPECT_EQ(relay_.requestsTo("/register", "POST").size(), 1u);
  EXPECT_EQ(relay_.requestsTo("/register", "DELETE").size(), 0u);
}

// ---------------------------------------------------------------- serving

TEST_F(DispatcherRun, RegistersServesOneRequestDrainsAndWithdrawsOnSigterm) {
  FakeSlot slot("ostik-slot-1");
  auto d = start({"--slot", "ostik-slot-1=" + slot.server.url(), "--slot-token",
                  std::string("ostik-slot-1=") + kSlotToken, "--forgejo-token", kFlagToken},
                 {.env = {{"FORGEJO_TOKEN", kEnvToken}}});

  // The wildcard registration: repo and url only.
  const std::string wakeupUrl = selfUrl() + "/wakeup";
  auto registrations = relay_.requestsTo("/register", "POST");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].body, R"({"repo":"quillfen/ostik","url":")" + wakeupUrl + R"("})");
  EXPECT_EQ(registrations[0].header("Content-Type"), "application/json");
  EXPECT_NE(d->err().find(fmt::format(
                "dispatcher: registered wildcard with relay relay={} repo=quillfen/ostik url={}\n",
                relay_.url(), wakeupUrl)),
            std::string::npos)
      << d->err();

  // The relay delivers a comment; the answer comes once slot and Forgejo
  // have been told.
  HttpResponse delivered = post(
      "/wakeup", R"({"event":"issue_comment","repo":"quillfen/ostik","issue":42,)"
                 R"("title":"Login","user":"mira","comment":"/claude fix the login redirect"})");
  EXPECT_EQ(delivered.status, 200);
  auto wakeups = slot.wakeups();
  ASSERT_EQ(wakeups.size(), 1u);
  EXPECT_EQ(wakeups[0].body,
            R"({"dispatcher_url":")" + selfUrl() + R"(","event":"dispatch","forgejo_token":")" +
                kSlotToken +
                R"(","intent":"fix the login redirect",)"
                R"("issue":42,"repo":"quillfen/ostik","title":"Login","user":"mira"})");
  auto comments =
      forgejoServer_.requestsTo("/api/v1/repos/quillfen/ostik/issues/42/comments", "POST");
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(
      comments[0].body,
      R"({"body":"Picked up by **ostik-slot-1** — I'll get started on: fix the login redirect"})");
  EXPECT_EQ(comments[0].header("Authorization"), std::string("token ") + kSlotToken);

  // A second issue waits; the default token (the flag's) announces it.
  EXPECT_EQ(
      post(
          "/wakeup",
          R"({"event":"issue_comment","repo":"quillfen/ostik","issue":43,"comment":"/claude next"})")
          .status,
      200);
  auto queued =
      forgejoServer_.requestsTo("/api/v1/repos/quillfen/ostik/issues/43/comments", "POST");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].header("Authorization"), std::string("token ") + kFlagToken);
  EXPECT_EQ(client_.get(local("/queue"))->body.substr(0, 50),
            R"([{"evt":{"event":"issue_comment","repo":"quillfen/)");

  // The slot reports itself free: the queued request follows.
  HttpResponse freed = post("/slot/free", R"({"slot":"ostik-slot-1"})");
  EXPECT_EQ(freed.status, 200);
  ASSERT_TRUE(slot.server.waitForRequests(4, 10s));  // two health checks, two dispatches
  // Whose the slot token is, asked at the start, then three comments.
  ASSERT_TRUE(forgejoServer_.waitForRequests(4, 10s));
  EXPECT_NE(slot.wakeups().back().body.find(R"("intent":"next","issue":43,)"), std::string::npos);
  EXPECT_EQ(forgejoServer_.requests().back().body,
            R"({"body":"Picked up by **ostik-slot-1** — I'll get started on: next"})");
  EXPECT_NE(readFile(state_ / "state.json").find(R"("assigned_issue": 43)"), std::string::npos);
  // Forgejo took all three, each from the dispatcher's user (a request is
  // recorded before the fake answers it).
  const auto on42 = forgejo_.comments("quillfen/ostik", 42);
  auto on43 = forgejo_.comments("quillfen/ostik", 43);
  for (int i = 0; i < 100 && on43.size() < 2; ++i) {
    std::this_thread::sleep_for(50ms);
    on43 = forgejo_.comments("quillfen/ostik", 43);
  }
  ASSERT_EQ(on42.size(), 1u);
  ASSERT_EQ(on43.size(), 2u);
  EXPECT_EQ(on42[0].user, "ostik-bot");
  EXPECT_EQ(on43[1].body, "Picked up by **ostik-slot-1** — I'll get started on: next");

  RunResult result = terminate(*d);
  auto withdrawals = relay_.requestsTo("/register", "DELETE");
  ASSERT_EQ(withdrawals.size(), 1u);
  EXPECT_EQ(withdrawals[0].body, registrations[0].body);
  EXPECT_NE(result.err.find("dispatcher: slot ostik-slot-1 marked free\n"), std::string::npos);
  EXPECT_NE(
      result.err.find(
          "dispatcher: queue drain: assigned issue=43 repo=quillfen/ostik to slot=ostik-slot-1\n"),
      std::string::npos)
      << result.err;
  // The server is gone with the process.
  EXPECT_FALSE(client_.get(local("/healthz")).ok());
}

// A request queued while no slot could take it, a drain that fails while a
// save runs and a SIGTERM in between: the next run still has the request.
TEST_F(DispatcherRun, SigtermDuringAFailingDrainKeepsTheQueuedRequest) {
  FakeSlot slot("ostik-slot-1");
  slot.server.on("GET", "/healthz",
                 FakeAnswer{.status = 200, .body = R"({"slot":"ostik-slot-9"})", .delay = 1s});
  const std::vector<std::string> flags = {"--slot", "ostik-slot-1=" + slot.server.url(),
                                          "--forgejo-token", kToken};
  auto d = start(flags);
  const std::string request =
      R"({"event":"issue_comment","repo":"quillfen/ostik","issue":42,"comment":"/claude keep me"})";
  EXPECT_EQ(post("/wakeup", request).status, 200);  // the check fails: queued and saved

  // The slot's notice starts a drain that waits a second on the slot; a
  // save and the stop come in meanwhile.
  EXPECT_EQ(post("/slot/free", R"({"slot":"ostik-slot-1"})").status, 200);
  ASSERT_TRUE(slot.server.waitForRequests(2, 5s));
  EXPECT_EQ(post("/slot/opened-pr", R"({"slot":"ostik-slot-1","pr":7})").status, 200);
  RunResult first = terminate(*d);
  EXPECT_NE(first.err.find("dispatcher: queue drain: slot ostik-slot-1 identity check failed"),
            std::string::npos)
      << first.err;

  const std::string saved = readFile(state_ / "state.json");
  EXPECT_NE(saved.find(R"("intent": "keep me")"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("opened_pr": 7)"), std::string::npos) << saved;

  auto again = start(flags);
  EXPECT_NE(again->err().find("dispatcher: load: restored 1 queued items\n"), std::string::npos)
      << again->err();
  EXPECT_NE(client_.get(local("/slots"))->body.find(R"("opened_pr":7)"), std::string::npos);
  terminate(*again);
  EXPECT_NE(readFile(state_ / "state.json").find(R"("intent": "keep me")"), std::string::npos);
}

// A stop signal while the one slot's listener takes connections and never
// answers and 40 events wait for it: the run ends within the grace and a
// little more, nothing is dispatched, queued or announced after the
// "shutting down..." line, and the state is still saved last.
TEST_F(DispatcherRun, SigtermWithAHungSlotAndEventsInFlightEndsPromptly) {
  fakes::HungListener hung;
  auto process = start({"--slot", "ostik-slot-1=" + hung.url(), "--forgejo-token", kToken});
  std::filesystem::remove(state_ / "state.json");

  const HttpClient eventClient{60s};
  std::vector<std::future<int>> answers;
  for (int issue = 1; issue <= 40; ++issue) {
    answers.push_back(std::async(std::launch::async, [this, &eventClient, issue] {
      Result<HttpResponse> answer = eventClient.postJson(
          local("/wakeup"),
          fmt::format(R"({{"event":"issue_comment","repo":"quillfen/ostik","issue":{},)"
                      R"("comment":"/claude go","user":"mira"}})",
                      issue));
      return answer ? answer->status : 0;
    }));
  }
  std::this_thread::sleep_for(1s);  // the first waits on the hung listener, the rest behind it
  auto comments = [this] {
    std::size_t posts = 0;
    for (const auto& request : forgejoServer_.requests()) posts += request.method == "POST" ? 1 : 0;
    return posts;
  };
  const std::size_t commentsBefore = comments();

  const auto signalled = std::chrono::steady_clock::now();
  RunResult result = terminate(*process);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, 15s);
  std::cout << fmt::format("[ figure ] exit {:.2f} s after SIGTERM\n", took.count());

  const std::size_t stop = result.err.find("dispatcher: shutting down...\n");
  ASSERT_NE(stop, std::string::npos);
  const std::string after = result.err.substr(stop);
  for (const char* work : {"dispatcher: assigned", "dispatcher: queued", "dispatcher: routed",
                           "dispatcher: updated queued", "queue drain: assigned"}) {
    EXPECT_EQ(after.find(work), std::string::npos) << work << " after the stop:\n" << after;
  }
  EXPECT_EQ(comments(), commentsBefore);
  EXPECT_TRUE(std::filesystem::exists(state_ / "state.json")) << "no last save";
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_NE(answer.get(), 200);
  }
}

// The Forgejo token (flag, FORGEJO_TOKEN, tea login for the URL's host)
// shows in the ack comment's Authorization, unless the slot has a token of
// its own (--slot-token, else OSTIK_SLOT_TOKENS); the Matrix bot token (flag,
// MATRIX_BOT_TOKEN, file under HOME) in the dispatch message of a Matrix
// request. The in-memory Forgejo listens on port 80 so that the host key of
// --forgejo-url http://127.0.0.1 carries no port and a tea login can match;
// each token source has a user of its own there, so the comment it accepts
// names the token that signed it.
TEST_F(DispatcherRun, TokenChains) {
  const std::string tea = "7ea07ea07ea07ea07ea07ea07ea07ea07ea07ea0";
  const std::string envSlot = "e5105e5105e5105e5105e5105e5105e5105e5105";
  // One Forgejo user per place a token can come from.
  const std::map<std::string, std::string> userOf = {
      {tea, "tea-login"},    {kEnvToken, "env-var"},    {kFlagToken, "flag"},
      {envSlot, "env-slot"}, {kSlotToken, "flag-slot"},
  };
  ostik::fakes::FakeForgejo forgejo;
  forgejo.addRepo("quillfen/ostik");
  forgejo.addIssue("quillfen/ostik", 5);
  for (const auto& [token, user] : userOf) {
    forgejo.addUser(user);
    forgejo.addToken(user, {"write:issue", "write:repository", "read:user"}, token);
  }
  std::mutex mu;
  std::vector<std::string> authorizations;
  HttpServer forgejo80("127.0.0.1", 80, [&](ServerRequest& request, ServerResponse& response) {
    // The comments' signatures; the start also asks who the slot tokens
    // belong to.
    if (request.method() == "POST") {
      std::lock_guard lock(mu);
      authorizations.push_back(request.header("Authorization"));
    }
    ostik::fakes::FakeReply reply = forgejo.handle(
        {request.method(), request.target(), request.headers(), request.readBody(1 << 20)});
    response.status = reply.status;
    response.headers = std::move(reply.headers);
    response.body = std::move(reply.body);
  });
  ASSERT_TRUE(forgejo80.listen().ok());
  std::thread serving([&] { (void)forgejo80.serve(); });

  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::map<std::string, std::optional<std::string>> env;
    std::string matrixFile;    // written under HOME when not empty
    std::string token;         // the one the ack comment must be signed with
    std::string matrixMember;  // "" when the message must carry none
  };
  const std::vector<Case> cases = {
      {"tea login and token file",
       {},
       {},
       "  file-token \n",
       tea,
       R"("matrix_bot_token":"file-token",)"},
      {"environment wins",
       {},
       {{"FORGEJO_TOKEN", kEnvToken}, {"MATRIX_BOT_TOKEN", " env-matrix "}},
       "file-token",
       kEnvToken,
       R"("matrix_bot_token":" env-matrix ",)"},
      {"flags win",
       {"--forgejo-token", kFlagToken, "--matrix-bot-token", "flag-matrix"},
       {{"FORGEJO_TOKEN", kEnvToken}, {"MATRIX_BOT_TOKEN", "env-matrix"}},
       "file-token",
       kFlagToken,
       R"("matrix_bot_token":"flag-matrix",)"},
      {"no matrix token anywhere", {"--forgejo-token", kFlagToken}, {}, "", kFlagToken, ""},
      {"slot tokens from the environment",
       {"--forgejo-token", kFlagToken},
       {{"OSTIK_SLOT_TOKENS", " ostik-slot-1=" + envSlot + "\n"}},
       "",
       envSlot,
       ""},
      {"slot token flags win over the environment",
       {"--forgejo-token", kFlagToken, "--slot-token", std::string("ostik-slot-1=") + kSlotToken},
       {{"OSTIK_SLOT_TOKENS", "ostik-slot-1=" + envSlot}},
       "",
       kSlotToken,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSlot slot("ostik-slot-1");
    TempDir home;
    home.write(".config/tea/config.yml",
               "logins:\n  - url: https://127.0.0.1:3000\n    token: " + tea + "\n");
    if (!c.matrixFile.empty()) home.write(".config/ostik/matrix-bot-token", c.matrixFile);
    RunOptions opts{.env = c.env};
    opts.env["HOME"] = home.str();
    std::vector<std::string> extra = {"--slot",        "ostik-slot-1=" + slot.server.url(),
                                      "--forgejo-url", "http://127.0.0.1",
                                      "--state-file",  ""};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    {
      std::lock_guard lock(mu);
      authorizations.clear();
    }
    auto d = start(extra, opts);
    EXPECT_EQ(
        post(
            "/wakeup",
            R"({"event":"matrix_message","repo":"quillfen/ostik","issue":5,"user":"@ana:quillfen",)"
            R"("comment":"deploy","matrix_room_id":"!ops:quillfen"})")
            .status,
        200);
    auto wakeups = slot.wakeups();
    ASSERT_EQ(wakeups.size(), 1u);
    if (c.matrixMember.empty()) {
      EXPECT_EQ(wakeups[0].body.find("matrix_bot_token"), std::string::npos) << wakeups[0].body;
    } else {
      EXPECT_NE(wakeups[0].body.find(c.matrixMember), std::string::npos) << wakeups[0].body;
    }
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(authorizations, (std::vector<std::string>{"token " + c.token}));
    }
    const auto comments = forgejo.comments("quillfen/ostik", 5);
    ASSERT_FALSE(comments.empty());
    EXPECT_EQ(comments.back().user, userOf.at(c.token));
    terminate(*d, SIGINT);
  }
  forgejo80.close();
  serving.join();
}

TEST_F(DispatcherRun, FailedWithdrawalStillEndsWithStatusZero) {
  FakeSlot slot("ostik-slot-1");
  relay_.on("DELETE", "/register", FakeAnswer{500, "cannot forget"});
  auto d = start({"--slot", "ostik-slot-1=" + slot.server.url(), "--forgejo-token", kToken});
  RunResult result = terminate(*d);
  EXPECT_NE(
      result.err.find("dispatcher: deregister failed: relay returned HTTP 500: cannot forget\n"),
      std::string::npos)
      << result.err;
  EXPECT_EQ(relay_.requestsTo("/register", "DELETE").size(), 1u);
}

TEST_F(DispatcherRun, RestartRestoresBusySlotsAndOffersTheQueueAtOnce) {
  FakeSlot busy("ostik-slot-1");
  FakeSlot free("ostik-slot-2");
  FakeSlot gone("ostik-slot-3");
  gone.reportName("ostik-slot-7");  // another listener now holds that port
  state_.write("state.json", R"({
  "slots": {
    "ostik-slot-1": {"status": "busy", "assigned_issue": 7, "assigned_repo": "quillfen/ostik",
                     "assigned_at": "2026-12-15T03:21:19.5+01:00"},
    "ostik-slot-2": {"status": "free", "assigned_at": "0001-01-01T00:00:00Z", "opened_pr": 12},
    "ostik-slot-3": {"status": "busy", "assigned_issue": 8, "assigned_repo": "quillfen/ostik",
                     "assigned_at": "2026-12-15T03:21:19Z"},
    "ostik-slot-9": {"status": "busy", "assigned_issue": 9}
  },
  "queue": [
    {"evt": {"event": "issue_comment", "repo": "quillfen/ostik", "issue": 60, "comment": "/claude first"}, "intent": "first"},
    {"evt": {"event": "issue_comment", "repo": "quillfen/ostik", "issue": 61}, "intent": "second"}
  ]
})");
  // Slot 3 fails its identity check and comes back free, so the start-up
  // drain may pick either free slot: only one entry is handed out.
  auto d = start({"--slot", "ostik-slot-1=" + busy.server.url(), "--slot",
                  "ostik-slot-2=" + free.server.url(), "--slot",
                  "ostik-slot-3=" + gone.server.url(), "--forgejo-token", kToken});
  ASSERT_TRUE(forgejoServer_.waitForRequests(1, 10s));
  const std::string err = d->err();
  EXPECT_NE(
      err.find("dispatcher: load: restored slot ostik-slot-1 busy (issue=7 repo=quillfen/ostik)\n"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("dispatcher: load: slot ostik-slot-3 was busy (issue=8) but healthz failed "
                     "(identity mismatch: "
                     "expected \"ostik-slot-3\", got \"ostik-slot-7\") — marking free\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("dispatcher: load: ignoring state for unknown slot \"ostik-slot-9\"\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("dispatcher: load: restored 2 queued items\n"), std::string::npos) << err;
  // The restore and the first drain come before the registration.
  EXPECT_LT(err.find("dispatcher: load: restored 2 queued items"),
            err.find("dispatcher: registered wildcard"));

  EXPECT_TRUE(busy.wakeups().empty());
  ASSERT_EQ(free.wakeups().size() + gone.wakeups().size(), 1u);
  Result<HttpResponse> queue = client_.get(local("/queue"));
  ASSERT_TRUE(queue.ok());
  EXPECT_EQ(
      queue->body,
      R"([{"evt":{"event":"issue_comment","repo":"quillfen/ostik","issue":61},"intent":"second"}])"
      "\n");
  Result<HttpResponse> slots = client_.get(local("/slots"));
  ASSERT_TRUE(slots.ok());
  EXPECT_NE(
      slots->body.find(R"("status":"busy","assigned_issue":7,"assigned_repo":"quillfen/ostik",)"
                       R"("assigned_at":"2026-12-15T03:21:19.5+01:00"})"),
      std::string::npos)
      << slots->body;
  EXPECT_NE(slots->body.find(R"("opened_pr":12)"), std::string::npos) << slots->body;
  EXPECT_EQ(slots->body.find("ostik-slot-9"), std::string::npos);

  // A follow-up on the restored issue goes to its slot without a check.
  EXPECT_EQ(
      post(
          "/wakeup",
          R"({"event":"issue_comment","repo":"quillfen/ostik","issue":7,"comment":"/claude also this"})")
          .status,
      200);
  ASSERT_EQ(busy.wakeups().size(), 1u);
  EXPECT_NE(busy.wakeups()[0].body.find(R"("intent":"also this","issue":7,)"), std::string::npos);
  terminate(*d);
  EXPECT_EQ(readFile(state_ / "state.json").find("ostik-slot-9"), std::string::npos);
}

// ---------------------------------------------------------------- supervision

// How many lines of a WAKEUP log hold every one of `parts`.
std::size_t linesWith(const std::filesystem::path& log, const std::vector<std::string>& parts) {
  std::ifstream in(log);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    bool all = line.starts_with("WAKEUP ");
    for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
    n += all;
  }
  return n;
}

// Polls `ready` every 50 ms for at most `limit`.
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

class Supervised : public DispatcherRun {
 protected:
  // A real listener for `slot` on `port`, writing its WAKEUP lines to
  // `log`; returns once it answers.
  std::unique_ptr<OstikProcess> listener(const std::string& slot, int port,
                                         const std::filesystem::path& log) {
    auto process = std::make_unique<OstikProcess>(std::vector<std::string>{
        "agent", "wakeup", "--slot", slot, "--port", std::to_string(port), "--all", "--relay",
        relay_.url(), "--dispatcher-url", local(""), "--log-file", log.string()});
    const std::string health = fmt::format("http://127.0.0.1:{}/healthz", port);
    EXPECT_TRUE(waitUntil(
        [&] {
          Result<HttpResponse> r = client_.get(health);
          return r && r->status == 200;
        },
        10s))
        << process->err();
    return process;
  }
  std::vector<std::string> commentsOn(int issue) {
    std::vector<std::string> out;
    for (const auto& r : forgejoServer_.requestsTo(
             fmt::format("/api/v1/repos/quillfen/ostik/issues/{}/comments", issue), "POST")) {
      out.push_back(r.body);
    }
    return out;
  }
  std::string slots() {
    Result<HttpResponse> r = client_.get(local("/slots"));
    return r ? r->body : "";
  }

  TempDir logs_;
};

constexpr const char* kLostComment =
    R"({"body":"ostik-slot-1 stopped answering; the request waits for the next free slot"})";

// A listener killed while busy sends no notice: after the lost time its
// request goes to the other slot, once, with one comment; the listener's
// return brings it the stop for that request and frees its slot.
TEST_F(Supervised, AKilledListenersRequestMovesOnceAndItsReturnStopsIt) {
  const int port1 = freePort();
  const int port2 = freePort();
  auto one = listener("ostik-slot-1", port1, logs_ / "one.log");
  auto two = listener("ostik-slot-2", port2, logs_ / "two.log");
  auto d = start({"--slot", fmt::format("ostik-slot-1=http://127.0.0.1:{}", port1), "--slot",
                  fmt::format("ostik-slot-2=http://127.0.0.1:{}", port2), "--forgejo-token", kToken,
                  "--check-every", "200ms", "--slot-lost-after", "2s"});
  EXPECT_EQ(post("/wakeup", R"({"event":"issue_comment","repo":"quillfen/ostik","issue":42,)"
                            R"("title":"Login","user":"mira","comment":"/claude fix the login"})")
                .status,
            200);
  const std::vector<std::string> dispatch42 = {R"("event":"dispatch")", R"("issue":42,)"};
  ASSERT_TRUE(waitUntil([&] { return linesWith(logs_ / "one.log", dispatch42) == 1; }, 5s));

  one->signal(SIGKILL);
  (void)one->wait(10s);
  const auto killedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return linesWith(logs_ / "two.log", dispatch42) == 1; }, 20s))
      << d->err();
  EXPECT_GE(std::chrono::steady_clock::now() - killedAt, 2s);
  // Many more rounds: nothing moves again.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(linesWith(logs_ / "two.log", dispatch42), 1u);
  EXPECT_EQ(
      commentsOn(42),
      (std::vector<std::string>{
          R"({"body":"Picked up by **ostik-slot-1** — I'll get started on: fix the login"})",
          kLostComment,
          R"({"body":"Picked up by **ostik-slot-2** — I'll get started on: fix the login"})"}));
  EXPECT_NE(slots().find(R"("assigned_issue":42,"assigned_repo":"quillfen/ostik",)"),
            std::string::npos);
  EXPECT_NE(slots().find(R"(,"lost":true})"), std::string::npos) << slots();
  EXPECT_TRUE(
      d->waitForErr("dispatcher: slot ostik-slot-1 lost: its listener failed every check "
                    "for ",
                    5s))
      << d->err();

  // The listener comes back on its port: it is told to stop the moved
  // request, and the slot is free again.
  auto back = listener("ostik-slot-1", port1, logs_ / "back.log");
  const std::vector<std::string> stop42 = {R"("event":"stop")", R"("issue":42,)"};
  ASSERT_TRUE(waitUntil([&] { return linesWith(logs_ / "back.log", stop42) == 1; }, 10s))
      << d->err();
  ASSERT_TRUE(waitUntil([&] { return slots().find("lost") == std::string::npos; }, 5s));
  EXPECT_NE(slots().find(R"("ostik-slot-1":{"Config":{"Name":"ostik-slot-1","URL":")" +
                         fmt::format("http://127.0.0.1:{}", port1) + R"("},"status":"free",)"),
            std::string::npos)
      << slots();
  EXPECT_EQ(linesWith(logs_ / "back.log", {R"("event":"dispatch")"}), 0u);
  EXPECT_EQ(commentsOn(42).size(), 3u);
  // The line follows the change that /slots showed.
  EXPECT_TRUE(
      d->waitForErr("dispatcher: lost slot ostik-slot-1 answers again: sent the stop for "
                    "issue=42 repo=quillfen/ostik, marked free\n",
                    5s))
      << d->err();
  terminate(*d);
}

// A listener that answers slowly, and one paused for longer than the lost
// time but answering within the check's time-out, are alive: nothing moves.
// Meanwhile the routes that take the slot table answer at once: the checks
// wait without it.
TEST_F(Supervised, SlowButAliveListenersAreNeverLost) {
  FakeSlot slow("ostik-slot-1");
  const int pausedPort = freePort();
  auto paused = listener("ostik-slot-2", pausedPort, logs_ / "paused.log");
  FakeSlot spare("ostik-slot-3");
  auto d = start({"--slot", "ostik-slot-1=" + slow.server.url(), "--slot",
                  fmt::format("ostik-slot-2=http://127.0.0.1:{}", pausedPort), "--slot",
                  "ostik-slot-3=" + spare.server.url(), "--forgejo-token", kToken, "--check-every",
                  "200ms", "--slot-lost-after", "1s"});
  for (int issue : {42, 43}) {
    EXPECT_EQ(post("/wakeup", fmt::format(R"({{"event":"issue_comment","repo":"quillfen/ostik",)"
                                          R"("issue":{},"comment":"/claude go"}})",
                                          issue))
                  .status,
              200);
  }
  ASSERT_EQ(slow.wakeups().size(), 1u);
  ASSERT_TRUE(
      waitUntil([&] { return linesWith(logs_ / "paused.log", {R"("issue":43,)"}) == 1; }, 5s));
  slow.server.on("GET", "/healthz",
                 FakeAnswer{.status = 200, .body = R"({"slot":"ostik-slot-1"})", .delay = 1500ms});
  paused->signal(SIGSTOP);

  std::chrono::steady_clock::duration slowest{0};
  for (int i = 0; i < 8; ++i) {
    if (i == 4) paused->signal(SIGCONT);  // paused for about 2 s
    std::this_thread::sleep_for(500ms);
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(post("/slot/free", R"({"slot":"ostik-slot-3"})").status, 200);
    EXPECT_FALSE(slots().empty());
    slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
  }
  EXPECT_LT(slowest, 1s) << "a route waited for a check";

  EXPECT_GE(slow.server.requestsTo("/healthz").size(), 3u);  // the checks went on meanwhile
  EXPECT_EQ(slots().find("lost"), std::string::npos) << slots();
  EXPECT_EQ(slow.wakeups().size(), 1u);
  EXPECT_EQ(linesWith(logs_ / "paused.log", {R"("issue":43,)"}), 1u);
  EXPECT_TRUE(spare.wakeups().empty());
  for (int issue : {42, 43}) EXPECT_EQ(commentsOn(issue).size(), 1u) << issue;
  EXPECT_EQ(d->err().find("lost"), std::string::npos) << d->err();
  terminate(*d);
}

// ---------------------------------------------------------------- service manager

// The service manager's end of NOTIFY_SOCKET: an abstract datagram socket.
class NotifySocket {
 public:
  NotifySocket() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    static int count = 0;
    name_ = fmt::format("@ostik-notify-{}-{}", ::getpid(), ++count);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name_.data() + 1, name_.size() - 1);
    const socklen_t length = offsetof(sockaddr_un, sun_path) + name_.size();
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  }

  const std::string& name() const { return name_; }

  // The next notice, or nullopt when none comes within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[512];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, n);
  }

 private:
  UniqueFd fd_;
  std::string name_;
};

TEST_F(DispatcherRun, TellsTheServiceManagerOnceRegisteredAndServingAndWhenStopping) {
  FakeSlot slot("ostik-slot-1");
  NotifySocket manager;
  // The relay takes its time over the registration, so a notice sent too
  // early would arrive before the registration is answered.
  constexpr auto kRelayDelay = 500ms;
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> registrationAnswered;
  relay_.on("POST", "/register", [&](const ostik::testing::RecordedRequest&) {
    std::lock_guard lock(mu);
    registrationAnswered = std::chrono::steady_clock::now() + kRelayDelay;
    return FakeAnswer{.status = 201, .body = "registered", .delay = kRelayDelay};
  });

  OstikProcess d(args({"--slot", "ostik-slot-1=" + slot.server.url(), "--forgejo-token", kToken}),
                 {.env = {{"NOTIFY_SOCKET", manager.name()}}});
  std::optional<std::string> ready = manager.next(15s);
  const auto readyAt = std::chrono::steady_clock::now();
  ASSERT_EQ(ready, "READY=1") << d.err();
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(registrationAnswered.has_value());
    EXPECT_GE(readyAt, *registrationAnswered);
  }
  // Serving already: the first request is answered, without a retry.
  Result<HttpResponse> health = client_.get(local("/healthz"));
  ASSERT_TRUE(health.ok()) << health.error().message();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(manager.next(0ms), std::nullopt);  // nothing else meanwhile

  d.signal(SIGTERM);
  EXPECT_EQ(manager.next(15s), "STOPPING=1") << d.err();
  RunResult result = d.wait(45s);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(manager.next(0ms), std::nullopt);

  // A relay that refuses: no readiness is ever announced.
  relay_.on("POST", "/register", FakeAnswer{500, "relay is down"});
  RunResult refused = ostik::testing::runOstik(
      args({"--slot", "ostik-slot-1=" + slot.server.url(), "--forgejo-token", kToken}),
      {.env = {{"NOTIFY_SOCKET", manager.name()}}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(manager.next(0ms), std::nullopt);
}

// ---------------------------------------------------------------- broadcast

TEST_F(DispatcherRun, BroadcastPrintsTheDispatchersAnswer) {
  FakeSlot one("ostik-slot-1");
  FakeSlot two("ostik-slot-2");
  auto d = start({"--slot", "ostik-slot-1=" + one.server.url(), "--slot",
                  "ostik-slot-2=" + two.server.url(), "--forgejo-token", kToken});

  RunResult sent =
      ostik::testing::runOstik({"dispatcher", "broadcast", "--dispatcher-port",
                                std::to_string(port_), "--event", "restart", "--message", "hi"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "{\"failed\":0,\"sent\":2}\n");
  for (FakeSlot* slot : {&one, &two}) {
    ASSERT_EQ(slot->wakeups().size(), 1u);
    EXPECT_EQ(slot->wakeups()[0].body, R"({"event":"restart","message":"hi"})");
  }

  // Defaults: event "broadcast", an empty message; one slot down.
  two.server.stop();
  RunResult partly = ostik::testing::runOstik(
      {"dispatcher", "broadcast", "--dispatcher-port", std::to_string(port_)});
  EXPECT_EQ(partly.status, 0) << partly.err;
  EXPECT_EQ(partly.out, "{\"failed\":1,\"sent\":1}\n");
  EXPECT_EQ(one.wakeups().back().body, R"({"event":"broadcast","message":""})");
  terminate(*d);
}

TEST(DispatcherBroadcast, FailuresNameTheDispatcher) {
  FakeHttpServer refusing;
  refusing.on("POST", "/broadcast", FakeAnswer{400, "invalid JSON\n"});
  RunResult refused = ostik::testing::runOstik(
      {"dispatcher", "broadcast", "--dispatcher-port", std::to_string(refusing.port())});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(lastLine(refused.err), "dispatcher returned HTTP 400: invalid JSON");
  auto requests = refusing.requestsTo("/broadcast", "POST");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"event":"broadcast","message":""})");

  const int closed = refusing.port();
  refusing.stop();
  RunResult down = ostik::testing::runOstik(
      {"dispatcher", "broadcast", "--dispatcher-port", std::to_string(closed)});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(
      lastLine(down.err).rfind(
          fmt::format("posting to dispatcher: Post \"http://127.0.0.1:{}/broadcast\": ", closed),
          0),
      0u)
      << down.err;
}

}  // namespace
}  // namespace ostik::dispatcher
