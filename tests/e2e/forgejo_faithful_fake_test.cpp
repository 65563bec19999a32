// The Forgejo commands against the in-memory Forgejo, which keeps the real
// server's rules for logins, scopes, token creation and the Actions API of
// each release.
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>

#include "fakes/fake_cluster.h"
#include "fakes/fake_forgejo.h"
#include "support/run_ostik.h"
#include "support/serve_fake.h"
#include "support/temp_dir.h"
#include "support/tls_fake_server.h"

namespace ostik::testing {
namespace {

// Runs ostik against an in-memory Forgejo of a chosen release and checks what the command prints
// as well as what the fake then holds. A test first calls use(), which replaces the Forgejo behind
// the TLS server and stores a new admin token, then seeds users, runs, files or tasks through the
// returned reference. ostik() adds the host and the default environment to the test's arguments
// and runs the command. The order matters: without use() there is no Forgejo behind the server and
// adminToken_ is empty, and a later use() leaves earlier references dangling.
class ForgejoFakeE2E : public ::testing::Test {
 protected:
  // A new Forgejo of this release, in place of the one served so far.
  fakes::FakeForgejo& use(const std::string& version = "15.0.3+gitea-1.22.0") {
    // Lets go of the old Forgejo before emplace() destroys it; the other way round, the server
    // would for a moment answer from a destroyed object.
    served_ = ServedFake(nullptr);
    fakes::FakeForgejo& forgejo = forgejo_.emplace(version);
    served_ = serveFake(server_, forgejo);
    forgejo.addUser("root", {.password = "root-password", .admin = true});
    adminToken_ = forgejo.addToken("root", {"all"});
    forgejo.addRepo("quillfen/ostik");
    return forgejo;
  }

  RunResult ostik(std::vector<std::string> args, RunOptions opts = {}) {
    args.push_back("--host");
    args.push_back(server_.host());
    // try_emplace() leaves alone what the test has already set. A key set to std::nullopt counts
    // as present too, so a test that takes FORGEJO_TOKEN away does not get the admin token back
    // here.
    opts.env.try_emplace("SSL_CERT_FILE", TlsFakeServer::caFile());
    opts.env.try_emplace("FORGEJO_TOKEN", adminToken_);
    opts.env.try_emplace("HOME", home_.str());
    return runOstik(args, opts);
  }

  std::optional<fakes::FakeForgejo> forgejo_;  // outlives the server that answers with it
  TlsFakeServer server_;
  ServedFake served_{nullptr};
  TempDir home_;
  std::string adminToken_;
};

TEST_F(ForgejoFakeE2E, ProvisionCreatesScopedTokensWithTheAdminsPasswordLogin) {
  fakes::FakeForgejo& forgejo = use("15.0.3+gitea-1.22.0");
  // Only slot 2 has its user beforehand, so one run meets both cases: a bot to create and a bot to
  // reuse. ostik is not told this password, so the token has to come through the admin's login.
  forgejo.addUser("ostik-slot-2-bot", {.password = "unknown-to-us"});
  RunOptions opts;
  opts.env["FORGEJO_ADMIN_PASSWORD"] = "root-password";
  // The same slot twice in one second: the second token needs its own name.
  RunResult r = ostik({"forgejo", "provision", "--slot", "ostik-slot-1", "--slot", "ostik-slot-2",
                       "--slot", "ostik-slot-1", "--admin-user", "root", "--format", "shell"},
                      opts);
  ASSERT_EQ(r.status, 0) << r.err;

  auto created = forgejo.createdUsers();
  // Slot 1 is named twice but its user is made once: the second pass has to find the user the
  // first one created.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].username, "ostik-slot-1-bot");
  EXPECT_FALSE(created[0].mustChangePassword);  // else its tokens would be refused

  auto tokens = forgejo.tokens("ostik-slot-1-bot");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_NE(tokens[0].name, tokens[1].name);
  for (const auto& token : tokens) {
    EXPECT_TRUE(token.name.starts_with("dispatcher-")) << token.name;
    // Compares whole sets, so the order of the scopes does not matter but one too many fails just
    // like one missing.
    EXPECT_EQ(token.scopes,
              (std::set<std::string>{"read:user", "write:issue", "write:repository"}));
    EXPECT_NE(r.out.find("--slot-token ostik-slot-1=" + token.sha1 + "\n"), std::string::npos);
  }
  ASSERT_EQ(forgejo.tokens("ostik-slot-2-bot").size(), 1u);

  // The password came from the environment, never from a flag.
  for (const auto& req : server_.requests()) {
    EXPECT_EQ(req.body.find("root-password"), std::string::npos);
  }
}

TEST_F(ForgejoFakeE2E, ProvisionTakesThePasswordFromAFileAndTheScopesFromTheFlag) {
  fakes::FakeForgejo& forgejo = use("12.0.4+gitea-1.22.0");
  // The file ends in a newline that is not part of the password; the login works only if ostik
  // drops it.
  home_.write("admin-password", "root-password\n");
  RunOptions opts;
  opts.env["FORGEJO_TOKEN"] = std::nullopt;  // no admin token: Basic for every call
  opts.env["FORGEJO_ADMIN_USER"] = "root";
  // The scopes flag has blanks round its comma: " write:issue , read:repository" must come out as
  // the two bare names expected below.
  RunResult r = ostik(
      {"forgejo", "provision", "--slot", "s", "--admin-password-file",
       (home_ / "admin-password").string(), "--token-scopes", " write:issue , read:repository"},
      opts);
  ASSERT_EQ(r.status, 0) << r.err;
  auto tokens = forgejo.tokens("s-bot");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].scopes, (std::set<std::string>{"read:repository", "write:issue"}));
}

