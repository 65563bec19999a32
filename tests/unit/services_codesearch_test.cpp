/*
 * Follows a code search from end to end: finding the token, building the query and its JSON,
 * calling Sourcebot over TLS and printing the answer as text. Token lookup and certificate trust
 * both depend on environment variables, so the fixtures set these for each test instead of relying
 * on the caller's environment. The client tests talk to an in-memory Sourcebot behind a TLS server
 * and then inspect the recorded requests. The output tests need no server and print records built
 * by hand.
 */
#include "services/codesearch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "fakes/fake_sourcebot.h"
#include "support/scoped_env.h"
#include "support/serve_fake.h"
#include "support/temp_dir.h"
#include "support/tls_fake_server.h"

namespace ostik::services {
namespace {

using testing::FakeAnswer;
using testing::ScopedEnv;
using testing::ServedFake;
using testing::TempDir;
using testing::TlsFakeServer;

// One message covers every way of having no token: a missing, blank or unreadable file, and no
// HOME to look in.
const char* const kNoToken =
    "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
    "~/.config/ostik/sourcebot-token";

// ---------------------------------------------------------------- token

class SourcebotTokenTest : public ::testing::Test {
 protected:
  // Has to stay ahead of homeEnv_, whose initializer takes this directory's path; members are
  // initialised in the order they are declared.
  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.str()};
  // Unset for each test, so a token in the developer's own environment cannot decide the result.
  ScopedEnv tokenEnv_{"SOURCEBOT_TOKEN", std::nullopt};

  // Folds both outcomes into one string. The prefix keeps a token and an error apart even if their
  // texts were the same.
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
  // A variable that is set but empty counts as absent, so the lookup goes on to the file.
  ScopedEnv env("SOURCEBOT_TOKEN", "");
  EXPECT_EQ(resolved(), "token:from-file");
}

TEST_F(SourcebotTokenTest, NothingUsableIsAnError) {
  EXPECT_EQ(resolved(), std::string("error:") + kNoToken);  // no file

  home_.write(".config/ostik/sourcebot-token", " \n\t\n");
  EXPECT_EQ(resolved(), std::string("error:") + kNoToken);  // only white space

  std::filesystem::remove(home_ / ".config/ostik/sourcebot-token");
  // A directory in the file's place makes reading fail for any user, which removing permissions
  // would not do for root.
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
  // Without repositories the query goes out unchanged. Otherwise it is put in brackets first, so
  // that for "a or b" the filter holds for both sides of the "or". Each name is anchored with ^
  // and $, so h/x does not also select h/xy, and its dots are escaped to match only themselves.
  // Bytes outside ASCII pass through as they are, as the last row shows.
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

// The answers come from the in-memory Sourcebot; only answers no server
// state gives (an odd body, a bare error page, one cut short) are rules of
// the test's own.
class SourcebotClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key that the tests send. The fake answers an unknown one with 401, which a row of the
    // failure table relies on.
    sourcebot_.addKey("sb-token");
    served_ = testing::serveFake(server_, sourcebot_);
  }

  fakes::FakeSourcebot sourcebot_;  // outlives the server that answers with it
  TlsFakeServer server_;
  ServedFake served_{nullptr};
  // The client accepts this server's certificate only because SSL_CERT_FILE names its CA file;
  // AnUntrustedCertificateIsRefused unsets the variable to show the opposite.
  ScopedEnv trust_{"SSL_CERT_FILE", TlsFakeServer::caFile()};
};

