#include "services/keycloak.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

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
            "/opt/bitnami/keycloak/bin/kcadm.sh config credentials --config /tmp/kcadm.config "
            "--server http://localhost:8080 --realm master --user keycloak "
            "--password \"$KEYCLOAK_ADMIN_PASSWORD\" && "
            "/opt/bitnami/keycloak/bin/kcadm.sh create users --config /tmp/kcadm.config "
            "-r 'kube' -s email='jane@example.com' -s username='jane@example.com' "
            "-s enabled=true -s emailVerified=true -s firstName='' -s lastName=''");

  user = {"o'k@example.com", "Ann Marie", "O'Neil", "my realm"};
  std::string script = keycloakAddUserScript(user);
  EXPECT_NE(script.find(" -r 'my realm' -s email='o'\\''k@example.com' "
                        "-s username='o'\\''k@example.com' -s enabled=true "
                        "-s emailVerified=true -s firstName='Ann Marie' -s lastName='O'\\''Neil'"),
            std::string::npos)
      << script;
}

TEST(KeycloakScript, ExecArgumentsKeepEachValueWhole) {
  EXPECT_EQ(keycloakExecArgv("auth ns", "pod/keycloak 0", "s c r i p t"),
            (std::vector<std::string>{"kubectl", "-n", "auth ns", "exec", "pod/keycloak 0", "--",
                                      "bash", "-c", "s c r i p t"}));
}

// The script runs under a real bash with a stand-in kcadm.sh that records
// every argument it gets, so the quoting is proven by the shell itself.
class KeycloakScriptUnderBash : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = dir_ / "calls";
    standIn_ = dir_ / "kcadm.sh";
    dir_.write("kcadm.sh", "#!/bin/sh\nprintf 'CALL\\0' >> '" + record_.string() +
                               "'\nprintf '%s\\0' \"$@\" >> '" + record_.string() + "'\n");
    ::chmod(standIn_.c_str(), 0755);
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
  EXPECT_EQ(got[0], (std::vector<std::string>{
                        "config", "credentials", "--config", "/tmp/kcadm.config", "--server",
                        "http://localhost:8080", "--realm", "master", "--user", "keycloak",
                        "--password", "pw with 'quote' and $dollar"}));
  EXPECT_EQ(got[1], (std::vector<std::string>{
                        "create", "users", "--config", "/tmp/kcadm.config", "-r", user.realm, "-s",
                        "email=" + user.email, "-s", "username=" + user.email, "-s", "enabled=true",
                        "-s", "emailVerified=true", "-s", "firstName=" + user.firstName, "-s",
                        "lastName=" + user.lastName}));
  EXPECT_FALSE(std::filesystem::exists(pwned));
}

TEST_F(KeycloakScriptUnderBash, MissingNamesAreStillPassedEmpty) {
  run({"a@b.c", "", "", "kube"});
  auto got = calls();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[1].size(), 18u);
  EXPECT_EQ(got[1][15], "firstName=");
  EXPECT_EQ(got[1][17], "lastName=");
}

}  // namespace
}  // namespace ostik::services
