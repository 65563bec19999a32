// The in-memory Sourcebot keeps the real server's rules, so that the tests
// built on it catch a client that breaks them.
#include "fakes/fake_sourcebot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"

namespace ostik::fakes {
namespace {

FakeRequest request(std::string method, std::string target, HttpHeaders headers = {},
                    std::string body = "") {
  return FakeRequest{std::move(method), std::move(target), std::move(headers), std::move(body)};
}

FakeRequest search(const std::string& body, HttpHeaders headers = {{"X-Sourcebot-Api-Key", "k"}}) {
  return request("POST", "/api/search", std::move(headers), body);
}

// The errorCode of an error answer, or "" for any other body.
std::string errorCode(const FakeReply& reply) {
  auto body = json::parse(reply.body);
  if (!body || !body->isObject() || body->find("errorCode") == nullptr) return "";
  EXPECT_EQ(body->find("statusCode")->asNumber().i, reply.status) << reply.body;
  EXPECT_TRUE(body->find("message")->isString()) << reply.body;
  return body->find("errorCode")->asString();
}

json::Value parsed(const FakeReply& reply) {
  auto body = json::parse(reply.body);
  EXPECT_TRUE(body) << reply.body;
  return body ? std::move(*body) : json::Value();
}

// The paths of the files a search answer lists, in order.
std::vector<std::string> paths(const FakeReply& reply) {
  std::vector<std::string> out;
  json::Value body = parsed(reply);
  if (!body.isObject() || body.find("files") == nullptr) return out;
  for (const json::Value& file : body.find("files")->asArray()) {
    out.push_back(file.find("fileName")->find("text")->asString());
  }
  return out;
}

TEST(FakeSourcebotTest, KeysPerRelease) {
  struct Case {
    std::string version;
    HttpHeaders headers;
    std::string route;  // "search" or "repos"
    int status;
    std::string errorCode;
  };
  const std::string body = R"({"query":"x","matches":1})";
  const Case cases[] = {
      {"v5.1.9", {{"X-Sourcebot-Api-Key", "k"}}, "search", 200, ""},
      {"v5.1.9", {{"Authorization", "Bearer k"}}, "search", 200, ""},
      {"v5.1.9", {{"Authorization", "bearer k"}}, "search", 200, ""},
      // A Bearer value that is no key falls through to the key header.
      {"v5.1.9", {{"Authorization", "Bearer no"}, {"X-Sourcebot-Api-Key", "k"}}, "repos", 200, ""},
      {"v5.1.9", {}, "search", 401, "NOT_AUTHENTICATED"},
      {"v5.1.9", {{"X-Sourcebot-Api-Key", "no"}}, "repos", 401, "NOT_AUTHENTICATED"},
      {"v5.1.9", {{"Authorization", "token k"}}, "repos", 401, "NOT_AUTHENTICATED"},
      {"v5.0.0", {{"Authorization", "bearer k"}}, "search", 401, "NOT_AUTHENTICATED"},
      {"v4.14.0", {{"Authorization", "Bearer k"}}, "search", 200, ""},
      {"v4.13.2", {{"Authorization", "Bearer k"}}, "search", 401, "NOT_AUTHENTICATED"},
      {"v4.13.2", {{"X-Sourcebot-Api-Key", "k"}}, "search", 200, ""},
      {"v4.7.1", {{"X-Sourcebot-Api-Key", "k"}}, "search", 400, "MISSING_ORG_DOMAIN_HEADER"},
      {"v4.7.1", {{"X-Sourcebot-Api-Key", "k"}}, "repos", 200, ""},
      {"v4.7.1", {{"X-Sourcebot-Api-Key", "k"}, {"X-Org-Domain", "~"}}, "search", 200, ""},
      {"v4.6.7", {{"X-Sourcebot-Api-Key", "k"}}, "repos", 400, "MISSING_ORG_DOMAIN_HEADER"},
  };
  for (const Case& c : cases) {
    FakeSourcebot sourcebot(c.version);
    sourcebot.addKey("k");
    FakeReply reply = sourcebot.handle(
        c.route == "search" ? search(body, c.headers) : request("GET", "/api/repos", c.headers));
    SCOPED_TRACE(c.version + " " + c.route + " " + reply.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(errorCode(reply), c.errorCode);
  }

  // With anonymous access on, a missing or wrong key is no error.
  FakeSourcebot open;
  open.addKey("k");
  open.setAnonymousAccess(true);
  EXPECT_EQ(open.handle(search(body, {})).status, 200);
  EXPECT_EQ(open.handle(search(body, {{"X-Sourcebot-Api-Key", "no"}})).status, 200);
  // The version needs no key.
  EXPECT_EQ(FakeSourcebot().handle(request("GET", "/api/version")).body, R"({"version":"v5.1.9"})");
}

TEST(FakeSourcebotTest, SearchBodyIsChecked) {
  struct Case {
    std::string body;
    int status;
    std::string errorCode;
  };
  const Case cases[] = {
      {R"({"query":"x","matches":5})", 200, ""},
      {R"({"query":"x","matches":5,"contextLines":2,"whole":false,"isRegexEnabled":false,)"
       R"("isCaseSensitivityEnabled":true,"unknown":[1]})",
       200, ""},
      {R"({"query":"x"})", 400, "INVALID_REQUEST_BODY"},
      {R"({"matches":5})", 400, "INVALID_REQUEST_BODY"},
      {R"({"query":"x","matches":"5"})", 400, "INVALID_REQUEST_BODY"},
      {R"({"query":7,"matches":5})", 400, "INVALID_REQUEST_BODY"},
      {R"({"Query":"x","matches":5})", 400, "INVALID_REQUEST_BODY"},  // names are exact
      {R"({"query":"x","matches":5,"contextLines":"2"})", 400, "INVALID_REQUEST_BODY"},
      {R"({"query":"x","matches":5,"whole":"yes"})", 400, "INVALID_REQUEST_BODY"},
      {R"(["x",5])", 400, "INVALID_REQUEST_BODY"},
      {R"({"query":"(x","matches":5})", 400, "FAILED_TO_PARSE_QUERY"},
      {R"({"query":"repo:(","matches":5})", 400, "FAILED_TO_PARSE_QUERY"},
      {"query=x", 500, ""},  // not JSON: the framework fails before the schema
  };
  FakeSourcebot sourcebot;
  sourcebot.addKey("k");
  for (const Case& c : cases) {
    FakeReply reply = sourcebot.handle(search(c.body));
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(errorCode(reply), c.errorCode) << c.body;
  }
}

TEST(FakeSourcebotTest, OnlyTheQueryChoosesRepositoriesAndBranches) {
  FakeSourcebot sourcebot;
  sourcebot.addKey("k");
  sourcebot.addFile("h/o/app", "main.cpp", "int main() {}\n");
  sourcebot.addFile("h/o/app-mirror", "copy.cpp", "int main() {}\n");
  sourcebot.addFile("h/o/app", "next.cpp", "int main() { return 1; }\n", "next");
  struct Case {
    std::string body;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {R"({"query":"main","matches":9})", {"main.cpp", "copy.cpp"}},
      {R"({"query":"main","matches":9,"repos":["h/o/app-mirror"]})", {"main.cpp", "copy.cpp"}},
      {R"({"query":"main repo:app","matches":9})", {"main.cpp", "copy.cpp"}},  // unanchored
      {R"({"query":"main repo:^h/o/app$","matches":9})", {"main.cpp"}},
      {R"({"query":"main -repo:mirror","matches":9})", {"main.cpp"}},
      {R"j({"query":"main (repo:mirror or file:^main)","matches":9})j", {"main.cpp", "copy.cpp"}},
      {R"({"query":"main rev:next","matches":9})", {"next.cpp"}},
      {R"({"query":"main rev:*","matches":9})", {"main.cpp", "copy.cpp", "next.cpp"}},
      {R"({"query":"MAIN","matches":9,"isCaseSensitivityEnabled":true})", {}},
      {R"({"query":"return","matches":9})", {}},  // on another branch only
      {R"({"query":"ma.n\\(","matches":9})", {}},
      {R"({"query":"ma.n\\(","matches":9,"isRegexEnabled":true})", {"main.cpp", "copy.cpp"}},
  };
  for (const Case& c : cases) {
    FakeReply reply = sourcebot.handle(search(c.body));
    EXPECT_EQ(reply.status, 200) << c.body << reply.body;
    EXPECT_EQ(paths(reply), c.files) << c.body;
  }
}

TEST(FakeSourcebotTest, AnswerShapeFollowsTheRelease) {
  struct Case {
    std::string version;
    bool totals;          // stats.totalMatchCount and stats.fileCount
    std::string webUrl;   // of the file
    bool externalWebUrl;  // the code host's link beside it
  };
  const Case cases[] = {
      {"v5.1.9", true, "https://sourcebot.test/h/o/r/-/blob/HEAD/src/a.c", true},
      {"v4.10.18", true, "https://sourcebot.test/h/o/r/-/blob/HEAD/src/a.c", true},
      {"v4.10.17", true, "https://h/o/r/src/branch/HEAD/src/a.c", false},
      {"v4.8.0", true, "https://h/o/r/src/branch/HEAD/src/a.c", false},
      {"v4.7.3", false, "https://h/o/r/src/branch/HEAD/src/a.c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    FakeSourcebot sourcebot(c.version);
    sourcebot.addKey("k");
    sourcebot.addFile("h/o/r", "src/a.c", "one\nneedle\nneedle again\n");
    FakeReply reply =
        sourcebot.handle(search(R"({"query":"needle","matches":1})",
                                {{"X-Sourcebot-Api-Key", "k"}, {"X-Org-Domain", "~"}}));
    ASSERT_EQ(reply.status, 200) << reply.body;
    json::Value body = parsed(reply);
    const json::Value& stats = *body.find("stats");
    EXPECT_EQ(stats.has("totalMatchCount"), c.totals);
    EXPECT_EQ(stats.has("fileCount"), c.totals);
    if (c.totals) {
      EXPECT_EQ(stats.find("totalMatchCount")->asNumber().i, 2);  // the engine went one past
      EXPECT_FALSE(body.find("isSearchExhaustive")->asBool());
    }
    const json::Value& file = body.find("files")->asArray().at(0);
    EXPECT_EQ(file.find("webUrl")->asString(), c.webUrl);
    EXPECT_EQ(file.has("externalWebUrl"), c.externalWebUrl);
    // One match shown, its line counted from 1.
    ASSERT_EQ(file.find("chunks")->asArray().size(), 1u);
    const json::Value& chunk = file.find("chunks")->asArray()[0];
    EXPECT_EQ(chunk.find("contentStart")->find("lineNumber")->asNumber().i, 2);
    EXPECT_EQ(
        chunk.find("matchRanges")->asArray()[0].find("start")->find("lineNumber")->asNumber().i, 2);
  }
}

TEST(FakeSourcebotTest, RepositoryListPagesFromV41018) {
  FakeSourcebot sourcebot;
  sourcebot.addKey("k");
  for (const char* name : {"h/c", "h/a", "h/b"}) sourcebot.addRepo(name);
  auto list = [&](const std::string& query) {
    return sourcebot.handle(request("GET", "/api/repos" + query, {{"X-Sourcebot-Api-Key", "k"}}));
  };
  auto header = [](const FakeReply& reply, const std::string& name) {
    for (const auto& [key, value] : reply.headers) {
      if (key == name) return value;
    }
    return std::string("(none)");
  };

  FakeReply all = list("");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(header(all, "X-Total-Count"), "3");
  EXPECT_EQ(header(all, "Link"), "(none)");  // one page
  json::Value repos = parsed(all);
  ASSERT_TRUE(repos.isArray());
  ASSERT_EQ(repos.asArray().size(), 3u);
  EXPECT_EQ(repos.asArray()[0].find("repoName")->asString(), "h/a");  // by name
  EXPECT_EQ(repos.asArray()[0].find("repoId")->asNumber().i, 2);      // in the order named

  FakeReply second = list("?page=2&perPage=1");
  EXPECT_EQ(parsed(second).asArray().at(0).find("repoName")->asString(), "h/b");
  EXPECT_EQ(header(second, "Link"),
            "<https://sourcebot.test/api/repos?page=1&perPage=1&sort=name&direction=asc>; "
            "rel=\"first\", "
            "<https://sourcebot.test/api/repos?page=1&perPage=1&sort=name&direction=asc>; "
            "rel=\"prev\", "
            "<https://sourcebot.test/api/repos?page=3&perPage=1&sort=name&direction=asc>; "
            "rel=\"next\", "
            "<https://sourcebot.test/api/repos?page=3&perPage=1&sort=name&direction=asc>; "
            "rel=\"last\"");
  EXPECT_EQ(list("?page=9&perPage=1").body, "[]");
  EXPECT_EQ(list("?perPage=100").status, 200);
  for (const char* bad : {"?perPage=101", "?perPage=0", "?page=0", "?page=-1", "?page=x"}) {
    FakeReply reply = list(bad);
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_EQ(errorCode(reply), "INVALID_QUERY_PARAMS") << bad;
  }

  // Before v4.10.18 every repository comes at once, before v4.6.8 as an object.
  FakeSourcebot older("v4.10.17");
  older.addKey("k");
  for (const char* name : {"h/a", "h/b"}) older.addRepo(name);
  FakeReply unpaged =
      older.handle(request("GET", "/api/repos?perPage=1", {{"X-Sourcebot-Api-Key", "k"}}));
  EXPECT_EQ(parsed(unpaged).asArray().size(), 2u);
  EXPECT_EQ(parsed(unpaged).asArray()[0].find("webUrl")->asString(), "https://h/a");
  EXPECT_EQ(header(unpaged, "Link"), "(none)");
  FakeSourcebot oldest("v4.6.7");
  oldest.addKey("k");
  oldest.addRepo("h/a");
  FakeReply object = oldest.handle(
      request("GET", "/api/repos", {{"X-Sourcebot-Api-Key", "k"}, {"X-Org-Domain", "~"}}));
  EXPECT_EQ(parsed(object).find("repos")->asArray().size(), 1u);
}

}  // namespace
}  // namespace ostik::fakes
