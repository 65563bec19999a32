// `ostik codesearch` against the in-memory Sourcebot over TLS, trusted
// through SSL_CERT_FILE. An answer no server state gives (a body that is no
// search result) is a rule of the test's own over the fake.
#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_sourcebot.h"
#include "support/run_ostik.h"
#include "support/serve_fake.h"
#include "support/temp_dir.h"
#include "support/tls_fake_server.h"

namespace ostik::testing {
namespace {

// Checks both ends of each `codesearch` run: what the command prints and exits with, and which
// requests reached the server. SetUp registers a key and connects the fake to the server; a test
// then adds files or repositories, calls run(), and reads the result next to the server's request
// log. The fake must be filled before run(), since the command queries it during that call. Tests
// that index into the request log assert its size first, so a run that sent nothing fails cleanly
// instead of reading past the end.
class CodesearchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    sourcebot_.addKey("sb-token");
    served_ = serveFake(server_, sourcebot_);
  }

  // The default token is the key SetUp registers, so a plain call is authorised. Passing
  // std::nullopt leaves SOURCEBOT_TOKEN out of the options, which makes the command look for its
  // token file under HOME, here the test's own directory.
  RunResult run(const std::vector<std::string>& args,
                std::optional<std::string> token = "sb-token") {
    RunOptions opts;
    opts.env["SSL_CERT_FILE"] = TlsFakeServer::caFile();
    opts.env["HOME"] = home_.str();
    if (token) opts.env["SOURCEBOT_TOKEN"] = *token;
    return runOstik(args, opts);
  }

  fakes::FakeSourcebot sourcebot_;  // outlives the server that answers with it
  TlsFakeServer server_;
  ServedFake served_{nullptr};
  TempDir home_;
};

