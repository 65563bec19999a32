// `ostik forgejo provision` against the in-memory Forgejo over TLS. Per-test
// rules stand only for answers no server state gives: a 500, a 200 where
// the server says 201, a token answer without its token or not JSON, an
// answer cut short.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "e2e/forgejo_fixture.h"

namespace ostik::testing {
namespace {

// Drives "forgejo provision" through its three steps for a slot: look up the bot user, create it
// if it is missing, make a token for it. scriptServer() sets up a new Forgejo with a site admin
// and makes the admin's token the default; provision() adds the admin's password login and runs
// the command. The results are then read from the fake through tokenOf() and from the recorded
// requests through calls(). The Forgejo state is new after each scriptServer(), but requests and
// answer rules belong to the server, which lives as long as the test.
class ProvisionE2E : public ForgejoE2E {
 protected:
  // A new Forgejo: the site admin root (password "pw", a token of its own
  // given as FORGEJO_TOKEN) and ostik-slot-2-bot; ostik-slot-1-bot is
  // missing.
  fakes::FakeForgejo& scriptServer() {
    fakes::FakeForgejo& fake = useFake();
    fake.addUser("root", {.password = "pw", .admin = true});
    // Overwrites the token of dev that useFake() has just stored. The other order would leave the
    // runs with a user who is no site admin.
    token_ = fake.addToken("root", {"all"});
    fake.addUser("ostik-slot-2-bot", {.password = "unknown-to-ostik"});
    return fake;
  }

  // The token Forgejo made for `user`, when it made one.
  std::string tokenOf(const std::string& user) const {
    auto tokens = fake_->tokens(user);
    // Also serves as a check, so some tests call it and ignore the result. It is an EXPECT because
    // the ASSERT macros return without a value and cannot stand in a function that returns a
    // string.
    EXPECT_EQ(tokens.size(), 1u) << user;
    return tokens.empty() ? "" : tokens[0].sha1;
  }

  // Tokens are created with the admin's Basic login, root:pw.
  RunResult provision(std::vector<std::string> extra, RunOptions opts = {}) {
    std::vector<std::string> args{"forgejo", "provision"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Set only where the test has not done so itself, which lets a case try a wrong password.
    opts.env.try_emplace("FORGEJO_ADMIN_USER", "root");
    opts.env.try_emplace("FORGEJO_ADMIN_PASSWORD", "pw");
    return ostik(args, opts);
  }

  // The Authorization value expected on requests that go out with the admin's login in place of a
  // token.
  static constexpr const char* kBasicRootPw = "Basic cm9vdDpwdw==";

  // Lists method and target in the order the requests arrived, so comparing the whole list checks
  // the order of the steps and also that no further request was made.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : forgejo_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

TEST_F(ProvisionE2E, CreatesMissingUsersAndGeneratesATokenForEachSlot) {
  fakes::FakeForgejo& fake = scriptServer();
  // A second token for the same admin. It differs from token_, so the headers show which of the
  // two was used.
  const std::string adminToken = fake.addToken("root", {"all"});
  // Taken on both sides of the run, so the time inside the token names can be checked against a
  // range instead of a guess.
  const auto before = std::time(nullptr);
  RunResult r = provision({"--slot", "ostik-slot-1", "--slot", "ostik-slot-2", "--admin-token",
                           adminToken, "--email-domain", "bots.test"});
  const auto after = std::time(nullptr);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "SLOT                 USERNAME                       CREATED  TOKEN\n" +
                       std::string(90, '-') + "\n" +
                       "ostik-slot-1         ostik-slot-1-bot               yes      " +
                       tokenOf("ostik-slot-1-bot") + "\n" +
                       "ostik-slot-2         ostik-slot-2-bot               no       " +
                       tokenOf("ostik-slot-2-bot") + "\n");
  ASSERT_EQ(fake.createdUsers().size(), 1u);
  EXPECT_EQ(fake.createdUsers()[0].email, "ostik-slot-1-bot@bots.test");
  EXPECT_FALSE(fake.createdUsers()[0].mustChangePassword);

  // One slot is finished before the next begins. ostik-slot-2-bot exists, so its lookup is
  // followed directly by the token. The positions in this list are the indexes used on requests
  // further down.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "GET /api/v1/users/ostik-slot-1-bot",
                         "POST /api/v1/admin/users",
                         "POST /api/v1/users/ostik-slot-1-bot/tokens",
                         "GET /api/v1/users/ostik-slot-2-bot",
                         "POST /api/v1/users/ostik-slot-2-bot/tokens",
                     }));
  auto requests = forgejo_.requests();
  for (const auto& req : requests) {
    if (req.path.ends_with("/tokens")) {
      EXPECT_EQ(req.header("Authorization"), kBasicRootPw);  // only a password login may
      EXPECT_EQ(req.header("Accept"), "application/json");
    } else {
      expectAuthHeaders(req, adminToken);  // --admin-token wins over FORGEJO_TOKEN
    }
    EXPECT_EQ(req.header("Content-Type"), "application/json") << req.target;
  }

