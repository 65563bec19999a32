// `ostik codesearch` against a fake Sourcebot over TLS, trusted through
// SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <string>

#include "support/run_ostik.h"
#include "support/temp_dir.h"
#include "support/tls_fake_server.h"

namespace ostik::testing {
namespace {

class CodesearchE2E : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args,
                std::optional<std::string> token = "sb-token") {
    RunOptions opts;
    opts.env["SSL_CERT_FILE"] = TlsFakeServer::caFile();
    opts.env["HOME"] = home_.str();
    if (token) opts.env["SOURCEBOT_TOKEN"] = *token;
    return runOstik(args, opts);
  }

  TlsFakeServer sourcebot_;
  TempDir home_;
};

TEST_F(CodesearchE2E, SearchPrintsTheReport) {
  sourcebot_.on("POST", "/api/search", {200, R"({
    "files": [
      {"fileName": {"text": "src/services/matrix.cpp"},
       "repository": "git.quillfen.dev/quillfen/ostik-mirror",
       "language": "C++",
       "webUrl": "https://git.quillfen.dev/quillfen/ostik-mirror/src/services/matrix.cpp",
       "chunks": [
         {"content": "Status matrixSendMessage(\n    const std::string& homeserver,\n\n",
          "contentStart": {"lineNumber": 90},
          "matchRanges": [{"start": {"lineNumber": 91, "column": 8}}, {"start": {"lineNumber": 99}}]},
         {"content": "// matrixSendMessage", "contentStart": {"lineNumber": 7}, "matchRanges": []}
       ]},
      {"fileName": {"text": "notes.txt"}, "repository": "r", "chunks": []}
    ],
    "stats": {"totalMatchCount": 17, "fileCount": 4}
  })"});

  RunResult r =
      run({"codesearch", "--host", sourcebot_.host(), "search", "matrixSendMessage", "--repo",
           "git.quillfen.dev/quillfen/ostik-mirror", "--repo", "a,b", "--matches", "20"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "# 17 match(es) across 4 file(s)\n"
            "\n"
            "## src/services/matrix.cpp  [git.quillfen.dev/quillfen/ostik-mirror]\n"
            "   https://git.quillfen.dev/quillfen/ostik-mirror/src/services/matrix.cpp\n"
            "   L91: Status matrixSendMessage(\n"
            "    const std::string& homeserver,\n"
            "   L7: // matrixSendMessage\n"
            "\n"
            "## notes.txt  [r]\n"
            "\n");

  auto requests = sourcebot_.requests();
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
  sourcebot_.on("POST", "/api/search", {200, R"({"files":[],"stats":{"totalMatchCount":3}})"});
  RunResult r = run({"codesearch", "search", "func main", "--host", sourcebot_.host()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No results.\n");
  ASSERT_EQ(sourcebot_.requestCount(), 1u);
  EXPECT_EQ(sourcebot_.requests()[0].body, R"({"query":"func main","matches":5})");
}

TEST_F(CodesearchE2E, ReposListsNamesAndUrlsWithTheFileToken) {
  sourcebot_.on("GET", "/api/repos",
                {200, R"([
    {"repoId": 1, "repoName": "git.quillfen.dev/quillfen/ostik", "webUrl": "https://w/ostik"},
    {"repoId": 2, "repoName": ")" +
                          std::string(60, 'x') + R"(", "webUrl": "https://w/long"}
  ])"});
  home_.write(".config/ostik/sourcebot-token", "\n  file-token \n");

  RunResult r = run({"codesearch", "repos", "--host", sourcebot_.host()}, std::nullopt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "git.quillfen.dev/quillfen/ostik" + std::string(19, ' ') +
                       "  https://w/ostik\n" + std::string(60, 'x') + "  https://w/long\n");
  ASSERT_EQ(sourcebot_.requestCount(), 1u);  // no Link header: one page
  EXPECT_EQ(sourcebot_.requests()[0].method, "GET");
  EXPECT_EQ(sourcebot_.requests()[0].target, "/api/repos?page=1&perPage=100");
  EXPECT_EQ(sourcebot_.requests()[0].header("X-Sourcebot-Api-Key"), "file-token");
}

TEST_F(CodesearchE2E, Failures) {
  sourcebot_.on("GET", "/api/repos", {401, " Unauthorized\n"});
  sourcebot_.on("POST", "/api/search", {200, "[1, 2]"});
  const std::string host = sourcebot_.host();

  expectFailure(run({"codesearch", "repos", "--host", host}),
                "Sourcebot returned HTTP 401: Unauthorized");

  RunResult badAnswer = run({"codesearch", "search", "q", "--host", host});
  EXPECT_EQ(badAnswer.status, 1);
  EXPECT_TRUE(badAnswer.err.starts_with("Error: parsing response: ")) << badAnswer.err;

  const std::size_t sent = sourcebot_.requestCount();
  expectFailure(run({"codesearch", "repos", "--host", host}, std::nullopt),
                "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
                "~/.config/ostik/sourcebot-token");
  expectFailure(run({"codesearch", "repos", "extra", "--host", host}),
                R"(unknown command "extra" for "ostik codesearch repos")");
  expectFailure(run({"codesearch", "search", "--host", host}), "accepts 1 arg(s), received 0");
  EXPECT_EQ(sourcebot_.requestCount(), sent);
}

}  // namespace
}  // namespace ostik::testing
