// `codesearch` and `matrix-send` against the in-memory fakes of Sourcebot and
// a Matrix homeserver, which keep the real servers' rules.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "fakes/fake_matrix.h"
#include "fakes/fake_sourcebot.h"
#include "support/fake_http_server.h"
#include "support/run_ostik.h"
#include "support/serve_fake.h"
#include "support/temp_dir.h"
#include "support/tls_fake_server.h"

namespace ostik::testing {
namespace {

// Exercises the parts of both commands that depend on how a server behaves across requests: exact
// repository filters, cut-off searches, paging, other server versions and alias lookup. One
// fixture serves a Sourcebot over TLS, the other a Matrix homeserver at the URL passed as
// --homeserver. Each fills its fake in SetUp and gives the tests one helper that runs the command,
// after which a test checks the output, the fake's stored state or the server's request log.
class SourcebotFakeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    served_ = serveFake(server_, sourcebot_);
    sourcebot_.addKey("sbk_key");
    sourcebot_.addRepo("git.quillfen.dev/quillfen/ostik");
    sourcebot_.addRepo("git.quillfen.dev/quillfen/ostik-mirror");
    sourcebot_.addFile("git.quillfen.dev/quillfen/ostik", "src/a.cpp", "int x; // TODO one\n");
    sourcebot_.addFile("git.quillfen.dev/quillfen/ostik-mirror", "src/a.cpp",
                       "int x; // TODO mirrored\n");
  }

  RunResult run(std::vector<std::string> args) {
    // Puts --host straight after the command name, so {"codesearch", "repos"} becomes codesearch
    // --host H repos. The list is taken by value because it is changed here, and it must hold at
    // least one element for begin() + 1 to be valid.
    args.insert(args.begin() + 1, {"--host", server_.host()});
    RunOptions opts;
    opts.env["SSL_CERT_FILE"] = TlsFakeServer::caFile();
    opts.env["HOME"] = home_.str();
    opts.env["SOURCEBOT_TOKEN"] = "sbk_key";
    return runOstik(args, opts);
  }

  fakes::FakeSourcebot sourcebot_;  // outlives the server that answers with it
  TlsFakeServer server_;
  ServedFake served_{nullptr};
  TempDir home_;
};

TEST_F(SourcebotFakeE2E, RepoNarrowsTheSearchToExactlyThatRepository) {
  RunResult r = run({"codesearch", "search", "TODO", "--repo", "git.quillfen.dev/quillfen/ostik"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "# 1 match(es) across 1 file(s)\n\n"
            "## src/a.cpp  [git.quillfen.dev/quillfen/ostik]\n"
            "   https://sourcebot.test/git.quillfen.dev/quillfen/ostik/-/blob/HEAD/src/a.cpp\n"
            "   L1: int x; // TODO one\n\n");

  // Two --repo flags widen the search to either repository, not to their overlap, which would be
  // empty.
  RunResult both =
      run({"codesearch", "search", "TODO", "--repo", "git.quillfen.dev/quillfen/ostik-mirror",
           "--repo", "git.quillfen.dev/quillfen/ostik"});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_TRUE(both.out.starts_with("# 2 match(es) across 2 file(s)\n")) << both.out;
}

TEST_F(SourcebotFakeE2E, AnySearchSendsMatchesAndSaysWhenItWasCutShort) {
  for (int i = 0; i < 3; ++i) {
    sourcebot_.addFile("git.quillfen.dev/quillfen/ostik", fmt::format("src/more{}.cpp", i),
                       "// TODO more\n");
  }
  RunResult r = run({"codesearch", "search", "TODO", "--matches", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(
      "Search cut short at 2 match(es); some matches are not shown (raise --matches).\n"))
      << r.out;

  // "mirrored" stands on a single line in the fake, so the result is complete and the notice must
  // be absent.
  RunResult whole = run({"codesearch", "search", "mirrored"});
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.out.find("cut short"), std::string::npos) << whole.out;

  RunResult zero = run({"codesearch", "search", "TODO", "--matches", "0"});
  EXPECT_EQ(zero.status, 1);
  EXPECT_TRUE(zero.err.starts_with("Error: --matches must be at least 1\n")) << zero.err;
}

TEST_F(SourcebotFakeE2E, ReposFollowsThePages) {
  // With the two repositories from SetUp this makes 250. At 100 per page that is 100, 100 and 50,
  // hence the three requests checked below. Stopping after the first page would lose most of the
  // list.
  for (int i = 0; i < 248; ++i) sourcebot_.addRepo(fmt::format("h/o/repo-{:03}", i));
  RunResult r = run({"codesearch", "repos"});
  EXPECT_EQ(r.status, 0) << r.err;
  int lines = 0;
  // Each repository takes one line, so counting newlines counts repositories.
  for (char c : r.out) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, 250);
  EXPECT_NE(r.out.find("h/o/repo-247"), std::string::npos);
  EXPECT_EQ(server_.requestsTo("/api/repos").size(), 3u);
}

