// The in-memory Forgejo keeps the real server's rules, so that the tests
// built on it catch a client that breaks them.
#include "fakes/fake_forgejo.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "core/text.h"

namespace ostik::fakes {
namespace {

FakeRequest request(std::string method, std::string target, std::string auth = "",
                    std::string body = "") {
  FakeRequest r{std::move(method), std::move(target), {}, std::move(body)};
  if (!auth.empty()) r.headers.emplace_back("Authorization", std::move(auth));
  return r;
}

std::string basic(const std::string& user, const std::string& secret) {
  return "Basic " + text::base64Encode(user + ":" + secret);
}

std::string message(const FakeReply& reply) {
  auto body = json::parse(reply.body);
  return body && body->isObject() && body->find("message") ? body->find("message")->asString()
                                                           : reply.body;
}

class FakeForgejoTest : public ::testing::Test {
 protected:
  void setUp(FakeForgejo& f) {
    f.addUser("root", {.password = "root-password", .admin = true});
    f.addUser("bot", {.password = "bot-password"});
    f.addRepo("o/r");
    f.addIssue("o/r", 1);
    all_ = f.addToken("root", {"all"});
    readIssue_ = f.addToken("bot", {"read:issue"});
  }
  std::string all_, readIssue_;
};

TEST_F(FakeForgejoTest, LoginsAndScopes) {
  FakeForgejo f("15.0.3+gitea-1.22.0");
  setUp(f);
  const std::string comments = "/api/v1/repos/o/r/issues/1/comments";
  const std::string body = R"({"body":"hi"})";
  struct Case {
    std::string auth;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"token " + all_, 201, ""},
      {"Bearer " + all_, 201, ""},
      {"TOKEN " + all_, 201, ""},  // case-insensitive from v12
      {basic(all_, ""), 201, ""},  // the token as Basic user
      {basic("root", "root-password"), 201, ""},
      {"", 401, "token is required"},
      {"token tok", 401, "access token does not exist [sha: tok]"},
      {"token " + std::string(40, 'a'), 401,
       "access token does not exist [sha: " + std::string(40, 'a') + "]"},
      {"token " + readIssue_, 403,
       "token does not have at least one of required scope(s): "
       "[write:issue]"},
  };
  for (const Case& c : cases) {
    FakeReply reply = f.handle(request("POST", comments, c.auth, body));
    EXPECT_EQ(reply.status, c.status) << c.auth;
    if (!c.message.empty()) {
      EXPECT_EQ(message(reply), c.message) << c.auth;
    }
  }
  EXPECT_EQ(f.comments("o/r", 1).size(), 5u);
  EXPECT_EQ(f.handle(request("POST", comments, "token " + all_, "{}")).status, 422);

  FakeForgejo old("11.0.6+gitea-1.21.0");
  setUp(old);
  EXPECT_EQ(old.handle(request("POST", comments, "TOKEN " + all_, body)).status, 401);
  EXPECT_EQ(message(old.handle(request("POST", comments, "token nope", body))),
            "user does not exist [uid: 0, name: ]");
}

TEST_F(FakeForgejoTest, TokensOnlyForAPasswordLogin) {
  FakeForgejo f("15.0.3+gitea-1.22.0");
  setUp(f);
  const std::string path = "/api/v1/users/bot/tokens";
  auto create = [&](const std::string& auth, const std::string& body) {
    return f.handle(request("POST", path, auth, body));
  };
  const std::string good = R"({"name":"n1","scopes":["write:issue"]})";
  EXPECT_EQ(message(create("token " + all_, good)), "auth method not allowed");
  EXPECT_EQ(message(create(basic("root", all_), good)), "auth method not allowed");
  EXPECT_EQ(message(create(basic("bot", "bot-password"), R"({"name":"x"})")),
            "access token must have a scope");
  EXPECT_EQ(message(create(basic("bot", "bot-password"), R"({"name":"x","scopes":["write:all"]})")),
            "invalid access token scope provided: invalid access token scope: write:all");
  EXPECT_EQ(message(create(basic("bot", "bot-password"), R"({"scopes":["all"]})")),
            "[Name]: Required");
  EXPECT_EQ(create(basic("root", "root-password"), good).status, 201);  // an admin for another
  EXPECT_EQ(message(create(basic("bot", "bot-password"), good)),
            "access token name has been used already");
  EXPECT_EQ(message(f.handle(
                request("POST", "/api/v1/users/root/tokens", basic("bot", "bot-password"), good))),
            "doer should be the site admin or be same as the contextUser");

  // Before v12.0.2 any Basic login passed, a token header did not.
  FakeForgejo old("12.0.1+gitea-1.22.0");
  setUp(old);
  EXPECT_EQ(old.handle(request("POST", path, basic(all_, ""), good)).status, 201);
  EXPECT_EQ(message(old.handle(request("POST", path, "token " + all_, good))), "auth required");
}

TEST_F(FakeForgejoTest, UsersThatMustChangeTheirPasswordAreRefused) {
  FakeForgejo f;
  setUp(f);
  const std::string create = R"({"username":"new","email":"new@x.test","password":"long-enough"})";
  ASSERT_EQ(f.handle(request("POST", "/api/v1/admin/users", "token " + all_, create)).status, 201);
  EXPECT_TRUE(f.createdUsers().at(0).mustChangePassword);  // left out: true
  EXPECT_EQ(message(f.handle(request("POST", "/api/v1/admin/users", "token " + all_, create))),
            "user already exists [name: new]");
  const std::string token = f.addToken("new");
  FakeReply refused = f.handle(request("GET", "/api/v1/users/new", "token " + token));
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(message(refused).starts_with("You must change your password.")) << refused.body;
}

TEST_F(FakeForgejoTest, RunsByRelease) {
  for (const char* version : {"11.0.6", "14.0.0", "15.0.0"}) {
    FakeForgejo f(version);
    setUp(f);
    f.addRun("o/r", {.ref = "refs/heads/a"});
    f.addRun("o/r", {.ref = "refs/heads/b"});
    f.addRun("o/r", {.ref = "refs/pull/7/head", .triggerEvent = "pull_request"});
    FakeReply reply = f.handle(request(
        "GET", "/api/v1/repos/o/r/actions/runs?ref=refs%2Fheads%2Fa&limit=1", "token " + all_));
    if (std::string(version) == "11.0.6") {
      EXPECT_EQ(reply.status, 404);
      continue;
    }
    auto body = json::parse(reply.body);
    ASSERT_TRUE(body.ok()) << reply.body;
    const json::Array& runs = body->find("workflow_runs")->asArray();
    // Without page the limit is ignored; before v15 so is ref.
    EXPECT_EQ(runs.size(), std::string(version) == "15.0.0" ? 1u : 3u) << version;
  }
  FakeForgejo f;
  setUp(f);
  for (int i = 0; i < 60; ++i) f.addRun("o/r", {});
  auto page = json::parse(
      f.handle(request("GET", "/api/v1/repos/o/r/actions/runs?page=1&limit=100", "")).body);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->find("workflow_runs")->asArray().size(), 50u);  // at most 50 a page
  EXPECT_EQ(page->find("total_count")->asNumber().i, 60);
}

}  // namespace
}  // namespace ostik::fakes
