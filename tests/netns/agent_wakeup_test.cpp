// `ostik agent wakeup` as a process: start-up rules and messages, the log
// file, the endpoints over the wire, and what SIGTERM does. Runs in the
// private network namespace, whose LAN address is 198.18.0.10; requests go
// to 127.0.0.1 only. Each test uses slot numbers of its own, because the
// default log files live in the shared /tmp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "support/fake_http_server.h"
#include "support/raw_connection.h"
#include "support/read_file.h"
#include "support/run_ostik.h"
#include "support/temp_dir.h"

namespace ostik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeHttpServer;
using testing::OstikProcess;
using testing::RawConnection;
using testing::readFile;
using testing::RunResult;
using testing::TempDir;

// Default port of a numbered slot, as the agent is expected to derive it: slot 4101 listens on
// 4101 + 19998 = 24099 and slot 4102 on 24100. Slot 1 would land on 19999, which is also the port
// expected outside any slot.
constexpr int slotPort(int n) { return n + 19998; }

// Permission bits only, without the file type. A file that cannot be examined gives 0, so a
// missing log fails a comparison with 0600 instead of passing unnoticed.
unsigned fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A default log file under /tmp, removed before and after the test.
class TmpLog {
 public:
  // A log left by an earlier run has to go first, because the agent appends and the tests compare
  // the whole content. Removing a file that does not exist is no error here.
  explicit TmpLog(const std::string& slot) : path_("/tmp/wakeup-" + slot + ".log") {
    std::filesystem::remove(path_);
  }
  // Runs also when a fatal assertion leaves the test early, so /tmp is cleaned on failure too.
  ~TmpLog() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }
  std::string read() const { return readFile(path_); }

 private:
  std::string path_;
};

// Sends one request to the agent on loopback with a client of its own. A transport failure is not
// reported here: the caller gets a default response, and notices through the status or body it
// compares. waitServing relies on this, since its first attempts may find no listener.
HttpResponse call(const std::string& method, int port, const std::string& path,
                  std::string body = "") {
  HttpRequest request{
      method, "http://127.0.0.1:" + std::to_string(port) + path, {}, std::move(body)};
  Result<HttpResponse> r = HttpClient(5s).send(request);
  return r ? *r : HttpResponse{};
}

