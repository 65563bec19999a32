#include "services/codesearch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tls_fake_server.h"

namespace ostik::services {
namespace {

using testing::FakeAnswer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TlsFakeServer;

const char* const kNoToken =
    "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
    "~/.config/ostik/sourcebot-token";

// ---------------------------------------------------------------- token

class SourcebotTokenTest : public ::testing::Test {
 protected:
  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.str()};
  ScopedEnv tokenEnv_{"SOURCEBOT_TOKEN", std::nullopt};

  std::string resolved() {
    auto got = resolveSourcebotToken();
    return got.ok() ? "token:" + *got : "error:" + got.error().message();
  }
};

TEST_F(SourcebotTokenTest, EnvironmentWinsOverTheFile) {
  home_.write(".config/ostik/sourcebot-token", "from-file\n");
  ScopedEnv env("SOURCEBOT_TOKEN", "from-env");
  EXPECT_EQ(resolved(), "token:from-env");
}

TEST_F(SourcebotTokenTest, FileIsTrimmedAndUsedWhenTheEnvironmentIsEmpty) {
  home_.write(".config/ostik/sourcebot-token", " \t from-file \r\n\n");
  ScopedEnv env("SOURCEBOT_TOKEN", "");
  EXPECT_EQ(resolved(), "token:from-file");
}

TEST_F(SourcebotTokenTest, NothingUsableIsAnError) {
  EXPECT_EQ(resolved(), std::string("error:") + kNoToken);  // no file

  home_.write(".config/ostik/sourcebot-token", " \n\t\n");
  EXPECT_EQ(resolved(), std::string("error:") + kNoToken);  // only white space

  std::filesystem::remove(home_ / ".config/ostik/sourcebot-token");
  home_.mkdir(".config/ostik/sourcebot-token");
  EXPECT_EQ(resolved(), std::string("error:") + kNoToken);  // unreadable

  ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_EQ(resolved(), std::string("error:") + kNoToken);
}

// ---------------------------------------------------------------- requests

TEST(SourcebotSearchRequest, AlwaysSendsMatches) {
  EXPECT_EQ(json::encode(SourcebotSearchRequest{"func main", 5}),
            R"({"query":"func main","matches":5})");
  EXPECT_EQ(json::encode(SourcebotSearchRequest{"a<b", 1}), R"({"query":"a\u003cb","matches":1})");
}

TEST(SourcebotSearchRequest, RepositoriesBecomeExactRepoFilters) {
  struct Case {
    std::string query;
    std::vector<std::string> repos;
    std::string want;
  };
  const Case cases[] = {
      {"func main", {}, "func main"},
      {"TODO",
       {"git.quillfen.dev/quillfen/ostik"},
       R"((TODO) repo:^git\.quillfen\.dev/quillfen/ostik$)"},
      {"a or b", {"h/x", "h/y"}, "(a or b) (repo:^h/x$ or repo:^h/y$)"},
      // Nothing in a name is left for the regular expression or the query
      // parser to read: blanks, quotes, brackets, "|", "$", "+".
      {"q", {"h:3000/o/a b\"(c)|$+"}, R"((q) repo:^h:3000/o/a\x20b\x22\x28c\x29\x7C\x24\x2B$)"},
      {"q", {"h/caf\xC3\xA9"}, "(q) repo:^h/caf\xC3\xA9$"},
  };
  for (const Case& c : cases) EXPECT_EQ(sourcebotQuery(c.query, c.repos), c.want) << c.want;
}

class SourcebotClientTest : public ::testing::Test {
 protected:
  TlsFakeServer server_;
  ScopedEnv trust_{"SSL_CERT_FILE", TlsFakeServer::caFile()};
};

TEST_F(SourcebotClientTest, ListReposSendsABareAuthorisedGet) {
  server_.on("GET", "/api/repos",
             {200, R"([{"repoId":3,"repoName":"git.quillfen.dev/quillfen/ostik",)"
                   R"("webUrl":"https://git.quillfen.dev/quillfen/ostik","extra":true}])"});

  auto repos = sourcebotListRepos(server_.host(), "sb-token");
  ASSERT_TRUE(repos.ok()) << repos.error().message();
  ASSERT_EQ(repos->size(), 1u);
  EXPECT_EQ((*repos)[0].repoId, 3);
  EXPECT_EQ((*repos)[0].repoName, "git.quillfen.dev/quillfen/ostik");
  EXPECT_EQ((*repos)[0].webUrl, "https://git.quillfen.dev/quillfen/ostik");

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/repos?page=1&perPage=100");
  EXPECT_EQ(requests[0].header("X-Sourcebot-Api-Key"), "sb-token");
  EXPECT_EQ(requests[0].header("Authorization"), "");
  EXPECT_EQ(requests[0].header("Content-Type"), "");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(SourcebotClientTest, SearchPostsTheRequestRecord) {
  server_.on("POST", "/api/search",
             {200, R"({"files":[{"fileName":{"text":"main.go"},"repository":"r",)"
                   R"("chunks":[{"content":"x","contentStart":{"lineNumber":4},)"
                   R"("matchRanges":[{"start":{"lineNumber":6}}]}]}],)"
                   R"("stats":{"totalMatchCount":2,"fileCount":1}})"});

  auto response = sourcebotSearch(server_.host(), "sb-token", "func main", {"b", "a"}, 20);
  ASSERT_TRUE(response.ok()) << response.error().message();
  ASSERT_EQ(response->files.size(), 1u);
  EXPECT_EQ(response->files[0].fileName.text, "main.go");
  EXPECT_EQ(response->files[0].chunks[0].matchRanges[0].start.lineNumber, 6);
  EXPECT_EQ(response->stats.totalMatchCount, 2);

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/search");
  EXPECT_EQ(requests[0].header("X-Sourcebot-Api-Key"), "sb-token");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"j({"query":"(func main) (repo:^b$ or repo:^a$)","matches":20})j");
}

TEST_F(SourcebotClientTest, FailuresNameSourcebotOrTheAnswer) {
  struct Case {
    FakeAnswer answer;
    std::string want;  // prefix of the message
    bool searchFails;  // an object is a fine search answer but no repository list
  };
  const Case cases[] = {
      {{401, "\n  Unauthorized \n"}, "Sourcebot returned HTTP 401: Unauthorized", true},
      {{500, ""}, "Sourcebot returned HTTP 500: ", true},
      // An answer cut short is judged by its status and quoted as far as it came.
      {{.status = 401, .body = "Unauthorized", .cutShort = true},
       "Sourcebot returned HTTP 401: Unauth",
       true},
      {{200, R"({"repos":[]})"}, "parsing response: ", false},
      {{200, ""}, "parsing response: ", true},
  };
  // A status error is the whole text; a decoding error carries the decoder's reason after it.
  auto matches = [](const std::string& message, const std::string& want) {
    return want.starts_with("parsing") ? message.starts_with(want) && message.size() > want.size()
                                       : message == want;
  };
  for (const Case& c : cases) {
    server_.setDefault(c.answer);
    auto repos = sourcebotListRepos(server_.host(), "t");
    ASSERT_FALSE(repos.ok());
    EXPECT_TRUE(matches(repos.error().message(), c.want)) << repos.error().message();
    auto search = sourcebotSearch(server_.host(), "t", "q", {}, 5);
    ASSERT_EQ(search.ok(), !c.searchFails);
    if (c.searchFails) {
      EXPECT_TRUE(matches(search.error().message(), c.want));
    }
  }
}

TEST_F(SourcebotClientTest, AnUntrustedCertificateIsRefused) {
  ScopedEnv noTrust("SSL_CERT_FILE", std::nullopt);
  auto repos = sourcebotListRepos(server_.host(), "t");
  ASSERT_FALSE(repos.ok());
  EXPECT_EQ(repos.error().message().rfind(
                "Get \"https://" + server_.host() + "/api/repos?page=1&perPage=100\": ", 0),
            0u)
      << repos.error().message();
  EXPECT_EQ(server_.requestCount(), 0u);
}

// ---------------------------------------------------------------- output

TEST(SourcebotReport, ListsReposInPaddedColumns) {
  std::ostringstream out;
  printRepos({}, out);
  EXPECT_EQ(out.str(), "No repositories indexed.\n");

  SourcebotRepo plain;
  plain.repoName = "git.quillfen.dev/quillfen/ostik";
  plain.webUrl = "https://w/1";
  SourcebotRepo wide;  // eight two-byte code points pad like eight letters
  wide.repoName = "h/\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  wide.webUrl = "https://w/2";
  SourcebotRepo longName;
  longName.repoName = std::string(60, 'n');
  longName.webUrl = "https://w/3";
  SourcebotRepo noUrl;
  noUrl.repoName = "x";

  out.str("");
  printRepos({plain, wide, longName, noUrl}, out);
  EXPECT_EQ(out.str(), "git.quillfen.dev/quillfen/ostik" + std::string(19, ' ') +
                           "  https://w/1\n" + wide.repoName + std::string(40, ' ') +
                           "  https://w/2\n" + std::string(60, 'n') + "  https://w/3\n" + "x" +
                           std::string(49, ' ') + "  \n");
}

SourcebotChunk chunk(std::string content, int64_t start, std::vector<int64_t> matchLines = {}) {
  SourcebotChunk c;
  c.content = std::move(content);
  c.contentStart.lineNumber = start;
  for (int64_t line : matchLines) c.matchRanges.push_back({{line}});
  return c;
}

TEST(SourcebotReport, NoFilesMeansNoResultsWhateverTheStats) {
  SourcebotSearchResponse response;
  response.stats = {9, 3};
  std::ostringstream out;
  printSearchReport(response, 5, out);
  EXPECT_EQ(out.str(), "No results.\n");
}

TEST(SourcebotReport, PrintsHeadingsUrlsAndNumberedChunks) {
  SourcebotFile first;
  first.fileName.text = "cmd/main.go";
  first.repository = "git.quillfen.dev/quillfen/ostik";
  first.webUrl = "https://w/main.go";
  first.chunks = {
      chunk("func main() {\n", 10, {12, 11}),  // numbered from the first match
      chunk("a\nb\n\n", 20),                   // trailing newlines all go
      chunk("crlf\r\n", 30),                   // a carriage return stays
  };
  SourcebotFile second;
  second.fileName.text = "README";
  second.repository = "r2";
  second.chunks = {chunk("", 0)};

  SourcebotSearchResponse response;
  response.files = {first, second};
  response.stats = {0, 0};  // the server's numbers, not counted here

  std::ostringstream out;
  printSearchReport(response, 5, out);
  EXPECT_EQ(out.str(),
            "# 0 match(es) across 0 file(s)\n"
            "\n"
            "## cmd/main.go  [git.quillfen.dev/quillfen/ostik]\n"
            "   https://w/main.go\n"
            "   L12: func main() {\n"
            "   L20: a\n"
            "b\n"
            "   L30: crlf\r\n"
            "\n"
            "## README  [r2]\n"
            "   L0: \n"
            "\n");
}

}  // namespace
}  // namespace ostik::services