TEST_F(SourcebotFakeE2E, OlderServersWork) {
  // v4.5: no paging, X-Org-Domain required; v4.12: the key header only.
  for (const char* version : {"v4.12.0", "v4.7.0"}) {
    fakes::FakeSourcebot old(version);
    old.addKey("sbk_key");
    old.addRepo("h/o/r");
    old.addFile("h/o/r", "f.txt", "needle\n");
    // From here the same server answers from the older fake instead of the fixture's. The handle
    // is declared after `old` and so is destroyed before it at the end of each pass, which keeps
    // the fake alive for as long as it is served.
    ServedFake servedOld = serveFake(server_, old);
    RunResult r = run({"codesearch", "search", "needle", "--repo", "h/o/r"});
    EXPECT_EQ(r.status, 0) << version << r.err;
    EXPECT_NE(r.out.find("## f.txt  [h/o/r]"), std::string::npos) << version << r.out;
    RunResult repos = run({"codesearch", "repos"});
    EXPECT_EQ(repos.status, 0) << version << repos.err;
  }
}

// The bot's token, its user and its membership of the room are set up together, so a send in these
// tests can fail only over the room name. The room can be reached by its ID or by the alias
// #ops:quillfen.dev.
class MatrixFakeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    served_ = serveFake(server_, matrix_);
    matrix_.addUser("syt-bot", "@bot:quillfen.dev");
    matrix_.addRoom("!room:quillfen.dev", {"#ops:quillfen.dev"}, {"@bot:quillfen.dev"});
  }

  RunResult send(const std::string& room) {
    RunOptions opts;
    opts.env["MATRIX_BOT_TOKEN"] = "syt-bot";
    return runOstik({"matrix-send", room, "--homeserver", server_.url(), "--body", "hi"}, opts);
  }

  fakes::FakeMatrix matrix_;  // outlives the server that answers with it
  FakeHttpServer server_;
  ServedFake served_{nullptr};
};

TEST_F(MatrixFakeE2E, AnAliasIsResolvedBeforeTheSend) {
  RunResult r = send("#ops:quillfen.dev");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "$event1\n");
  // The event is looked up under the room ID although the command was given the alias, which shows
  // that the alias was turned into the ID before sending.
  auto events = matrix_.events("!room:quillfen.dev");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].content, R"({"body":"hi","msgtype":"m.text"})");

  RunResult byId = send("!room:quillfen.dev");
  EXPECT_EQ(byId.status, 0) << byId.err;
  // Sending by ID lands in the same room, so its count goes from one to two.
  EXPECT_EQ(matrix_.events("!room:quillfen.dev").size(), 2u);
}

TEST_F(MatrixFakeE2E, AnUnknownAliasIsAClearError) {
  RunResult r = send("#nowhere:quillfen.dev");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: room alias #nowhere:quillfen.dev not found on " +
                                server_.url() + "\n"))
      << r.err;
  // The # must travel as %23, since a bare # would start a URL fragment and cut the alias off the
  // path. Exactly one lookup is expected, so the command does not retry.
  EXPECT_TRUE(
      server_.requestsTo("/_matrix/client/v3/directory/room/%23nowhere:quillfen.dev").size() == 1);
}

}  // namespace
}  // namespace ostik::testing