  // The creation body: keys in order, a fresh 32-character password that
  // appears nowhere in the output.
  auto created = json::parse(requests[1].body);
  ASSERT_TRUE(created.ok()) << requests[1].body;
  const json::Object& members = created->asObject();
  std::vector<std::string> keys;
  for (const auto& [key, value] : members) keys.push_back(key);
  // The list is exact: a member added to the request or dropped from it fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "login_name", "must_change_password",
                                            "password", "send_notify", "source_id", "username"}));
  EXPECT_EQ(created->find("email")->asString(), "ostik-slot-1-bot@bots.test");
  EXPECT_EQ(created->find("login_name")->asString(), "ostik-slot-1-bot");
  EXPECT_EQ(created->find("username")->asString(), "ostik-slot-1-bot");
  EXPECT_FALSE(created->find("must_change_password")->asBool());
  EXPECT_FALSE(created->find("send_notify")->asBool());
  EXPECT_EQ(created->find("source_id")->asNumber().i, 0);
  const std::string password = created->find("password")->asString();
  ASSERT_EQ(password.size(), 32u);
  EXPECT_EQ(
      password.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
      std::string::npos);
  // stdout is enough here, since stderr has been found empty above.
  EXPECT_EQ(r.out.find(password), std::string::npos);

  std::vector<std::string> names;
  // The two token requests, by their place in the list of calls above.
  for (std::size_t i : {2u, 4u}) {
    auto body = json::parse(requests[i].body);
    ASSERT_TRUE(body.ok());
    ASSERT_EQ(body->asObject().size(), 2u);
    const std::string name = body->find("name")->asString();
    ASSERT_TRUE(name.starts_with("dispatcher-")) << name;
    // "dispatcher-" has 11 characters, so the rest starts with the time, and stoll() stops at the
    // next "-". From "dispatcher-1700000000-ab12cd34" it reads 1700000000, and the part after the
    // last "-" is "ab12cd34".
    const long long stamp = std::stoll(name.substr(11));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // "-" and eight random letters and digits after the time.
    const std::string suffix = name.substr(name.rfind('-') + 1);
    EXPECT_EQ(suffix.size(), 8u) << name;
    names.push_back(name);
    // Compared as encoded text, so the order in which the scopes are sent counts too.
    EXPECT_EQ(json::encode(*body->find("scopes")),
              R"(["write:issue","write:repository","read:user"])");
  }
  // Both tokens may be made within the same second, so the time alone would not tell them apart;
  // the random suffix has to.
  EXPECT_NE(names[0], names[1]);
}

TEST_F(ProvisionE2E, ShellJsonAndFallbackFormats) {
  scriptServer();
  // The slots are given as 2, then 1, to show that the output follows the flags and is not sorted.
  RunResult shell =
      provision({"--slot", "ostik-slot-2", "--slot", "ostik-slot-1", "--format", "shell"});
  EXPECT_EQ(shell.status, 0) << shell.err;
  // tokenOf() reads the current fake, so this comparison has to come before the next
  // scriptServer(), which throws these tokens away.
  EXPECT_EQ(shell.out, "--slot-token ostik-slot-2=" + tokenOf("ostik-slot-2-bot") +
                           "\n"
                           "--slot-token ostik-slot-1=" +
                           tokenOf("ostik-slot-1-bot") + "\n");

  scriptServer();  // ostik-slot-1-bot is missing again
  RunResult jsonOut =
      provision({"--slot", "ostik-slot-2", "--slot", "ostik-slot-1", "--format", "json"});
  EXPECT_EQ(jsonOut.status, 0) << jsonOut.err;
  // "Created" is a JSON boolean, and the two slots show both its values.
  EXPECT_EQ(jsonOut.out, R"([
  {
    "Slot": "ostik-slot-2",
    "Username": "ostik-slot-2-bot",
    "Token": ")" + tokenOf("ostik-slot-2-bot") +
                             R"(",
    "Created": false
  },
  {
    "Slot": "ostik-slot-1",
    "Username": "ostik-slot-1-bot",
    "Token": ")" + tokenOf("ostik-slot-1-bot") +
                             R"(",
    "Created": true
  }
]
)");

  // Format names are matched with their case: "JSON" is as unknown as "yaml", and both fall back
  // to the table with status 0. Only the heading is compared, since each run gives the same bot
  // one more token and tokenOf() accepts just one.
  for (const char* format : {"JSON", "yaml"}) {
    RunResult table = provision({"--slot", "ostik-slot-2", "--format", format});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_TRUE(table.out.starts_with("SLOT                 USERNAME")) << table.out;
  }
}

