// `ostik forgejo provision` against a fake Forgejo admin API over TLS.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "core/json.h"
#include "e2e/forgejo_fixture.h"

namespace ostik::testing {
namespace {

class ProvisionE2E : public ForgejoE2E {
 protected:
  // ostik-slot-1-bot is missing, ostik-slot-2-bot exists; every token request
  // succeeds with a token named after the user.
  void scriptServer() {
    forgejo_.on("GET", "/api/v1/users/ostik-slot-1-bot",
                {404, R"({"message":"user does not exist"})"});
    forgejo_.on("GET", "/api/v1/users/ostik-slot-2-bot", {200, R"({"login":"ostik-slot-2-bot"})"});
    forgejo_.on("POST", "*", [](const RecordedRequest& req) {
      std::string user = req.path.substr(std::string("/api/v1/users/").size());
      user.resize(user.find('/'));
      return FakeAnswer{201, R"({"id":1,"name":"x","sha1":"sha-)" + user + R"("})"};
    });
    forgejo_.on("POST", "/api/v1/admin/users", {201, R"({"login":"ostik-slot-1-bot"})"});
  }

  // Tokens are created with the admin's Basic login, root:pw.
  RunResult provision(std::vector<std::string> extra, RunOptions opts = {}) {
    std::vector<std::string> args{"forgejo", "provision"};
    args.insert(args.end(), extra.begin(), extra.end());
    opts.env.try_emplace("FORGEJO_ADMIN_USER", "root");
    opts.env.try_emplace("FORGEJO_ADMIN_PASSWORD", "pw");
    return ostik(args, opts);
  }

  static constexpr const char* kBasicRootPw = "Basic cm9vdDpwdw==";

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : forgejo_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

TEST_F(ProvisionE2E, CreatesMissingUsersAndGeneratesATokenForEachSlot) {
  scriptServer();
  const auto before = std::time(nullptr);
  RunResult r = provision({"--slot", "ostik-slot-1", "--slot", "ostik-slot-2", "--admin-token",
                           "admin", "--email-domain", "bots.test"});
  const auto after = std::time(nullptr);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      r.out,
      "SLOT                 USERNAME                       CREATED  TOKEN\n" +
          std::string(90, '-') + "\n" +
          "ostik-slot-1         ostik-slot-1-bot               yes      sha-ostik-slot-1-bot\n"
          "ostik-slot-2         ostik-slot-2-bot               no       sha-ostik-slot-2-bot\n");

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
      expectAuthHeaders(req, "admin");  // --admin-token wins over FORGEJO_TOKEN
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
  EXPECT_EQ(r.out.find(password), std::string::npos);

  std::vector<std::string> names;
  for (std::size_t i : {2u, 4u}) {
    auto body = json::parse(requests[i].body);
    ASSERT_TRUE(body.ok());
    ASSERT_EQ(body->asObject().size(), 2u);
    const std::string name = body->find("name")->asString();
    ASSERT_TRUE(name.starts_with("dispatcher-")) << name;
    const long long stamp = std::stoll(name.substr(11));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // "-" and eight random letters and digits after the time.
    const std::string suffix = name.substr(name.rfind('-') + 1);
    EXPECT_EQ(suffix.size(), 8u) << name;
    names.push_back(name);
    EXPECT_EQ(json::encode(*body->find("scopes")),
              R"(["write:issue","write:repository","read:user"])");
  }
  EXPECT_NE(names[0], names[1]);
}

TEST_F(ProvisionE2E, ShellJsonAndFallbackFormats) {
  scriptServer();
  RunResult shell =
      provision({"--slot", "ostik-slot-2", "--slot", "ostik-slot-1", "--format", "shell"});
  EXPECT_EQ(shell.status, 0) << shell.err;
  EXPECT_EQ(shell.out,
            "--slot-token ostik-slot-2=sha-ostik-slot-2-bot\n"
            "--slot-token ostik-slot-1=sha-ostik-slot-1-bot\n");

  RunResult jsonOut =
      provision({"--slot", "ostik-slot-2", "--slot", "ostik-slot-1", "--format", "json"});
  EXPECT_EQ(jsonOut.status, 0) << jsonOut.err;
  EXPECT_EQ(jsonOut.out, R"([
  {
    "Slot": "ostik-slot-2",
    "Username": "ostik-slot-2-bot",
    "Token": "sha-ostik-slot-2-bot",
    "Created": false
  },
  {
    "Slot": "ostik-slot-1",
    "Username": "ostik-slot-1-bot",
    "Token": "sha-ostik-slot-1-bot",
    "Created": true
  }
]
)");

