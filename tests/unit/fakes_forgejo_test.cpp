// The in-memory Forgejo keeps the real server's rules, so that the tests
// built on it catch a client that breaks them.
#include "fakes/fake_forgejo.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "core/text.h"

namespace ostik::fakes {
namespace {

// Passes requests built in memory straight to FakeForgejo::handle() and checks the status, the
// message and what the server stored. request() and basic() build a request and its login,
// message() reduces a reply to the text to compare, and the fixture's setUp() gives a server its
// users, repository, issue and tokens, so it has to run before the tokens are used. Rules that
// changed between releases are tested on servers built with different version strings. State
// builds up within a test, so the order of its requests matters.
FakeRequest request(std::string method, std::string target, std::string auth = "",
                    std::string body = "") {
  FakeRequest r{std::move(method), std::move(target), {}, std::move(body)};
  // An empty auth leaves the header out instead of sending an empty one; that is how the requests
  // without a login are made.
  if (!auth.empty()) r.headers.emplace_back("Authorization", std::move(auth));
  return r;
}

// The colon stays when the secret is empty, so basic(all_, "") sends the token as the user name
// with no password.
std::string basic(const std::string& user, const std::string& secret) {
  return "Basic " + text::base64Encode(user + ":" + secret);
}

// Falls back to the whole body when it is not a JSON object with a message, so a failed comparison
// shows what came instead, and a reply without a body gives "".
std::string message(const FakeReply& reply) {
  auto body = json::parse(reply.body);
  return body && body->isObject() && body->find("message") ? body->find("message")->asString()
                                                           : reply.body;
}

class FakeForgejoTest : public ::testing::Test {
 protected:
  // This is not GoogleTest's SetUp(): each test calls it for every server it builds. A second call
  // replaces all_ and readIssue_, so they belong to the server that was set up last.
  void setUp(FakeForgejo& f) {
    f.addUser("root", {.password = "root-password", .admin = true});
    f.addUser("bot", {.password = "bot-password"});
    f.addRepo("o/r");
    f.addIssue("o/r", 1);
    // root's token may do everything; bot's can read issues but not write to them, which gives the
    // refusals for a missing scope.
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
  // The token is accepted under three spellings of the header and as a Basic user name. An unknown
  // token is refused in the same words whether it is short or 40 characters long.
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
    // An empty message means that it is not compared: a 201 has no message, so message() would
    // return the whole body.
    if (!c.message.empty()) {
      EXPECT_EQ(message(reply), c.message) << c.auth;
    }
  }
  // The five cases with 201 left one comment each, the refused ones none.
  EXPECT_EQ(f.comments("o/r", 1).size(), 5u);
  // Login and scope are in order here, so the refusal is about the missing body text.
  EXPECT_EQ(f.handle(request("POST", comments, "token " + all_, "{}")).status, 422);

  FakeForgejo old("11.0.6+gitea-1.21.0");
  // From here on all_ is a token of the old server and no longer one of f.
  setUp(old);
  EXPECT_EQ(old.handle(request("POST", comments, "TOKEN " + all_, body)).status, 401);
  // An unknown token is reported by this release as a missing user, not as a missing token.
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
  // The name n1 is used again and again: refused attempts leave it free, root's request then takes
  // it for bot, and only after that is it reported as used.
  const std::string good = R"({"name":"n1","scopes":["write:issue"]})";
  EXPECT_EQ(message(create("token " + all_, good)), "auth method not allowed");
  // A token is no password login even when it stands in the password's place.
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
  // The rule works one way: root may create a token for bot, but bot may not create one for root.
  EXPECT_EQ(message(f.handle(
                request("POST", "/api/v1/users/root/tokens", basic("bot", "bot-password"), good))),
            "doer should be the site admin or be same as the contextUser");