TEST_F(ProvisionE2E, SlotNamesAreTakenWholeAndTheHostLosesTrailingSlashes) {
  // Only the paths matter here: the fake holds a name no real server would.
  scriptServer().addUser("a,b-bot");
  // Calls runOstik() directly because ostik() would add its own --host, and this test needs one
  // that ends in slashes.
  RunResult r =
      runOstik({"forgejo", "provision", "--slot", "a,b", "--host", forgejo_.host() + "//"},
               {.env = {{"SSL_CERT_FILE", TlsFakeServer::caFile()},
                        {"FORGEJO_TOKEN", token_},
                        {"FORGEJO_ADMIN_USER", "root"},
                        {"FORGEJO_ADMIN_PASSWORD", "pw"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  // One lookup and one token: the comma did not split the name into two slots, and the slashes of
  // the host did not get into the paths.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/v1/users/a,b-bot",
                                               "POST /api/v1/users/a,b-bot/tokens"}));
  expectAuthHeaders(forgejo_.requests()[0]);
  tokenOf("a,b-bot");
}

TEST_F(ProvisionE2E, AnswersCutShortAreJudgedByTheirStatus) {
  fakes::FakeForgejo& fake = scriptServer();
  // The server's own answers, each cut short after half its body.
  auto cutShort = [&fake](const RecordedRequest& r) {
    // The fake really handles the request, so s-bot is created in its state even though the client
    // gets only part of the answer.
    fakes::FakeReply reply = fake.handle({r.method, r.target, r.headers, r.body});
    return FakeAnswer{.status = reply.status,
                      .body = std::move(reply.body),
                      .headers = std::move(reply.headers),
                      .cutShort = true};
  };
  // s-bot is missing, so the cut answer is a 404 that must lead to the creation, whose own cut
  // answer must count as a success. The token request has no rule, because there the body is
  // needed for the token itself.
  forgejo_.on("GET", "/api/v1/users/s-bot", cutShort);
  forgejo_.on("POST", "/api/v1/admin/users", cutShort);
  RunResult r = provision({"--slot", "s", "--format", "shell"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fake.userExists("s-bot"));
  EXPECT_EQ(r.out, "--slot-token s=" + tokenOf("s-bot") + "\n");
  // Lookup, creation and token: a body cut short must not cause a second try.
  EXPECT_EQ(forgejo_.requestCount(), 3u);
}

TEST_F(ProvisionE2E, FailuresEndTheRunBeforeAnythingIsPrinted) {
  // Runs before scriptServer() has set up a Forgejo; the missing --slot has to be noticed without
  // one.
  expectFailure(provision({}, withoutToken()), "at least one --slot is required");
  EXPECT_EQ(forgejo_.requestCount(), 0u);
  // Without an admin token the user calls go with the Basic login too.
  scriptServer().addUser("s-bot");
  EXPECT_EQ(provision({"--slot", "s"}, withoutToken()).status, 0);
  // The first request is the lookup of s-bot, which would carry the admin token if there were one.
  EXPECT_EQ(forgejo_.requests().front().header("Authorization"), kBasicRootPw);
  tokenOf("s-bot");

  // The end of the server's JSON errors. Failed creations and failed tokens quote the server's
  // answer, whereas a failed lookup reports only the status.
  const std::string url = R"(","url":"https://forgejo.test/api/swagger"})";
  struct StateCase {
    const char* name;
    // Seeds the new server and the run's environment.
    std::function<void(fakes::FakeForgejo&, RunOptions&)> seed;
    std::string message;
  };
  // The cases stop at different steps. A token without read:user or an unknown one fails at the
  // lookup; a user who is no admin gets past it and fails at the creation, as does an address
  // already taken; a wrong password matters only when the token is made.
  const StateCase refusals[] = {
      {"admin token of a user who is no site admin",
       [](fakes::FakeForgejo& f, RunOptions& o) {
         f.addUser("plain");
         o.env["FORGEJO_TOKEN"] = f.addToken("plain", {"all"});
       },
       R"(creating user "s-bot": create user "s-bot": HTTP 403: {"message":"user should be )"
       R"(the site admin)" +
           url},
      {"admin token without read:user",
       [](fakes::FakeForgejo& f, RunOptions& o) {
         o.env["FORGEJO_TOKEN"] = f.addToken("root", {"write:admin"});
       },
       R"(checking user "s-bot": GET users/s-bot returned HTTP 403)"},
      {"unknown admin token",
       [](fakes::FakeForgejo&, RunOptions& o) { o.env["FORGEJO_TOKEN"] = std::string(40, '7'); },
       R"(checking user "s-bot": GET users/s-bot returned HTTP 401)"},
      {"e-mail already in use",
       [](fakes::FakeForgejo& f, RunOptions&) {
         f.addUser("someone", {.email = "s-bot@quillfen.dev"});
       },
       R"(creating user "s-bot": create user "s-bot": HTTP 422: {"message":"e-mail already in )"
       R"(use [email: s-bot@quillfen.dev])" +
           url},
      {"wrong admin password",
       [](fakes::FakeForgejo& f, RunOptions& o) {
         // With the bot already there the run goes straight from the lookup to the token, the step
         // that uses the password.
         f.addUser("s-bot");
         o.env["FORGEJO_ADMIN_PASSWORD"] = "not-pw";
       },
       R"(generating token for "s-bot": generate token for "s-bot": HTTP 401: {"message":)"
       R"("user's password is invalid [name: root])" +
           url},
  };
  for (const StateCase& c : refusals) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that a user or an address seeded by one does not change the
    // next. seed() must run before provision(), as it may put a token of this new server into the
    // environment.
    fakes::FakeForgejo& fake = scriptServer();
    RunOptions opts;
    c.seed(fake, opts);
    expectFailure(provision({"--slot", "s"}, opts), c.message);
    EXPECT_TRUE(fake.tokens("s-bot").empty());
  }

  // A failure at the second slot loses the first slot's new token: bad-bot's
  // address is taken.
  fakes::FakeForgejo& again = scriptServer();
  again.addUser("ok-bot");
  again.addUser("other", {.email = "bad-bot@quillfen.dev"});
  // Needed because calls() reads the requests kept by the server, which a new Forgejo does not
  // clear; the cases above would be listed as well.
  forgejo_.clearRequests();
  RunResult lost = provision({"--slot", "ok", "--slot", "bad", "--slot", "never"});
  expectFailure(lost,
                R"(creating user "bad-bot": create user "bad-bot": HTTP 422: {"message":"e-mail )"
                R"(already in use [email: bad-bot@quillfen.dev])" +
                    url);
  // The token exists on the server although the run printed nothing, so its value cannot be had
  // from the output.
  tokenOf("ok-bot");
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "GET /api/v1/users/ok-bot", "POST /api/v1/users/ok-bot/tokens",
                         "GET /api/v1/users/bad-bot", "POST /api/v1/admin/users"}));

  // Answers no server gives, each for a slot of its own over a server that
  // holds s2-bot, s3-bot and s4-bot.
  fakes::FakeForgejo& fake = scriptServer();
  // s1 and s5 are left out on purpose: the lookup of s1-bot is answered by a rule, and s5-bot has
  // to be missing for its run to reach the creation.
  for (const char* bot : {"s2-bot", "s3-bot", "s4-bot"}) fake.addUser(bot);
  struct Case {
    const char* slot;
    std::string path;  // of the request answered by `answer`
    FakeAnswer answer;
    std::string message;
  };
  // A 200 is refused where a 201 is due, even with a token in the body, and an empty sha1 counts
  // as a missing one. Blanks round a body are trimmed in the message: "  already\n" becomes
  // "already".
  const Case cases[] = {
      {"s1",
       "/api/v1/users/s1-bot",
       {500, "oops"},
       R"(checking user "s1-bot": GET users/s1-bot returned HTTP 500)"},
      {"s5",
       "/api/v1/admin/users",
       {200, "  already\n"},
       R"(creating user "s5-bot": create user "s5-bot": HTTP 200: already)"},
      {"s2",
       "/api/v1/users/s2-bot/tokens",
       {200, " {\"sha1\":\"x\"} "},
       R"(generating token for "s2-bot": generate token for "s2-bot": HTTP 200: {"sha1":"x"})"},
      {"s3",
       "/api/v1/users/s3-bot/tokens",
       {201, R"({"sha1":""})"},
       R"(generating token for "s3-bot": generate token for "s3-bot": response missing sha1 )"
       R"(field)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    // Only the rule for s1 stands in for a lookup, which is a GET; the other paths are for
    // creating a user or a token, both POST.
    forgejo_.on(c.path.ends_with("/s1-bot") ? "GET" : "POST", c.path, c.answer);
    expectFailure(provision({"--slot", c.slot}), c.message);
  }

  // Kept out of the table because only the start of the message is compared; the text after it is
  // left open.
  forgejo_.on("POST", "/api/v1/users/s4-bot/tokens", {201, "not json"});
  RunResult notJson = provision({"--slot", "s4"});
  EXPECT_EQ(notJson.status, 1);
  EXPECT_TRUE(
      notJson.err.starts_with(R"(Error: generating token for "s4-bot": parse token response: )"))
      << notJson.err;
}

}  // namespace
}  // namespace ostik::testing