TEST_F(CodesearchE2E, SearchPrintsTheReport) {
  const std::string mirror = "git.quillfen.dev/quillfen/ostik-mirror";
  sourcebot_.addFile(mirror, "src/services/matrix.cpp",
                     "#include \"services/matrix.h\"\n\nStatus matrixSendMessage(\n"
                     "    const std::string& homeserver) {\n"
                     "  // matrixSendMessage puts one event\n}\n");
  sourcebot_.addFile(mirror, "notes.txt", "see matrixSendMessage\n");
  sourcebot_.addFile("a,b", "x.txt", "matrixSendMessage here\n");
  // Names a looser filter would take in: a prefix, or a list split at its comma.
  sourcebot_.addFile(mirror + "2", "src/services/matrix.cpp", "matrixSendMessage\n");
  // If "a,b" were split at its comma, the filter would name repositories a and b, and these two
  // files would show up in the report.
  sourcebot_.addFile("a", "a.txt", "matrixSendMessage\n");
  sourcebot_.addFile("b", "b.txt", "matrixSendMessage\n");

  RunResult r =
      run({"codesearch", "--host", server_.host(), "search", "matrixSendMessage", "--repo",
           "git.quillfen.dev/quillfen/ostik-mirror", "--repo", "a,b", "--matches", "20"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The whole output is compared, so the order of the files, the blank line after each block and
  // the kept indentation of L5 are all fixed here. Changing the report format means changing this
  // text.
  EXPECT_EQ(r.out,
            "# 4 match(es) across 3 file(s)\n"
            "\n"
            "## src/services/matrix.cpp  [git.quillfen.dev/quillfen/ostik-mirror]\n"
            "   https://sourcebot.test/git.quillfen.dev/quillfen/ostik-mirror/-/blob/HEAD/"
            "src/services/matrix.cpp\n"
            "   L3: Status matrixSendMessage(\n"
            "   L5:   // matrixSendMessage puts one event\n"
            "\n"
            "## notes.txt  [git.quillfen.dev/quillfen/ostik-mirror]\n"
            "   https://sourcebot.test/git.quillfen.dev/quillfen/ostik-mirror/-/blob/HEAD/"
            "notes.txt\n"
            "   L1: see matrixSendMessage\n"
            "\n"
            "## x.txt  [a,b]\n"
            "   https://sourcebot.test/a,b/-/blob/HEAD/x.txt\n"
            "   L1: matrixSendMessage here\n"
            "\n");

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/search");
  EXPECT_EQ(requests[0].header("X-Sourcebot-Api-Key"), "sb-token");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The repositories are exact repo: filters in the query.
  EXPECT_EQ(
      requests[0].body,
      R"x({"query":"(matrixSendMessage) (repo:^git\\.quillfen\\.dev/quillfen/ostik-mirror$ or )x"
      R"x(repo:^a\\x2Cb$)","matches":20})x");
}

TEST_F(CodesearchE2E, SearchDefaultsToFiveMatchesAndHostAfterTheCommand) {
  sourcebot_.addFile("h/o/r", "main.go", "func helper() {}\n");
  RunResult r = run({"codesearch", "search", "func main", "--host", server_.host()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Finding nothing counts as success: status 0 and a plain sentence. The file has "func helper",
  // so the two-word query matches no line.
  EXPECT_EQ(r.out, "No results.\n");
  ASSERT_EQ(server_.requestCount(), 1u);
  // Without --repo the query goes out as typed, with no parentheses around it, and the limit is 5.
  EXPECT_EQ(server_.requests()[0].body, R"({"query":"func main","matches":5})");
}

TEST_F(CodesearchE2E, ReposListsNamesAndUrlsWithTheFileToken) {
  sourcebot_.addKey("file-token");
  sourcebot_.addRepo(std::string(60, 'x'));
  sourcebot_.addRepo("git.quillfen.dev/quillfen/ostik");
  // The blank line and the spaces around the token must be stripped, as the header check at the
  // end expects exactly "file-token".
  home_.write(".config/ostik/sourcebot-token", "\n  file-token \n");

  RunResult r = run({"codesearch", "repos", "--host", server_.host()}, std::nullopt);
  EXPECT_EQ(r.status, 0) << r.err;
  // Names are padded to 50 columns, followed by two spaces: the first name has 31 characters and
  // gets 19 spaces. The name of 60 characters overruns the column and is printed whole. It also
  // comes second although it was added first.
  EXPECT_EQ(r.out, "git.quillfen.dev/quillfen/ostik" + std::string(19, ' ') +
                       "  https://sourcebot.test/git.quillfen.dev/quillfen/ostik\n" +
                       std::string(60, 'x') + "  https://sourcebot.test/" + std::string(60, 'x') +
                       "\n");
  ASSERT_EQ(server_.requestCount(), 1u);  // no Link header: one page
  EXPECT_EQ(server_.requests()[0].method, "GET");
  EXPECT_EQ(server_.requests()[0].target, "/api/repos?page=1&perPage=100");
  EXPECT_EQ(server_.requests()[0].header("X-Sourcebot-Api-Key"), "file-token");
}

TEST_F(CodesearchE2E, Failures) {
  // The body is valid JSON but an array, so it gets past the parser and fails only as a search
  // result. The rule covers just this method and path; the repos request below still gets its 401
  // from the fake.
  server_.on("POST", "/api/search", {200, "[1, 2]"});
  const std::string host = server_.host();

  expectFailure(run({"codesearch", "repos", "--host", host}, "revoked-key"),
                R"(Sourcebot returned HTTP 401: {"statusCode":401,"errorCode":"NOT_AUTHENTICATED",)"
                R"("message":"Not authenticated"})");

  RunResult badAnswer = run({"codesearch", "search", "q", "--host", host});
  EXPECT_EQ(badAnswer.status, 1);
  EXPECT_TRUE(badAnswer.err.starts_with("Error: parsing response: ")) << badAnswer.err;

  // The count is taken after the two failures that do reach the server. The three below must be
  // caught before anything is sent, so the count has to stay the same to the end.
  const std::size_t sent = server_.requestCount();
  expectFailure(run({"codesearch", "repos", "--host", host}, std::nullopt),
                "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
                "~/.config/ostik/sourcebot-token");
  expectFailure(run({"codesearch", "repos", "extra", "--host", host}),
                R"(unknown command "extra" for "ostik codesearch repos")");
  expectFailure(run({"codesearch", "search", "--host", host}), "accepts 1 arg(s), received 0");
  EXPECT_EQ(server_.requestCount(), sent);
}

}  // namespace
}  // namespace ostik::testing
