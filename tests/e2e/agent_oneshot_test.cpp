// The one-shot agent commands against a fake relay and a fake dispatcher:
// the exact requests they send and the exact lines they print.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "support/run_ostik.h"
#include "support/temp_dir.h"

namespace ostik {
namespace {

using testing::FakeHttpServer;
using testing::runOstik;
using testing::RunResult;
using testing::TempDir;

// The error text as the entry point prints it last, alone on its line.
std::string lastErrorLine(const std::string& err) {
  std::string trimmed = err;
  // Removes one line feed only. A message that itself ends in a line feed would therefore come
  // back as an empty string.
  if (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  // Without a line feed rfind returns npos, and npos + 1 wraps to 0, so the whole text is
  // returned. For "a\nb\n" the result is "b".
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

// No --repo is given, so this also pins the repository used when the flag is left out. The issue
// must be sent as a JSON number, and no "branch" member may appear. Bodies are compared as text,
// which makes the member order part of the expectation.
TEST(AgentRegister, SendsTheRegistrationAndPrintsOneLine) {
  FakeHttpServer relay;
  RunResult r = runOstik({"agent", "register", "--relay", relay.url(), "--issue", "7", "--url",
                          "http://10.0.0.5:19999/wakeup"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "registered: relay=" + relay.url() +
                       " repo=quillfen/ostik url=http://10.0.0.5:19999/wakeup\n");
  EXPECT_EQ(r.err, "");
  // A fatal assertion, because reading requests()[0] from an empty list would be undefined.
  ASSERT_EQ(relay.requests().size(), 1u);
  const auto sent = relay.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/register");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.body,
            R"({"repo":"quillfen/ostik","issue":7,"url":"http://10.0.0.5:19999/wakeup"})");
}

// Uses --branch where the register test uses --issue: the body then holds "branch" and no "issue"
// member. An explicit --repo replaces the default in both the body and the printed line.
TEST(AgentDeregister, SendsADeleteWithTheSameMembers) {
  FakeHttpServer relay;
  RunResult r = runOstik({"agent", "deregister", "--relay", relay.url(), "--branch", "main",
                          "--url", "U", "--repo", "o/r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deregistered: relay=" + relay.url() + " repo=o/r url=U\n");
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0].method, "DELETE");
  EXPECT_EQ(relay.requests()[0].body, R"({"repo":"o/r","branch":"main","url":"U"})");
}

// The first three cases must fail on their arguments without any request; the last two reach the
// relay and must report its answer, prefixed with the operation that failed.
TEST(AgentRegister, RefusalsBeforeAndFromTheRelay) {
  FakeHttpServer relay;
  // The "*" covers both methods, so the POST of register and the DELETE of deregister get the same
  // 500.
  relay.on("*", "/register", {500, "relay is down"});
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool contactsRelay;
  };
  // The first case shows that --all does not stand in for --issue or --branch.
  const std::vector<Case> cases = {
      {{"register", "--all", "--url", "U"}, "one of --issue or --branch is required", false},
      {{"register", "--issue", "7"}, "--url is required for register", false},
      {{"deregister", "--branch", "b"}, "--url is required for deregister", false},
      {{"register", "--issue", "7", "--url", "U"},
       "registering: relay returned HTTP 500: relay is down",
       true},
      {{"deregister", "--issue", "7", "--url", "U"},
       "deregistering: relay returned HTTP 500: relay is down",
       true},
  };
  for (const Case& c : cases) {
    // One relay serves the whole table, so the log is emptied to make requestCount() speak for
    // this run alone.
    relay.clearRequests();
    std::vector<std::string> args = {"agent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Added to the early failures too: with a reachable relay on the command line, a count of 0
    // shows that the argument check came first.
    args.insert(args.end(), {"--relay", relay.url()});
    RunResult r = runOstik(args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    // The error appears twice on the error stream: at the very start after "Error: ", and again
    // alone on the last line. rfind with position 0 can match only at the beginning, so this is a
    // starts-with test.
    EXPECT_EQ(r.err.rfind("Error: " + c.error + "\n", 0), 0u) << r.err;
    EXPECT_EQ(lastErrorLine(r.err), c.error);
    EXPECT_EQ(relay.requestCount(), c.contactsRelay ? 1u : 0u) << c.error;
  }
}

// The working directory lies two levels below ostik-slot-3, so the slot's name has to be found in
// a parent directory. The stray argument "extra" must be tolerated, whereas opened-pr counts its
// arguments strictly.
TEST(AgentDone, FreesTheSlotOfTheWorktree) {
  FakeHttpServer dispatcher;
  TempDir dir;
  const auto sub = dir.mkdir("ostik-slot-3/src/pkg");

  // An empty --slot counts as not given.
  RunResult r =
      runOstik({"agent", "done", "--slot", "", "--dispatcher-url", dispatcher.url(), "extra"},
               {.cwd = sub.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "slot ostik-slot-3 marked free\n");
  ASSERT_EQ(dispatcher.requests().size(), 1u);
  EXPECT_EQ(dispatcher.requests()[0].path, "/slot/free");
  EXPECT_EQ(dispatcher.requests()[0].body, R"({"slot":"ostik-slot-3"})");

  // An explicit --slot wins over the directory, and its name need not have the ostik-slot-N form.
  r = runOstik({"agent", "done", "--slot", "helper", "--dispatcher-url", dispatcher.url()},
               {.cwd = sub.string()});
  EXPECT_EQ(r.out, "slot helper marked free\n");
  EXPECT_EQ(dispatcher.requests().back().body, R"({"slot":"helper"})");
}

TEST(AgentDone, Failures) {
  FakeHttpServer dispatcher;
  dispatcher.on("POST", "/slot/free", {404, "unknown slot\n"});
  TempDir dir;

  RunResult outside =
      runOstik({"agent", "done", "--dispatcher-url", dispatcher.url()}, {.cwd = dir.str()});
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(lastErrorLine(outside.err),
            "--slot not set and could not auto-detect from path: not inside a ostik-slot-N "
            "worktree (current path: " +
                dir.str() + ")");
  // With no slot to name, the command must stop before sending anything.
  EXPECT_EQ(dispatcher.requestCount(), 0u);

  RunResult refused =
      runOstik({"agent", "done", "--slot", "ostik-slot-9", "--dispatcher-url", dispatcher.url()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // The refusal's body keeps its own line feed.
  EXPECT_NE(refused.err.find("\nnotifying dispatcher: HTTP 404: unknown slot\n\n"),
            std::string::npos)
      << refused.err;
}

// The slot's own token, as `openssl dgst -sha256 -hmac s3cret` computes it
// for "ostik-slot-1".
constexpr const char* kSlotOneToken =
    "a1d60169d84dc75c3584771e9e8c585ea695d304d1c89a4212224bd19959fbe9";

// The token depends on both the secret and the slot's name, so each success expects the one fixed
// value above, and each failure expects empty output.
TEST(AgentToken, PrintsTheSlotsTokenFromTheSecret) {
  TempDir dir;
  // The spaces and the line feed around the secret must be trimmed: the expected token is that of
  // plain "s3cret", and any extra byte would change the HMAC entirely.
  const std::string secretFile = dir.write("secret", "  s3cret\n").string();
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string out;
    std::string error;
  };
  // In the second case the file and the variable hold different secrets, so getting the token of
  // "s3cret" proves that the file takes precedence.
  const std::vector<Case> cases = {
      {{"--slot", "ostik-slot-1"},
       {{"OSTIK_API_TOKEN", "s3cret"}},
       0,
       std::string(kSlotOneToken) + "\n",
       ""},
      {{"--slot", "ostik-slot-1", "--api-token-file", secretFile},
       {{"OSTIK_API_TOKEN", "other"}},
       0,
       std::string(kSlotOneToken) + "\n",
       ""},
      {{}, {{"OSTIK_API_TOKEN", "s3cret"}}, 1, "", "--slot is required"},
      {{"--slot", "ostik-slot-1"},
       {},
       1,
       "",
       "no API secret: set --api-token-file or OSTIK_API_TOKEN"},
      // A slot's own token is no secret to derive from.
      {{"--slot", "ostik-slot-1"},
       {{"OSTIK_SLOT_API_TOKEN", "s3cret"}},
       1,
       "",
       "no API secret: set --api-token-file or OSTIK_API_TOKEN"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"agent", "token"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = runOstik(args, {.env = c.env});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Successful cases leave the error empty, and their error stream is not checked.
    if (!c.error.empty()) {
      EXPECT_EQ(lastErrorLine(r.err), c.error);
    }
  }
}

// Four runs share one dispatcher and their requests are examined together at the end. The slot's
// token comes from the environment, then from a file, then is derived from the secret, and lastly
// goes with opened-pr instead of done.
TEST(AgentDone, CarriesTheSlotsOwnTokenNeverTheSecret) {
  FakeHttpServer dispatcher;
  TempDir dir;
  // Written with a trailing line feed, which must not reach the Authorization header.
  const std::string tokenFile = dir.write("token", std::string(kSlotOneToken) + "\n").string();
  const std::vector<std::string> done = {
      "agent", "done", "--slot", "ostik-slot-1", "--dispatcher-url", dispatcher.url()};

  RunResult r = runOstik(done, {.env = {{"OSTIK_SLOT_API_TOKEN", kSlotOneToken}}});
  EXPECT_EQ(r.status, 0) << r.err;
  // Extended as a copy, because the plain command line is used again for the run after this one.
  std::vector<std::string> fromFile = done;
  fromFile.insert(fromFile.end(), {"--slot-token-file", tokenFile});
  r = runOstik(fromFile);
  EXPECT_EQ(r.status, 0) << r.err;
  // A slot still set up with the secret derives its own token and sends that,
  // never the secret; it is told to hold only its own.
  r = runOstik(done, {.env = {{"OSTIK_API_TOKEN", "s3cret"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("a slot should hold only its own: set OSTIK_SLOT_API_TOKEN to what `ostik "
                       "agent token --slot NAME` prints"),
            std::string::npos)
      << r.err;
  r = runOstik(
      {"agent", "opened-pr", "4", "--slot", "ostik-slot-1", "--dispatcher-url", dispatcher.url()},
      {.env = {{"OSTIK_SLOT_API_TOKEN", kSlotOneToken}}});
  EXPECT_EQ(r.status, 0) << r.err;

  const auto sent = dispatcher.requests();
  // Later checks index by the order of the runs, so a missing request must end the test here.
  // sent[2] belongs to the run that held only the secret; finding the derived token there shows
  // that the secret itself was not sent.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kSlotOneToken);
  EXPECT_EQ(sent[1].header("Authorization"), std::string("Bearer ") + kSlotOneToken);
  EXPECT_EQ(sent[2].header("Authorization"), std::string("Bearer ") + kSlotOneToken);
  EXPECT_EQ(sent[3].path, "/slot/opened-pr");
  EXPECT_EQ(sent[3].header("Authorization"), std::string("Bearer ") + kSlotOneToken);
}

// The prefix of the argument selects the base and text after the digits is ignored: "180abc" gives
// 180, "0x10" is hexadecimal 16 and "010" is octal 8. Both the printed line and the request must
// carry the converted number, not the argument as typed.
TEST(AgentOpenedPR, RecordsTheNumberWithTheSlot) {
  FakeHttpServer dispatcher;
  TempDir dir;
  const auto slot = dir.mkdir("ostik-slot-1");
  for (const auto& [arg, number] : std::vector<std::pair<std::string, std::string>>{
           {"180", "180"}, {"180abc", "180"}, {"0x10", "16"}, {"010", "8"}}) {
    // Needed for the count of exactly one request below, since the dispatcher outlives each pass.
    dispatcher.clearRequests();
    RunResult r = runOstik({"agent", "opened-pr", arg, "--dispatcher-url", dispatcher.url()},
                           {.cwd = slot.string()});
    EXPECT_EQ(r.status, 0) << arg << r.err;
    EXPECT_EQ(r.out, "slot ostik-slot-1 recorded opened PR #" + number + "\n");
    ASSERT_EQ(dispatcher.requests().size(), 1u);
    EXPECT_EQ(dispatcher.requests()[0].path, "/slot/opened-pr");
    EXPECT_EQ(dispatcher.requests()[0].header("Content-Type"), "application/json");
    // The number is spliced in without quotes, so "pr" has to be a JSON number, and it has to
    // precede "slot".
    EXPECT_EQ(dispatcher.requests()[0].body, R"({"pr":)" + number + R"(,"slot":"ostik-slot-1"})");
  }
}

TEST(AgentOpenedPR, Failures) {
  FakeHttpServer dispatcher;
  // This answer matters to the last case alone, the only one whose slot, argument count and number
  // are all acceptable.
  dispatcher.on("POST", "/slot/opened-pr", {404, "unknown slot"});
  TempDir dir;
  const auto slot = dir.mkdir("ostik-slot-1");
  const std::string url = dispatcher.url();

  struct Case {
    std::vector<std::string> args;
    // Varies by case because no --slot is passed: the slot is found from this directory, or not at
    // all.
    std::string cwd;
    std::string error;
  };
  // "09" fails for the same reason that "010" means 8: the leading zero selects octal, 9 is no
  // octal digit, and what remains is 0, which is not positive.
  const std::vector<Case> cases = {
      {{"abc"}, slot.string(), "pr must be a positive integer, got \"abc\""},
      {{"0"}, slot.string(), "pr must be a positive integer, got \"0\""},
      {{"-3"}, slot.string(), "pr must be a positive integer, got \"-3\""},
      {{"09"}, slot.string(), "pr must be a positive integer, got \"09\""},
      // The slot comes first, before the argument is looked at.
      {{"abc"},
       dir.str(),
       "--slot not set and could not auto-detect from path: not inside a ostik-slot-N worktree "
       "(current path: " +
           dir.str() + ")"},
      {{}, slot.string(), "accepts 1 arg(s), received 0"},
      {{"1", "2"}, slot.string(), "accepts 1 arg(s), received 2"},
      // Not wrapped, unlike `done`.
      {{"12"}, slot.string(), "HTTP 404: unknown slot"},
  };
  // Requests are not cleared between cases, so the count after the loop covers the whole table.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"agent", "opened-pr"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--dispatcher-url", url});
    RunResult r = runOstik(args, {.cwd = c.cwd});
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    EXPECT_EQ(r.err.rfind("Error: " + c.error + "\n", 0), 0u) << r.err;
    EXPECT_EQ(lastErrorLine(r.err), c.error);
  }
  // Only the last case reached the dispatcher.
  EXPECT_EQ(dispatcher.requestCount(), 1u);
}

}  // namespace
}  // namespace ostik
