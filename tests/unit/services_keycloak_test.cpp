#include "services/keycloak.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "fakes/fake_cluster.h"

namespace ostik::services {
namespace {

TEST(ShellQuote, AlwaysMakesOneSingleQuotedWord) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "''"},
      {"kube", "'kube'"},
      {"a'b", "'a'\\''b'"},
      {"'", "''\\'''"},
      {"$x `y` \"z\"\n", "'$x `y` \"z\"\n'"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::shellQuote(c.in), c.want) << c.in;
}

TEST(KeycloakScript, LogsInWithThePodsPasswordThenCreatesTheUser) {
  KeycloakUser user{"jane@example.com", "", "", "kube"};
  EXPECT_EQ(keycloakAddUserScript(user),
            "printf '%s\\n' \"$KEYCLOAK_ADMIN_PASSWORD\" | "
            "KC_CLI_PASSWORD=\"$KEYCLOAK_ADMIN_PASSWORD\" "
            "/opt/bitnami/keycloak/bin/kcadm.sh config credentials --config /tmp/kcadm.config "
            "--server http://localhost:8080 --realm master --user keycloak && "
            "/opt/bitnami/keycloak/bin/kcadm.sh create users --config /tmp/kcadm.config "
            "-r 'kube' -s 'email=\"jane@example.com\"' -s 'username=\"jane@example.com\"' "
            "-s enabled=true -s emailVerified=true -s 'firstName=\"\"' -s 'lastName=\"\"'");

  user = {"o'k@example.com", "Ann Marie", "O'Neil", "my realm"};
  std::string script = keycloakAddUserScript(user);
  EXPECT_NE(script.find(" -r 'my realm' -s 'email=\"o'\\''k@example.com\"' "
                        "-s 'username=\"o'\\''k@example.com\"' -s enabled=true "
                        "-s emailVerified=true -s 'firstName=\"Ann Marie\"' "
                        "-s 'lastName=\"O'\\''Neil\"'"),
            std::string::npos)
      << script;
}

TEST(KeycloakScript, ExecArgumentsKeepEachValueWhole) {
  EXPECT_EQ(keycloakExecArgv("auth ns", "pod/keycloak 0", "s c r i p t"),
            (std::vector<std::string>{"kubectl", "-n", "auth ns", "exec", "pod/keycloak 0", "--",
                                      "bash", "-c", "s c r i p t"}));
}

// The script runs in the fake Keycloak pod: a real bash with the pod's
// environment, and a kcadm.sh that reads each -s value the way the real one
// does (JSON first) and keeps the users it creates, so both the quoting and
// the values as Keycloak stores them are proven.
class KeycloakScriptInThePod : public ::testing::Test {
 protected:
  // Runs the script through kubectl exec as the command does; its output.
  ProcessOutput run(const fakes::KeycloakPod& pod, const KeycloakUser& user) {
    std::vector<std::string> argv =
        keycloakExecArgv(pod.ns, pod.workload, keycloakAddUserScript(user));
    argv[0] = cluster_.binDir() + "/kubectl";
    ProcessOptions options;
    options.captureStderr = true;
    options.keepFailedOutput = true;
    auto result = runProcess(argv, options);
    EXPECT_TRUE(result.ok()) << result.error().message();
    return result ? *result : ProcessOutput{};
  }

  // The stored user with this e-mail.
  json::Value stored(const fakes::KeycloakPod& pod, const KeycloakUser& user) {
    for (const json::Value& u : cluster_.keycloakUsers(pod, user.realm)) {
      const json::Value* email = u.find("email");
      if (email && email->isString() && email->asString() == user.email) return u;
    }
    ADD_FAILURE() << "no user " << user.email;
    return json::Value();
  }

  static std::string text(const json::Value& user, const char* name) {
    const json::Value* v = user.find(name);
    return v != nullptr && v->isString() ? v->asString() : "<not a string>";
  }

  fakes::FakeCluster cluster_;
};

TEST_F(KeycloakScriptInThePod, HostileValuesArriveAsOneUnchangedWord) {
  const std::string pwned = "/tmp/pwned";  // in the pod
  const fakes::KeycloakPod pod{.adminPassword = "pw with 'quote' and $dollar",
                               .realms = {"master", "it's a realm"}};
  cluster_.addKeycloak(pod);
  const KeycloakUser user{
      "o'brien+$HOME@example.com; touch " + pwned,
      "Ann `touch " + pwned + "` $(touch " + pwned + ")",
      "line one\nline two\t'' \\ \" * ?",
      "it's a realm",
  };
  ProcessOutput out = run(pod, user);
  EXPECT_EQ(out.exitStatus, 0) << out.err;
  EXPECT_EQ(out.out, "");

  auto calls = cluster_.kcadmCalls(pod);
  ASSERT_EQ(calls.size(), 2u);
  // The password is in no argument list: kcadm.sh finds it in KC_CLI_PASSWORD
  // (Keycloak 25 and later) or on its standard input (older releases).
  EXPECT_EQ(calls[0], (std::vector<std::string>{
                          "config", "credentials", "--config", "/tmp/kcadm.config", "--server",
                          "http://localhost:8080", "--realm", "master", "--user", "keycloak"}));
  ASSERT_EQ(calls[1].size(), 18u);
  EXPECT_EQ(std::vector<std::string>(calls[1].begin(), calls[1].begin() + 6),
            (std::vector<std::string>{"create", "users", "--config", "/tmp/kcadm.config", "-r",
                                      user.realm}));
  json::Value got = stored(pod, user);
  EXPECT_EQ(text(got, "username"), text::toLowerAscii(user.email));
  EXPECT_EQ(text(got, "firstName"), user.firstName);
  EXPECT_EQ(text(got, "lastName"), user.lastName);
  ASSERT_TRUE(got.find("enabled") && got.find("enabled")->isBool());
  EXPECT_TRUE(got.find("enabled")->asBool());
  ASSERT_TRUE(got.find("emailVerified") && got.find("emailVerified")->isBool());
  EXPECT_TRUE(got.find("emailVerified")->asBool());
  EXPECT_FALSE(std::filesystem::exists(cluster_.hostPath(pod.ns, pod.pod, pod.container, pwned)));
}

TEST_F(KeycloakScriptInThePod, EveryNameReachesKeycloakAsText) {
  // Values that kcadm.sh would read as JSON null, a boolean, a number, an
  // array, or as a quoted legacy value, and the empty value it would send as
  // null.
  const fakes::KeycloakPod pod;
  cluster_.addKeycloak(pod);
  int n = 0;
  for (const std::string name : {"null", "true", "123", "[1]", "'t Hooft", "\"x\"", ""}) {
    SCOPED_TRACE(name);
    const KeycloakUser user{"user" + std::to_string(++n) + "@b.c", name, name, "kube"};
    ProcessOutput out = run(pod, user);
    EXPECT_EQ(out.exitStatus, 0) << out.err;
    json::Value got = stored(pod, user);
    EXPECT_EQ(text(got, "firstName"), name);
    EXPECT_EQ(text(got, "lastName"), name);
  }
}

}  // namespace
}  // namespace ostik::services