  // Before v12.0.2 any Basic login passed, a token header did not.
  FakeForgejo old("12.0.1+gitea-1.22.0");
  setUp(old);
  // The name n1 is free again, because each server keeps its own tokens.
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
  // The token is added directly, so the request below has a valid login and is refused only for
  // the password that must be changed.
  const std::string token = f.addToken("new");
  // Even reading one's own account is refused in this state.
  FakeReply refused = f.handle(request("GET", "/api/v1/users/new", "token " + token));
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(message(refused).starts_with("You must change your password.")) << refused.body;
}

TEST_F(FakeForgejoTest, IssuesAndPullRequestsShareTheirNumbersAndComments) {
  FakeForgejo f;
  setUp(f);
  f.addIssue("o/r", 2, {.title = "a fix", .isPull = true, .headBranch = "fix"});
  f.addIssue("o/r", 3, {.state = "closed", .created = "2026-02-03T04:05:06-05:00"});
  f.addComment("o/r", 3, {.user = "bot", .body = "first", .created = "2026-02-04T00:00:00-05:00"});
  const std::string auth = "token " + readIssue_;

  auto issue = json::parse(f.handle(request("GET", "/api/v1/repos/o/r/issues/3", auth)).body);
  ASSERT_TRUE(issue.ok());
  EXPECT_EQ(issue->find("state")->asString(), "closed");
  // The time comes back with the offset it was given, not converted to UTC.
  EXPECT_EQ(issue->find("created_at")->asString(), "2026-02-03T04:05:06-05:00");
  // A plain issue carries this member as null instead of leaving it out, and the dereference
  // relies on that.
  EXPECT_TRUE(issue->find("pull_request")->isNull());
  auto pull = json::parse(f.handle(request("GET", "/api/v1/repos/o/r/issues/2", auth)).body);
  ASSERT_TRUE(pull.ok());
  EXPECT_FALSE(pull->find("pull_request")->isNull());
  // An unknown issue, the comments of one and an unknown repository all get the same answer.
  for (const char* missing : {"/api/v1/repos/o/r/issues/9", "/api/v1/repos/o/r/issues/9/comments",
                              "/api/v1/repos/o/nope/issues/3"}) {
    FakeReply reply = f.handle(request("GET", missing, auth));
    EXPECT_EQ(reply.status, 404) << missing;
    EXPECT_EQ(message(reply), "The target couldn't be found.") << missing;
  }

  // A pull request takes comments on the issues route; the list is oldest
  // first, whole whatever the limit.
  EXPECT_EQ(f.handle(request("POST", "/api/v1/repos/o/r/issues/2/comments", "token " + all_,
                             R"({"body":"on the PR"})"))
                .status,
            201);
  ASSERT_EQ(f.handle(request("POST", "/api/v1/repos/o/r/issues/3/comments", "token " + all_,
                             R"({"body":"second"})"))
                .status,
            201);
  FakeReply list = f.handle(request("GET", "/api/v1/repos/o/r/issues/3/comments?limit=1", auth));
  auto comments = json::parse(list.body);
  ASSERT_TRUE(comments.ok()) << list.body;
  ASSERT_EQ(comments->asArray().size(), 2u);
  EXPECT_EQ(comments->asArray()[0].find("body")->asString(), "first");
  EXPECT_EQ(comments->asArray()[0].find("created_at")->asString(), "2026-02-04T00:00:00-05:00");
  // The comment was posted with all_, which is root's token, so root is its author.
  EXPECT_EQ(comments->asArray()[1].find("user")->find("login")->asString(), "root");
  EXPECT_EQ(f.comments("o/r", 2).at(0).body, "on the PR");
}

// What a confirmation asks: the comments updated within a window (bounds
// inclusive, on the updated time), a pull request's state, a token's owner;
// and how often each was asked.
TEST_F(FakeForgejoTest, CommentWindowsPullStatesAndTheSignedInUser) {
  FakeForgejo f;
  setUp(f);
  f.addComment("o/r", 1, {.user = "a", .body = "old", .created = "2026-03-01T09:00:00Z"});
  // 10:30+01:00 is 09:30Z, half an hour after the comment was created. It therefore falls in both
  // windows that have 09:30Z as their bound, and out of the one from 10:00Z, where comparing the
  // times as text would have let it in. The other two comments give no updated time and are placed
  // by their created time.
  f.addComment("o/r", 1,
               {.user = "b",
                .body = "edited",
                .created = "2026-03-01T09:00:00Z",
                .updated = "2026-03-01T10:30:00+01:00"});
  f.addComment("o/r", 1, {.user = "c", .body = "new", .created = "2026-03-01T10:00:00Z"});
  const std::string list = "/api/v1/repos/o/r/issues/1/comments";
  // Gives the bodies in order, each followed by a space, and then the X-Total-Count header, as in
  // "edited new 2"; for any other answer it gives the status alone.
  auto bodies = [&](const std::string& query) {
    FakeReply reply = f.handle(request("GET", list + query, "token " + readIssue_));
    std::string out;
    auto parsed = json::parse(reply.body);
    if (reply.status != 200 || !parsed || !parsed->isArray()) return std::to_string(reply.status);
    for (const auto& c : parsed->asArray()) out += c.find("body")->asString() + " ";
    for (const auto& [name, value] : reply.headers) {
      if (name == "X-Total-Count") out += value;
    }
    return out;
  };
  EXPECT_EQ(bodies(""), "old edited new 3");
  // The total counts the comments in the window, not all three of the issue.
  EXPECT_EQ(bodies("?since=2026-03-01T09:30:00Z"), "edited new 2");
  EXPECT_EQ(bodies("?since=2026-03-01T10:00:00Z"), "new 1");
  EXPECT_EQ(bodies("?before=2026-03-01T09:30:00Z"), "old edited 2");
  EXPECT_EQ(bodies("?since=yesterday"), "422");
  // A date without a time is refused, just like a word.
  EXPECT_EQ(bodies("?before=2026-03-01"), "422");
  // Six requests went through bodies(). The two refused ones count, and the query is not part of
  // the path counted.
  EXPECT_EQ(f.calls("GET", list), 6u);

  f.addIssue("o/r", 7, {.isPull = true, .headBranch = "fix"});
  auto pull = [&] {
    FakeReply reply = f.handle(request("GET", "/api/v1/repos/o/r/pulls/7", "token " + all_));
    auto parsed = json::parse(reply.body);
    return parsed->find("state")->asString() + " " +
           (parsed->find("merged")->asBool() ? "merged" : "unmerged");
  };
  EXPECT_EQ(pull(), "open unmerged");
  // A merged pull request has the state closed as well; only the merged member tells it from one
  // closed without merging.
  f.setState("o/r", 7, "closed", true);
  EXPECT_EQ(pull(), "closed merged");
  // Number 1 exists, but as a plain issue, and the pulls route does not find it.
  EXPECT_EQ(f.handle(request("GET", "/api/v1/repos/o/r/pulls/1", "token " + all_)).status, 404);

  FakeReply me = f.handle(request("GET", "/api/v1/user", "token " + all_));
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(json::parse(me.body)->find("login")->asString(), "root");
  EXPECT_EQ(f.handle(request("GET", "/api/v1/user")).status, 401);
  // The token is valid, but its read:issue scope does not cover this route, hence 403 and not 401.
  EXPECT_EQ(f.handle(request("GET", "/api/v1/user", "token " + readIssue_)).status, 403);
}

TEST_F(FakeForgejoTest, AnInternalErrorShowsItsMessageToSiteAdminsOnly) {
  FakeForgejo f;
  setUp(f);
  f.addFile("o/r", ".forgejo/workflows/ci.yml");
  // With write permission and a token for all scopes, bot can dispatch as root can, so the missing
  // message in the second case comes from bot not being a site admin.
  f.setPermission("o/r", "bot", "write");
  const std::string botAll = f.addToken("bot", {"all"});
  const std::string path = "/api/v1/repos/o/r/actions/workflows/ci.yml/dispatches";
  struct Case {
    std::string token;
    std::string body;
    int status;
    std::string message;
  };
  // The form of ref decides the answer: the short name nope cannot be expanded and gives 500,
  // while the full refs/heads/nope is looked up and gives 404.
  const Case cases[] = {
      {all_, R"({"ref":"nope"})", 500, "could not expand reference 'nope'"},
      {botAll, R"({"ref":"nope"})", 500, ""},
      {botAll, R"({"ref":"refs/heads/nope"})", 404, "The target couldn't be found."},
      {botAll, R"({"ref":""})", 400, "ref is empty"},
      {botAll, R"({"ref":"main"})", 204, ""},
  };
  for (const Case& c : cases) {
    FakeReply reply = f.handle(request("POST", path, "token " + c.token, c.body));
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(message(reply), c.message) << c.body;  // a 204 has no body
  }
  FakeReply unknown =
      f.handle(request("POST", "/api/v1/repos/o/r/actions/workflows/x.yml/dispatches",
                       "token " + all_, R"({"ref":"main"})"));
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(message(unknown), "workflow not found");
  // Only the case answered with 204 was recorded; the failed ones left nothing.
  EXPECT_EQ(f.dispatches("o/r").size(), 1u);
}

TEST_F(FakeForgejoTest, RunsByRelease) {
  for (const char* version : {"11.0.6", "14.0.0", "15.0.0"}) {
    FakeForgejo f(version);
    setUp(f);
    // Only this run has the ref asked for, so a server that filters returns 1 and one that does
    // not returns all 3.
    f.addRun("o/r", {.ref = "refs/heads/a"});
    f.addRun("o/r", {.ref = "refs/heads/b"});
    f.addRun("o/r", {.ref = "refs/pull/7/head", .triggerEvent = "pull_request"});
    FakeReply reply = f.handle(request(
        "GET", "/api/v1/repos/o/r/actions/runs?ref=refs%2Fheads%2Fa&limit=1", "token " + all_));
    // The std::string makes this a comparison of text; two char pointers would be compared by
    // address. This release has no such route, so there is no list to read.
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
  // 60 runs lie above the page's cap and below the limit of 100 asked for, so the cap alone
  // decides the page's size, while total_count still gives all 60.
  for (int i = 0; i < 60; ++i) f.addRun("o/r", {});
  // Sent without a login: the runs of this repository can be read without one.
  auto page = json::parse(
      f.handle(request("GET", "/api/v1/repos/o/r/actions/runs?page=1&limit=100", "")).body);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->find("workflow_runs")->asArray().size(), 50u);  // at most 50 a page
  EXPECT_EQ(page->find("total_count")->asNumber().i, 60);
}

}  // namespace
}  // namespace ostik::fakes
