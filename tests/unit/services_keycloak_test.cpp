#include "services/keycloak.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ostik::services {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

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

// How kcadm.sh reads the value of "-s name=value": as JSON when it parses as
// JSON, else (a legacy rule) with surrounding quotes stripped, else as text.
// A value that starts with a quote but is no JSON and does not end with one
// aborts the command (an error here).
Result<json::Value> kcadmReads(const std::string& value) {
  if (auto parsed = json::parse(value)) return *parsed;
  if (value.starts_with('\'') || value.starts_with('"')) {
    if (value.size() < 2 || value.back() != value.front()) {
      return Error("Invalid string value: " + value);
    }
    return json::Value(value.substr(1, value.size() - 2));
  }
  if (value.empty()) return json::Value();  // read as a missing node: null
  return json::Value(value);
}

// The script runs under a real bash with a stand-in kcadm.sh that records
// every argument it gets, the KC_CLI_PASSWORD it sees and, for the login, its
// standard input, so the quoting is proven by the shell itself.
class KeycloakScriptUnderBash : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = dir_ / "calls";
    standIn_ = dir_ / "kcadm.sh";
    const std::string env = (dir_ / "env").string();
    const std::string input = (dir_ / "stdin").string();
    dir_.write("kcadm.sh", "#!/bin/sh\nprintf 'CALL\\0' >> '" + record_.string() +
                               "'\nprintf '%s\\0' \"$@\" >> '" + record_.string() +
                               "'\nprintf '%s\\0' \"${KC_CLI_PASSWORD-unset}\" >> '" + env +
                               "'\nif [ \"$1\" = config ]; then cat > '" + input + "'; fi\n");
    ::chmod(standIn_.c_str(), 0755);
  }

  // The -s settings of the create call as kcadm.sh reads them.
  std::map<std::string, json::Value> settings(const std::vector<std::string>& create) {
    std::map<std::string, json::Value> out;
    for (std::size_t i = 0; i + 1 < create.size(); ++i) {
      if (create[i] != "-s") continue;
      const std::string& arg = create[i + 1];
      const std::size_t eq = arg.find('=');
      auto value = kcadmReads(arg.substr(eq + 1));
      EXPECT_TRUE(value.ok()) << arg;
      if (value) out[arg.substr(0, eq)] = *value;
    }
    return out;
  }

  // Runs the script with the pod's script path pointing at the stand-in.
  void run(const KeycloakUser& user) {
    std::string script = keycloakAddUserScript(user);
    const std::string kcadm = kKcadmPath;
    int replaced = 0;
    for (auto at = script.find(kcadm); at != std::string::npos; at = script.find(kcadm, at)) {
      script.replace(at, kcadm.size(), standIn_.string());
      at += standIn_.string().size();
      ++replaced;
    }
    ASSERT_EQ(replaced, 2);
    auto result = runProcess({"bash", "-c", script});
    ASSERT_TRUE(result.ok()) << result.error().message();
  }

  // The recorded calls, each a list of arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    const std::string all = ostik::testing::readFile(record_);
    for (std::size_t start = 0; start < all.size();) {
      std::size_t end = all.find('\0', start);
      std::string word = all.substr(start, end - start);
      if (word == "CALL") {
        out.emplace_back();
      } else {
        out.back().push_back(word);
      }
      start = end + 1;
    }
    return out;
  }

  TempDir dir_;
  std::filesystem::path record_;
  std::filesystem::path standIn_;
};

TEST_F(KeycloakScriptUnderBash, HostileValuesArriveAsOneUnchangedWord) {
  const std::string pwned = (dir_ / "pwned").string();
  ScopedEnv password("KEYCLOAK_ADMIN_PASSWORD", "pw with 'quote' and $dollar");
  const KeycloakUser user{
      "o'brien+$HOME@example.com; touch " + pwned,
      "Ann `touch " + pwned + "` $(touch " + pwned + ")",
      "line one\nline two\t'' \\ \" * ?",
      "it's a realm",
  };
  run(user);

  auto got = calls();
  ASSERT_EQ(got.size(), 2u);
  // The password is in no argument list: kcadm.sh finds it in KC_CLI_PASSWORD
  // (Keycloak 25 and later) or on its standard input (older releases).
  EXPECT_EQ(got[0], (std::vector<std::string>{
                        "config", "credentials", "--config", "/tmp/kcadm.config", "--server",
                        "http://localhost:8080", "--realm", "master", "--user", "keycloak"}));
  EXPECT_EQ(ostik::testing::readFile(dir_ / "stdin"), "pw with 'quote' and $dollar\n");
  EXPECT_EQ(ostik::testing::readFile(dir_ / "env"),
            std::string("pw with 'quote' and $dollar\0", 28) + std::string("unset\0", 6));
  ASSERT_EQ(got[1].size(), 18u);
  EXPECT_EQ(std::vector<std::string>(got[1].begin(), got[1].begin() + 6),
            (std::vector<std::string>{"create", "users", "--config", "/tmp/kcadm.config", "-r",
                                      user.realm}));
  auto set = settings(got[1]);
  EXPECT_EQ(set["email"].asString(), user.email);
  EXPECT_EQ(set["username"].asString(), user.email);
  EXPECT_EQ(set["firstName"].asString(), user.firstName);
  EXPECT_EQ(set["lastName"].asString(), user.lastName);
  EXPECT_TRUE(set["enabled"].asBool());
  EXPECT_TRUE(set["emailVerified"].asBool());
  EXPECT_FALSE(std::filesystem::exists(pwned));
}

TEST_F(KeycloakScriptUnderBash, EveryNameReachesKeycloakAsText) {
  // Values that kcadm.sh would read as JSON null, a boolean, a number, an
  // array, or as a quoted legacy value, and the empty value it would send as
  // null.
  for (const std::string name : {"null", "true", "123", "[1]", "'t Hooft", "\"x\"", ""}) {
    std::filesystem::remove(record_);
    run({"a@b.c", name, name, "kube"});
    auto got = calls();
    ASSERT_EQ(got.size(), 2u);
    auto set = settings(got[1]);
    ASSERT_TRUE(set["firstName"].isString()) << name;
    EXPECT_EQ(set["firstName"].asString(), name);
    ASSERT_TRUE(set["lastName"].isString()) << name;
    EXPECT_EQ(set["lastName"].asString(), name);
  }
}

}  // namespace
}  // namespace ostik::services