// Waits until the listener answers on `port` (the ready line comes before
// the socket opens).
bool waitServing(int port) {
  // At most 100 attempts with 50 ms between them, so about 5 s of sleeping plus the time the
  // requests take. Tests assert on the result, because everything after it needs a listener.
  for (int i = 0; i < 100; ++i) {
    if (call("GET", port, "/healthz").status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The working directory is a real input here: without --slot the agent takes its slot name from
// it. The subcommand words go in front, so callers pass flags only.
std::unique_ptr<OstikProcess> startWakeup(std::vector<std::string> args, const std::string& cwd) {
  args.insert(args.begin(), {"agent", "wakeup"});
  return std::make_unique<OstikProcess>(args, testing::RunOptions{.cwd = cwd});
}

// The last line of the error output, where a failed start puts its reason. One final newline is
// dropped first, so "a\nb\n" gives "b". With a single line rfind finds nothing, and npos + 1 wraps
// to 0, which keeps the whole text.
std::string lastErrorLine(const std::string& err) {
  std::string trimmed = err;
  if (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

// Passes no slot, port, log file or URL. The process starts in src below the slot directory, so
// the name has to be found in a parent directory, and port 24099, the log path and the registered
// URL all follow from it.
TEST(AgentWakeup, InsideASlotEverythingComesFromTheWorktree) {
  FakeHttpServer relay, dispatcher;
  TempDir dir;
  const auto cwd = dir.mkdir("ostik-slot-4101/src");
  const int port = slotPort(4101);
  TmpLog log("ostik-slot-4101");

  auto p = startWakeup({"--all", "--relay", relay.url(), "--dispatcher-url", dispatcher.url()},
                       cwd.string());
  ASSERT_TRUE(waitServing(port)) << p->err();

  // Compared as text, so the order of the keys counts. The same string is expected again in the
  // DELETE at shutdown, where the relay needs it to tell which registration is withdrawn.
  const std::string registration = R"({"repo":"quillfen/ostik","url":"http://198.18.0.10:)" +
                                   std::to_string(port) + R"(/wakeup"})";
  // Fatal, because the next lines index into the list. Exactly one request also shows that the
  // agent registered once, before anything was posted to it.
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0].method, "POST");
  EXPECT_EQ(relay.requests()[0].path, "/register");
  EXPECT_EQ(relay.requests()[0].body, registration);

  HttpResponse health = call("GET", port, "/healthz");
  EXPECT_EQ(health.body, "{\"slot\":\"ostik-slot-4101\",\"status\":\"ok\"}\n");

  // The angle brackets would show any escaping on the way: the log line must hold the body exactly
  // as it was sent.
  const std::string dispatch = R"({"event":"dispatch","intent":"fix <it>","issue":42})";
  EXPECT_EQ(call("POST", port, "/wakeup", dispatch).status, 200);
  EXPECT_EQ(log.read(), "WAKEUP " + dispatch + "\n");
  EXPECT_EQ(fileMode(log.path()), 0600u);  // dispatch messages carry tokens
  // With a log file in use, WAKEUP lines must not appear on standard output as well.
  EXPECT_EQ(p->out(), "");

  p->signal(SIGTERM);
  RunResult r = p->wait(15s);
  EXPECT_EQ(r.status, 0);
  // The complete error output is compared, which fixes the order of events: log opened, relay
  // registered, listener announced, and after the signal the relay is left before the dispatcher
  // hears that the slot is free.
  EXPECT_EQ(r.err, "logging to " + log.path() + "\n" + "registered: relay=" + relay.url() +
                       " repo=quillfen/ostik url=http://198.18.0.10:" + std::to_string(port) +
                       "/wakeup\n" + "wakeup listener ready on :" + std::to_string(port) + "\n" +
                       "shutting down...\n"
                       "deregistered\n"
                       "notified dispatcher: slot=ostik-slot-4101 free\n");
  ASSERT_EQ(relay.requests().size(), 2u);
  EXPECT_EQ(relay.requests()[1].method, "DELETE");
  EXPECT_EQ(relay.requests()[1].body, registration);
  ASSERT_EQ(dispatcher.requests().size(), 1u);
  EXPECT_EQ(dispatcher.requests()[0].path, "/slot/free");
  EXPECT_EQ(dispatcher.requests()[0].body, R"({"slot":"ostik-slot-4101"})");
}

TEST(AgentWakeup, ExplicitFlagsWinOverTheWorktree) {
  TempDir dir;
  const std::string slotDir = dir.mkdir("ostik-slot-4102").string();
  const std::string outside = dir.mkdir("elsewhere").string();
  // The process id keeps this slot name, and so its log under /tmp, apart from those of other
  // runs.
  const std::string custom = "ostik-test-custom-" + std::to_string(::getpid());
  TmpLog log4102("ostik-slot-4102");
  TmpLog logCustom(custom);

  // One start of the agent and what it must lead to. An empty health body also marks the case
  // without a slot name, for which no notice to the dispatcher is expected.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string cwd;
    int port;                  // where it listens
    std::string health;        // /healthz body
    std::string logPath;       // "" when WAKEUP lines go to standard output
    std::string registration;  // what the relay receives
  };
  // The second case starts inside slot 4102 yet must show nothing of it, and its --issue narrows
  // the registration although --all is given too. The third keeps the slot's port 24100 but turns
  // its default log off. The last has no slot, so it falls back to port 19999 and standard output,
  // and its --url reaches the relay unchanged.
  const std::vector<Case> cases = {
      {"explicit port, slot from the directory",
       {"--all", "--port", "31001"},
       slotDir,
       31001,
       "{\"slot\":\"ostik-slot-4102\",\"status\":\"ok\"}\n",
       log4102.path(),
       R"({"repo":"quillfen/ostik","url":"http://198.18.0.10:31001/wakeup"})"},
      {"slot and port explicit, directory not consulted",
       {"--issue", "144", "--all", "--slot", custom, "--port", "31002"},
       slotDir,
       31002,
       "{\"slot\":\"" + custom + "\",\"status\":\"ok\"}\n",
       logCustom.path(),
       R"({"repo":"quillfen/ostik","issue":144,"url":"http://198.18.0.10:31002/wakeup"})"},
      {"explicit empty log file",
       {"--branch", "feat/x", "--log-file", ""},
       slotDir,
       slotPort(4102),
       "{\"slot\":\"ostik-slot-4102\",\"status\":\"ok\"}\n",
       "",
       R"({"repo":"quillfen/ostik","branch":"feat/x","url":"http://198.18.0.10:)" +
           std::to_string(slotPort(4102)) + R"(/wakeup"})"},
      {"outside any slot",
       {"--all", "--url", "http://example.invalid/hook"},
       outside,
       19999,
       "",
       "",
       R"({"repo":"quillfen/ostik","url":"http://example.invalid/hook"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New servers for each case, so the request counts below start from zero.
    FakeHttpServer relay, dispatcher;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--relay", relay.url(), "--dispatcher-url", dispatcher.url()});
    auto p = startWakeup(args, c.cwd);
    ASSERT_TRUE(waitServing(c.port)) << p->err();
    EXPECT_EQ(call("GET", c.port, "/healthz").body, c.health);
    ASSERT_EQ(relay.requests().size(), 1u);
    EXPECT_EQ(relay.requests()[0].body, c.registration);

    const std::string body = R"({"event":"broadcast","message":"hi"})";
    call("POST", c.port, "/wakeup", body);
    p->signal(SIGTERM);
    RunResult r = p->wait(15s);
    EXPECT_EQ(r.status, 0) << r.err;
    // Without a log file the line goes to standard output and no "logging to" message appears;
    // with one it is the reverse. Both are read after the exit, when the output is complete.
    if (c.logPath.empty()) {
      EXPECT_EQ(r.out, "WAKEUP " + body + "\n");
      EXPECT_EQ(r.err.find("logging to"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("logging to " + c.logPath + "\n"), std::string::npos) << r.err;
      EXPECT_EQ(readFile(c.logPath), "WAKEUP " + body + "\n");
      std::filesystem::remove(c.logPath);
    }
    // Without a slot name there is nobody to free.
    EXPECT_EQ(dispatcher.requestCount(), c.health.empty() ? 0u : 1u) << r.err;
  }
}

// The filter " stop , ,dispatch " must come out as "dispatch,stop": names trimmed, the blank entry
// dropped, the rest sorted. It decides which notifications become WAKEUP lines, not which ones are
// accepted.
TEST(AgentWakeup, EventFilterLineAndAnExistingLogFileAppendedAsItIs) {
  FakeHttpServer relay;
  TempDir dir;
  const std::string logPath = dir.write("agent.log", "earlier line\n").string();
  ::chmod(logPath.c_str(), 0644);

  auto p =
      startWakeup({"--all", "--slot", "s", "--port", "31003", "--log-file", logPath, "--events",
                   " stop , ,dispatch ", "--relay", relay.url(), "--dispatcher-url", ""},
                  dir.str());
  ASSERT_TRUE(waitServing(31003)) << p->err();
  // One event outside the filter, one body that is not JSON, and one event the filter lets
  // through. Only the third may reach the log.
  call("POST", 31003, "/wakeup", R"({"event":"issue_comment","comment":"/claude hi"})");
  call("POST", 31003, "/wakeup", "not json");
  call("POST", 31003, "/wakeup", R"({"event":"stop","issue":3,"repo":"o/r"})");
  // All three are listed in order of arrival, whatever the filter says. The body that is not JSON
  // appears as a quoted string, which keeps the whole answer a valid array.
  HttpResponse pending = call("GET", 31003, "/pending");
  EXPECT_EQ(
      pending.body,
      R"([{"event":"issue_comment","comment":"/claude hi"},"not json",{"event":"stop","issue":3,"repo":"o/r"}])"
      "\n");

  // SIGINT here where the other tests send SIGTERM: both must lead to the same orderly shutdown
  // with status 0.
  p->signal(SIGINT);
  RunResult r = p->wait(15s);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("registered: relay=" + relay.url() +
                       " repo=quillfen/ostik url=http://198.18.0.10:31003/wakeup\n"
                       "event filter: dispatch,stop\n"
                       "wakeup listener ready on :31003\n"),
            std::string::npos)
      << r.err;
  // An empty --dispatcher-url: no notice and no warning.
  EXPECT_EQ(r.err.substr(r.err.find("shutting down")), "shutting down...\nderegistered\n");
  // The earlier line survives, so the file was opened for appending and not truncated.
  EXPECT_EQ(readFile(logPath),
            "earlier line\nWAKEUP {\"event\":\"stop\",\"issue\":3,\"repo\":\"o/r\"}\n");
  // Dispatch messages carry tokens: an existing log of ours is made ours
  // alone before anything is written to it.
  EXPECT_EQ(fileMode(logPath), 0600u);
}

// Each case ends with status 1 and a reason on the last line. The number of relay requests tells
// how far the start got: 0 when it stopped before registering, 1 when it failed at or after that.
TEST(AgentWakeup, StartUpFailures) {
  FakeHttpServer relay;
  relay.on("POST", "/register", {500, "relay down"});
  FakeHttpServer acceptingRelay;
  TempDir dir;
  const std::string logPath = (dir / "w.log").string();

  // relayUrl chooses between the relay that answers 500 and the one that accepts; relayRequests is
  // the sum over both, so a request to the wrong one would count too.
  struct Case {
    std::vector<std::string> args;
    std::string relayUrl;
    std::string error;
    std::size_t relayRequests;
  };
  // A log someone else planted: a link to a file of theirs, or their own
  // file, would take the tokens of every dispatch message.
  const std::string target = dir.write("target.log", "").string();
  const std::string linkPath = (dir / "link.log").string();
  // Made with an empty target, so that a single byte written through the link would show at the
  // end.
  ASSERT_EQ(::symlink(target.c_str(), linkPath.c_str()), 0);
  const std::string foreignPath = dir.write("foreign.log", "").string();
  // Giving a file away needs root, which agrees with the "uid 0" in the expected message. Mode
  // 0666 makes the file writable for anyone, so the refusal must come from the ownership and not
  // from a failed open.
  ASSERT_EQ(::chown(foreignPath.c_str(), 4242, 4242), 0);
  ::chmod(foreignPath.c_str(), 0666);

  // The order of the checks shows in the counts: scope and log file are checked before the relay
  // is contacted. Port 70000 is above 65535 but is only noticed when listening starts, after one
  // successful registration.
  const std::vector<Case> cases = {
      {{"--slot", "s"}, acceptingRelay.url(), "one of --issue, --branch, or --all is required", 0},
      {{"--all", "--log-file", linkPath},
       acceptingRelay.url(),
       "opening log file " + linkPath + ": refusing " + linkPath + ": it is a symbolic link",
       0},
      {{"--all", "--log-file", foreignPath},
       acceptingRelay.url(),
       "opening log file " + foreignPath + ": refusing " + foreignPath +
           ": owned by uid 4242, not by this user (uid 0)",
       0},
      {{"--all", "--log-file", "/nonexistent/dir/w.log"},
       acceptingRelay.url(),
       "opening log file /nonexistent/dir/w.log: open /nonexistent/dir/w.log: no such file or "
       "directory",
       0},
      {{"--issue", "5", "--log-file", logPath},
       relay.url(),
       "registering with relay: relay returned HTTP 500: relay down",
       1},
      {{"--all", "--port", "70000", "--url", "http://h/wakeup"},
       acceptingRelay.url(),
       "listen tcp: address 70000: invalid port",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The servers are shared by all cases, so their records are emptied before each one.
    relay.clearRequests();
    acceptingRelay.clearRequests();
    std::vector<std::string> args = {"agent", "wakeup"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--relay", c.relayUrl, "--dispatcher-url", ""});
    // The time limit matters because a start that wrongly succeeds would go on serving and never
    // return by itself.
    RunResult r = testing::runOstik(args, {.cwd = dir.str(), .timeout = 20s});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lastErrorLine(r.err), c.error) << r.err;
    EXPECT_EQ(relay.requestCount() + acceptingRelay.requestCount(), c.relayRequests);
  }
  // Refusing must leave the files as they were: nothing written through the link or to the foreign
  // file, and its mode still 0666, unlike a log of our own, which is tightened to 0600.
  EXPECT_EQ(readFile(target), "");
  EXPECT_EQ(readFile(foreignPath), "");
  EXPECT_EQ(fileMode(foreignPath), 0666u);
}

// unshare runs the agent in the new network namespace, so the status and error output below are
// the agent's own. No --url is given, so it has to look for an address to register.
TEST(AgentWakeup, NoLanAddressAndNoURL) {
  FakeHttpServer relay;
  TempDir dir;
  // A namespace of its own with nothing but a loopback that is down.
  RunResult r = testing::runOstik({"--net", OSTIK_BINARY, "agent", "wakeup", "--all", "--slot", "s",
                                   "--log-file", "", "--relay", relay.url()},
                                  {.cwd = dir.str(), .binary = "/usr/bin/unshare"});
  EXPECT_EQ(r.status, 1);
  // The exact text matters, since a failure to reach the relay from in there would also end with
  // status 1.
  EXPECT_EQ(lastErrorLine(r.err), "auto-detecting LAN IP: no non-loopback IPv4 address found");
  EXPECT_EQ(relay.requestCount(), 0u);
}

TEST(AgentWakeup, PortInUseFailsAfterTheReadyLineAndKeepsTheRegistration) {
  FakeHttpServer relay;
  TempDir dir;
  const std::vector<std::string> args = {"--all",     "--slot",           "s", "--port",
                                         "31004",     "--log-file",       "",  "--relay",
                                         relay.url(), "--dispatcher-url", ""};
  // This process keeps the port for the whole test, so the second start with the same arguments
  // cannot bind it.
  auto first = startWakeup(args, dir.str());
  ASSERT_TRUE(waitServing(31004)) << first->err();

  std::vector<std::string> second = {"agent", "wakeup"};
  second.insert(second.end(), args.begin(), args.end());
  RunResult r = testing::runOstik(second, {.cwd = dir.str()});
  EXPECT_EQ(r.status, 1);
  // The error must follow the ready line directly: the line is printed before the bind is tried,
  // so it is no proof that the agent is serving.
  EXPECT_NE(r.err.find("wakeup listener ready on :31004\nError: "), std::string::npos) << r.err;
  EXPECT_EQ(lastErrorLine(r.err), "listen tcp 0.0.0.0:31004: bind: address already in use");
  // Two registrations, no withdrawal.
  EXPECT_EQ(relay.requestsTo("/register", "POST").size(), 2u);
  // The first agent is still running at this point, so a DELETE counted here could only come from
  // the second one.
  EXPECT_EQ(relay.requestsTo("/register", "DELETE").size(), 0u);
}

TEST(AgentWakeup, ShutdownWarnsButExitsZeroWhenPeersFail) {
  TempDir dir;
  FakeHttpServer relay;
  // Only DELETE is overridden. Registration still gets the default answer, otherwise the agent
  // would not start at all.
  relay.on("DELETE", "/register", {500, "nope"});
  FakeHttpServer dispatcher;
  // The address is taken while the server runs; once stopped, nothing listens there and the notice
  // cannot be delivered.
  const std::string deadDispatcher = dispatcher.url();
  dispatcher.stop();

  auto p = startWakeup({"--all", "--slot", "ostik-slot-7", "--port", "31005", "--log-file", "",
                        "--relay", relay.url(), "--dispatcher-url", deadDispatcher},
                       dir.str());
  ASSERT_TRUE(waitServing(31005)) << p->err();
  p->signal(SIGTERM);
  RunResult r = p->wait(15s);
  EXPECT_EQ(r.status, 0);
  // Drops the start-up lines. If the text were missing, find would return npos and substr would
  // throw, which fails the test.
  const std::string tail = r.err.substr(r.err.find("shutting down"));
  const std::string expected =
      "shutting down...\n"
      "warning: deregister failed: relay returned HTTP 500: nope\n"
      "warning: dispatcher notify failed: Post \"" +
      deadDispatcher + "/slot/free\": ";
  // Compares the beginning only, because the rest is the connection error in the system's words.
  EXPECT_EQ(tail.substr(0, expected.size()), expected) << r.err;
}

TEST(AgentWakeup, ShutdownReachableRelayUnreachableDispatcher) {
  TempDir dir;
  FakeHttpServer relay;
  FakeHttpServer dispatcher;
  const std::string deadDispatcher = dispatcher.url();
  dispatcher.stop();
  auto p = startWakeup({"--all", "--slot", "ostik-slot-8", "--port", "31006", "--log-file", "",
                        "--relay", relay.url(), "--dispatcher-url", deadDispatcher},
                       dir.str());
  ASSERT_TRUE(waitServing(31006)) << p->err();
  p->signal(SIGTERM);
  RunResult r = p->wait(15s);
  EXPECT_EQ(r.status, 0);
  const std::string tail = r.err.substr(r.err.find("shutting down"));
  // A match at position 0 means the output starts with this text. The relay's success is reported
  // by itself, and the dispatcher's failure after it does not change the exit status.
  EXPECT_EQ(tail.rfind("shutting down...\nderegistered\nwarning: dispatcher notify failed: ", 0),
            0u)
      << r.err;
}

TEST(AgentWakeup, RequestInProgressAtTheSignalMayFinish) {
  TempDir dir;
  FakeHttpServer relay, dispatcher;
  auto p = startWakeup({"--all", "--slot", "s", "--port", "31007", "--log-file", "", "--relay",
                        relay.url(), "--dispatcher-url", dispatcher.url()},
                       dir.str());
  ASSERT_TRUE(waitServing(31007)) << p->err();

  const std::string body = R"({"event":"dispatch","issue":1})";
  RawConnection client(31007);
  ASSERT_TRUE(client.connected());
  // Announces the full length but sends only the first 10 bytes, {"event":", so the request is
  // open when the signal comes.
  client.send("POST /wakeup HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body.substr(0, 10));
  // Gives the listener time to accept the connection and read the first part. Without the pause
  // the signal could come first, and no request would be in progress.
  std::this_thread::sleep_for(200ms);
  p->signal(SIGTERM);
  // The notice is the last message of the shutdown, so seeing it before the rest is sent proves
  // that the agent still waits for the open request after leaving the relay and dispatcher.
  ASSERT_TRUE(p->waitForErr("notified dispatcher")) << p->err();

  client.send(body.substr(10));
  EXPECT_EQ(client.read(5s).head.rfind("HTTP/1.1 200", 0), 0u);
  RunResult r = p->wait(10s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "WAKEUP " + body + "\n");
}

TEST(AgentWakeup, AStalledRequestHoldsTheExitAtMostFiveSeconds) {
  TempDir dir;
  FakeHttpServer relay;
  auto p = startWakeup({"--all", "--slot", "s", "--port", "31008", "--log-file", "", "--relay",
                        relay.url(), "--dispatcher-url", ""},
                       dir.str());
  ASSERT_TRUE(waitServing(31008)) << p->err();
  RawConnection client(31008);
  ASSERT_TRUE(client.connected());
  // Promises 100 bytes and sends 7, so the listener waits for 93 that never come.
  client.send("POST /wakeup HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\npartial");
  std::this_thread::sleep_for(200ms);

  const auto signalled = Clock::now();
  p->signal(SIGTERM);
  // Waits well beyond the 8 s allowed below, so that a slow exit is measured and not just cut off.
  RunResult r = p->wait(20s);
  const auto took = Clock::now() - signalled;
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.timedOut);
  // Five seconds of grace plus 3 s for the rest of the shutdown. No lower bound is checked.
  EXPECT_LT(took, 8s);
  EXPECT_EQ(r.out, "");  // the cut request never became a notification
}

// The log on a device that is always full, as on a full file system: the
// sender hears that the notification was not delivered.
TEST(AgentWakeup, ALineThatCannotBeWrittenIsAnsweredAsNotDelivered) {
  TempDir dir;
  FakeHttpServer relay;
  const std::string logPath = (dir / "full.log").string();
  // Making a device node needs privileges, so the test is skipped where that fails. The node
  // belongs to this user and has mode 0600, so the start-up checks on the log accept it, and only
  // the write fails.
  if (::mknod(logPath.c_str(), S_IFCHR | 0600, ::makedev(1, 7)) != 0) {
    GTEST_SKIP() << "cannot make a device node here";
  }
  auto p = startWakeup({"--all", "--slot", "s", "--port", "31009", "--log-file", logPath, "--relay",
                        relay.url(), "--dispatcher-url", ""},
                       dir.str());
  ASSERT_TRUE(waitServing(31009)) << p->err();

  HttpResponse lost = call("POST", 31009, "/wakeup", R"({"event":"dispatch","issue":9})");
  EXPECT_EQ(lost.status, 500);
  EXPECT_EQ(lost.body, "failed to write WAKEUP line: no space left on device\n");
  // A notification answered with 500 must not be kept as pending either, or a sender that tries
  // again would have it listed twice.
  EXPECT_EQ(call("GET", 31009, "/pending").body, "[]\n");

  p->signal(SIGTERM);
  RunResult r = p->wait(15s);
  // A lost line does not spoil the exit status; it is reported on the error output as well as to
  // the sender.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("failed to write WAKEUP line: no space left on device\n"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace ostik