TEST_F(SourcebotClientTest, ListReposSendsABareAuthorisedGet) {
  // The listing does not follow the order of adding: the repository added third has id 3 and comes
  // first, and h/other, added first, comes last.
  sourcebot_.addRepo("h/other");
  sourcebot_.addRepo("h/more");
  sourcebot_.addRepo("git.quillfen.dev/quillfen/ostik");

  auto repos = sourcebotListRepos(server_.host(), "sb-token");
  ASSERT_TRUE(repos.ok()) << repos.error().message();
  ASSERT_EQ(repos->size(), 3u);
  // The members ostik does not know (isFork, externalWebUrl ...) are skipped.
  EXPECT_EQ((*repos)[0].repoId, 3);
  EXPECT_EQ((*repos)[0].repoName, "git.quillfen.dev/quillfen/ostik");
  EXPECT_EQ((*repos)[0].codeHostType, "gitea");
  EXPECT_EQ((*repos)[0].webUrl, "https://sourcebot.test/git.quillfen.dev/quillfen/ostik");
  EXPECT_EQ((*repos)[2].repoName, "h/other");

  auto requests = server_.requests();
  // One request is enough, as three repositories fit in a page of 100.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/repos?page=1&perPage=100");
  EXPECT_EQ(requests[0].header("X-Sourcebot-Api-Key"), "sb-token");
  // The key travels in Sourcebot's own header and not in Authorization, and a GET without a body
  // names no content type.
  EXPECT_EQ(requests[0].header("Authorization"), "");
  EXPECT_EQ(requests[0].header("Content-Type"), "");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(SourcebotClientTest, SearchPostsTheRequestRecord) {
  sourcebot_.addFile("a", "main.go", "package main\n\n// func main\nfunc main() {\n");
  sourcebot_.addFile("b", "main.go", "no match here\n");
  sourcebot_.addFile("c", "main.go", "func main() {}\n");  // not asked for

  auto response = sourcebotSearch(server_.host(), "sb-token", "func main", {"b", "a"}, 20);
  ASSERT_TRUE(response.ok()) << response.error().message();
  ASSERT_EQ(response->files.size(), 1u);
  EXPECT_EQ(response->files[0].fileName.text, "main.go");
  EXPECT_EQ(response->files[0].repository, "a");
  EXPECT_EQ(response->files[0].webUrl, "https://sourcebot.test/a/-/blob/HEAD/main.go");
  ASSERT_EQ(response->files[0].chunks.size(), 2u);
  EXPECT_EQ(response->files[0].chunks[0].content, "// func main\n");
  EXPECT_EQ(response->files[0].chunks[0].contentStart.lineNumber, 3);
  EXPECT_EQ(response->files[0].chunks[1].matchRanges[0].start.lineNumber, 4);
  EXPECT_EQ(response->stats.totalMatchCount, 2);
  EXPECT_EQ(response->stats.fileCount, 1);
  EXPECT_TRUE(response->isSearchExhaustive);

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/search");
  EXPECT_EQ(requests[0].header("X-Sourcebot-Api-Key"), "sb-token");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The filters keep the caller's order, b before a. The raw string needs the delimiter j because
  // the JSON itself contains a bracket followed by a quote, which would end a plain R"( literal.
  EXPECT_EQ(requests[0].body, R"j({"query":"(func main) (repo:^b$ or repo:^a$)","matches":20})j");
}

TEST_F(SourcebotClientTest, FailuresNameSourcebotOrTheAnswer) {
  struct Case {
    std::optional<FakeAnswer> answer;  // a rule over the fake; none: the fake answers
    std::string version;               // of the fake
    std::string token;
    std::string want;  // prefix of the message
    bool searchFails;  // an object is a fine search answer but no repository list
  };
  const std::string notAuthenticated =
      R"(Sourcebot returned HTTP 401: {"statusCode":401,"errorCode":"NOT_AUTHENTICATED",)"
      R"("message":"Not authenticated"})";
  // Each row is tried on both calls. An empty body after a 500 leaves the message ending in a
  // colon and a blank, while an empty body after a 200 fails in decoding. The answer cut short
  // delivers 6 of the 12 characters of "Unauthorized", hence "Unauth".
  const Case cases[] = {
      {std::nullopt, "v5.1.9", "unknown-key", notAuthenticated, true},
      // A proxy's error page, quoted trimmed.
      {FakeAnswer{502, "\n  Bad Gateway \n"}, "", "sb-token",
       "Sourcebot returned HTTP 502: Bad Gateway", true},
      {FakeAnswer{500, ""}, "", "sb-token", "Sourcebot returned HTTP 500: ", true},
      // An answer cut short is judged by its status and quoted as far as it came.
      {FakeAnswer{.status = 401, .body = "Unauthorized", .cutShort = true}, "", "sb-token",
       "Sourcebot returned HTTP 401: Unauth", true},
      // Releases before v4.6.8 list repositories in an object.
      {std::nullopt, "v4.6.7", "sb-token", "parsing response: ", false},
      {FakeAnswer{200, ""}, "", "sb-token", "parsing response: ", true},
  };
  // A status error is the whole text; a decoding error carries the decoder's reason after it.
  auto matches = [](const std::string& message, const std::string& want) {
    // The size comparison turns down a bare "parsing response: " with no reason behind it. The 500
    // row takes the equality branch, so nothing may follow its final blank.
    return want.starts_with("parsing") ? message.starts_with(want) && message.size() > want.size()
                                       : message == want;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Built anew for each row, in place of the fixture's, because the version is given at
    // construction; an empty one in the table means v5.1.9. It is declared before the server so
    // that it outlives it.
    fakes::FakeSourcebot sourcebot(c.version.empty() ? "v5.1.9" : c.version);
    sourcebot.addKey("sb-token");
    sourcebot.addFile("h/o/r", "f", "q\n");
    TlsFakeServer server;
    ServedFake served = testing::serveFake(server, sourcebot);
    // Matches any method and path, so the listing and the search below get the same answer.
    if (c.answer) server.on("*", "*", *c.answer);
    auto repos = sourcebotListRepos(server.host(), c.token);
    ASSERT_FALSE(repos.ok());
    EXPECT_TRUE(matches(repos.error().message(), c.want)) << repos.error().message();
    auto search = sourcebotSearch(server.host(), c.token, "q", {}, 5);
    // Only the v4.6.7 row gets a successful search: its listing has a shape the client cannot
    // decode, yet the search still finds "q" in the one file.
    ASSERT_EQ(search.ok(), !c.searchFails);
    if (c.searchFails) {
      EXPECT_TRUE(matches(search.error().message(), c.want)) << search.error().message();
    } else {
      EXPECT_EQ(search->files.size(), 1u);
    }
  }
}

TEST_F(SourcebotClientTest, AnUntrustedCertificateIsRefused) {
  // Overrides the fixture's trust_ for this test, which leaves the client without the CA that
  // vouches for the server.
  ScopedEnv noTrust("SSL_CERT_FILE", std::nullopt);
  auto repos = sourcebotListRepos(server_.host(), "t");
  ASSERT_FALSE(repos.ok());
  EXPECT_EQ(repos.error().message().rfind(
                "Get \"https://" + server_.host() + "/api/repos?page=1&perPage=100\": ", 0),
            0u)
      << repos.error().message();
  // The TLS handshake fails before any HTTP is sent, so neither the request nor its key reaches
  // the server.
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
  // Names are padded to 50 columns and two blanks precede the URL: 31 characters get 19 blanks,
  // and the 10 code points of the accented name get 40. A name of 60 is neither cut nor padded,
  // and a missing URL still leaves the two separating blanks.
  printRepos({plain, wide, longName, noUrl}, out);
  EXPECT_EQ(out.str(), "git.quillfen.dev/quillfen/ostik" + std::string(19, ' ') +
                           "  https://w/1\n" + wide.repoName + std::string(40, ' ') +
                           "  https://w/2\n" + std::string(60, 'n') + "  https://w/3\n" + "x" +
                           std::string(49, ' ') + "  \n");
}

// Builds a chunk for the printer. Each match line becomes a range with just its start line given;
// with no match lines, the number printed is that of the chunk's start.
SourcebotChunk chunk(std::string content, int64_t start, std::vector<int64_t> matchLines = {}) {
  SourcebotChunk c;
  c.content = std::move(content);
  c.contentStart.lineNumber = start;
  for (int64_t line : matchLines) c.matchRanges.push_back({{line}});
  return c;
}

TEST(SourcebotReport, NoFilesMeansNoResultsWhateverTheStats) {
  SourcebotSearchResponse response;
  // The counts are non-zero while the file list is empty: the list decides, and no heading with
  // counts appears.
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
  // With no webUrl the file gets no URL line, but an empty chunk still gets its numbered line,
  // here L0.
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