  for (const char* format : {"JSON", "yaml"}) {
    RunResult table = provision({"--slot", "ostik-slot-2", "--format", format});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_TRUE(table.out.starts_with("SLOT                 USERNAME")) << table.out;
  }
}

TEST_F(ProvisionE2E, SlotNamesAreTakenWholeAndTheHostLosesTrailingSlashes) {
  forgejo_.on("GET", "*", {200, "{}"});
  forgejo_.on("POST", "*", {201, R"({"sha1":"t"})"});
  RunResult r =
      runOstik({"forgejo", "provision", "--slot", "a,b", "--host", forgejo_.host() + "//"},
               {.env = {{"SSL_CERT_FILE", TlsFakeServer::caFile()},
                        {"FORGEJO_TOKEN", "env"},
                        {"FORGEJO_ADMIN_USER", "root"},
                        {"FORGEJO_ADMIN_PASSWORD", "pw"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/v1/users/a,b-bot",
                                               "POST /api/v1/users/a,b-bot/tokens"}));
  expectAuthHeaders(forgejo_.requests()[0], "env");
}

TEST_F(ProvisionE2E, AnswersCutShortAreJudgedByTheirStatus) {
  forgejo_.on("GET", "/api/v1/users/s-bot",
              {.status = 404, .body = R"({"message":"user does not exist"})", .cutShort = true});
  forgejo_.on("POST", "/api/v1/admin/users",
              {.status = 201, .body = R"({"login":"s-bot"})", .cutShort = true});
  forgejo_.on("POST", "/api/v1/users/s-bot/tokens", {201, R"({"sha1":"t1"})"});
  RunResult r = provision({"--slot", "s", "--format", "shell"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "--slot-token s=t1\n");
  EXPECT_EQ(forgejo_.requestCount(), 3u);
}

TEST_F(ProvisionE2E, FailuresEndTheRunBeforeAnythingIsPrinted) {
  expectFailure(provision({}, withoutToken()), "at least one --slot is required");
  EXPECT_EQ(forgejo_.requestCount(), 0u);
  // Without an admin token the user calls go with the Basic login too.
  forgejo_.on("GET", "/api/v1/users/s-bot", {200, ""});
  forgejo_.on("POST", "/api/v1/users/s-bot/tokens", {201, R"({"sha1":"t"})"});
  EXPECT_EQ(provision({"--slot", "s"}, withoutToken()).status, 0);
  EXPECT_EQ(forgejo_.requests().front().header("Authorization"), kBasicRootPw);
  forgejo_.clearRequests();

  struct Case {
    const char* name;
    FakeAnswer lookup, create, token;
    std::string message;
  };
  const Case cases[] = {
      {"lookup status",
       {500, "oops"},
       {},
       {},
       R"(checking user "s-bot": GET users/s-bot returned HTTP 500)"},
      {"create status",
       {404, ""},
       {200, "  already\n"},
       {},
       R"(creating user "s-bot": create user "s-bot": HTTP 200: already)"},
      {"token status",
       {200, ""},
       {},
       {200, " {\"sha1\":\"x\"} "},
       R"(generating token for "s-bot": generate token for "s-bot": HTTP 200: {"sha1":"x"})"},
      {"token without sha1",
       {200, ""},
       {},
       {201, R"({"sha1":""})"},
       R"(generating token for "s-bot": generate token for "s-bot": response missing sha1 field)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forgejo_.on("GET", "/api/v1/users/s-bot", c.lookup);
    forgejo_.on("POST", "/api/v1/admin/users", c.create);
    forgejo_.on("POST", "/api/v1/users/s-bot/tokens", c.token);
    expectFailure(provision({"--slot", "s"}), c.message);
  }

  forgejo_.on("POST", "/api/v1/users/s-bot/tokens", {201, "not json"});
  RunResult notJson = provision({"--slot", "s"});
  EXPECT_EQ(notJson.status, 1);
  EXPECT_TRUE(
      notJson.err.starts_with(R"(Error: generating token for "s-bot": parse token response: )"))
      << notJson.err;

  // A failure at the second slot loses the first slot's new token.
  forgejo_.clearRequests();
  forgejo_.on("GET", "/api/v1/users/ok-bot", {200, ""});
  forgejo_.on("POST", "/api/v1/users/ok-bot/tokens", {201, R"({"sha1":"lost"})"});
  forgejo_.on("GET", "/api/v1/users/bad-bot", {403, ""});
  expectFailure(provision({"--slot", "ok", "--slot", "bad", "--slot", "never"}),
                R"(checking user "bad-bot": GET users/bad-bot returned HTTP 403)");
  EXPECT_EQ(forgejo_.requestCount(), 3u);
}

}  // namespace
}  // namespace ostik::testing