TEST_F(ForgejoFakeE2E, ProvisionWithoutTheAdminsLoginSaysWhatItNeeds) {
  // The first run sends nothing, but use() is still needed: it supplies the admin token, so that
  // only the login is missing, and it serves the second run.
  use();
  RunResult r = ostik({"forgejo", "provision", "--slot", "s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(
      "Error: creating tokens needs the Forgejo admin's login: set --admin-user (or "
      "FORGEJO_ADMIN_USER) and FORGEJO_ADMIN_PASSWORD (or --admin-password-file)\n"))
      << r.err;
  EXPECT_EQ(server_.requestCount(), 0u);

  RunOptions wrong;
  wrong.env["FORGEJO_ADMIN_PASSWORD"] = "not-it";
  RunResult refused = ostik({"forgejo", "provision", "--slot", "s", "--admin-user", "root"}, wrong);
  EXPECT_EQ(refused.status, 1);
  // The wrong password shows only at the token step, because looking up and creating s-bot go with
  // the admin token, which is valid.
  EXPECT_NE(refused.err.find("generating token for \"s-bot\": generate token for \"s-bot\": HTTP "
                             "401: "),
            std::string::npos)
      << refused.err;
}

TEST_F(ForgejoFakeE2E, BranchRunsNeedARefFilterThatWorks) {
  struct Case {
    const char* version;
    std::string wantError;  // empty: the run is listed
  };
  const Case cases[] = {
      {"15.0.3+gitea-1.22.0", ""},
      {"14.0.2+gitea-1.22.0",
       "Error: fetching runs: listing a branch's runs needs Forgejo v15 or later; this server "
       "runs 14.0.2+gitea-1.22.0\n"},
      {"11.0.6+gitea-1.22.0",
       "Error: fetching runs: listing a branch's runs needs Forgejo v15 or later; this server "
       "runs 11.0.6+gitea-1.22.0\n"},
  };
  for (const Case& c : cases) {
    fakes::FakeForgejo& forgejo = use(c.version);
    // Two runs on different branches: if the filter were ignored, the second title would turn up
    // in the output. The wanted branch has a slash in its name, so "feat/x" must be matched whole
    // against "refs/heads/feat/x".
    forgejo.addRun("quillfen/ostik", {.ref = "refs/heads/feat/x", .title = "wanted"});
    forgejo.addRun("quillfen/ostik", {.ref = "refs/heads/other", .title = "another branch"});
    RunResult r = ostik({"ci", "logs", "--branch", "feat/x"});
    if (c.wantError.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("wanted"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("another branch"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 1) << c.version;
      EXPECT_TRUE(r.err.starts_with(c.wantError)) << r.err;
    }
  }
}

TEST_F(ForgejoFakeE2E, BranchRunsAreTheLatestTwentyWhateverTheServerHolds) {
  fakes::FakeForgejo& forgejo = use();
  // The runs are numbered from 1 to 30. With a limit of 20 the list goes from 30 down to 11, so 10
  // is the first number that must be absent.
  for (int i = 0; i < 30; ++i) forgejo.addRun("quillfen/ostik", {.title = "run"});
  RunResult r = ostik({"ci", "logs"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The newline before and the blank after tie the number to the start of a line, so the same
  // digits inside another column do not match.
  EXPECT_NE(r.out.find("\n30 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\n10 "), std::string::npos) << r.out;  // beyond the limit of 20
}

TEST_F(ForgejoFakeE2E, WorkflowListFollowsTheServersDiscovery) {
  fakes::FakeForgejo& forgejo = use();
  forgejo.addFile("quillfen/ostik", ".gitea/workflows/ci.yml");
  forgejo.addFile("quillfen/ostik", ".gitea/workflows/README.md");
  forgejo.addFile("quillfen/ostik", ".gitea/workflows/nightly/build.yaml");
  forgejo.addFile("quillfen/ostik", ".github/workflows/ignored.yml");  // .gitea comes first
  RunResult r = ostik({"ci", "workflow", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // PATH starts after 41 characters in each row: 4 + 37 for "FILE", 6 + 35 for "ci.yml", 10 + 31
  // for "build.yaml". The first column holds the bare file name even for a workflow in a
  // subdirectory, and README.md is left out.
  EXPECT_EQ(r.out, std::string("FILE") + std::string(37, ' ') + "PATH\n" + std::string(80, '-') +
                       "\n" + "ci.yml" + std::string(35, ' ') + ".gitea/workflows/ci.yml\n" +
                       "build.yaml" + std::string(31, ' ') +
                       ".gitea/workflows/nightly/build.yaml\n");

  // An existing .forgejo/workflows wins even without a workflow in it.
  forgejo.addFile("quillfen/ostik", ".forgejo/workflows/notes.txt");
  RunResult empty = ostik({"ci", "workflow", "list"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "no workflows found\n");
}

TEST_F(ForgejoFakeE2E, ARunningTasksLogIsNotAFileYet) {
  fakes::FakeForgejo& forgejo = use();
  const int64_t run = forgejo.addRun("quillfen/ostik", {.status = "running"});
  forgejo.addTask("quillfen/ostik", {.id = 1326, .runIndex = run, .status = "running"});
  // The pod has no such file yet: cat in the pod says so.
  fakes::FakeCluster cluster;
  const fakes::ForgejoPod pod;
  cluster.addForgejo(pod);
  // The fake refuses to store a log for a running task, so the pod really has no file when ostik
  // looks for it below.
  EXPECT_THROW(cluster.putTaskLog(pod, forgejo, "quillfen/ostik", 1326, "not yet"),
               std::invalid_argument);
  RunOptions opts;
  // Replaces PATH for the child, so the kubectl it starts is looked up in the fake cluster's path.
  opts.env["PATH"] = cluster.path();
  RunResult r = ostik({"ci", "logs", "--task", "1326", "--logs"}, opts);
  EXPECT_EQ(r.status, 1);
  // The directory "2e" in the expected path is the task's number modulo 256 in hex: 1326 = 5 * 256
  // + 46, and 46 is 2e.
  EXPECT_TRUE(r.err.starts_with(
      "Error: kubectl exec cat /data/gitea/actions_log/quillfen/ostik/2e/1326.log.zst: task 1326 "
      "is running; Forgejo writes a task's log file only when the task has ended\n"))
      << r.err;
  // The explanation has to replace the message of cat, not stand beside it.
  EXPECT_EQ(r.err.find("No such file"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace ostik::testing
