// `ostik keycloak add-user` with a fake kubectl first on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/read_file.h"
#include "support/run_ostik.h"
#include "support/temp_dir.h"

namespace ostik::testing {
namespace {

class KeycloakE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records its arguments (NUL-terminated) and whatever reaches its
    // standard input, says something on both streams, and exits with
    // FAKE_KUBECTL_EXIT.
    dir_.write("bin/kubectl",
               "#!/bin/sh\n"
               "printf '%s\\0' \"$@\" > '" +
                   (dir_ / "argv").string() +
                   "'\n"
                   "cat > '" +
                   (dir_ / "stdin").string() +
                   "'\n"
                   "echo 'kubectl says hi'\n"
                   "echo 'kubectl complains' >&2\n"
                   "exit \"${FAKE_KUBECTL_EXIT:-0}\"\n");
    ::chmod((dir_ / "bin/kubectl").c_str(), 0755);
  }

  RunResult addUser(const std::vector<std::string>& flags, int exitCode = 0) {
    std::vector<std::string> args{"keycloak", "add-user"};
    args.insert(args.end(), flags.begin(), flags.end());
    RunOptions opts;
    const char* path = std::getenv("PATH");
    opts.env["PATH"] = (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
    opts.env["FAKE_KUBECTL_EXIT"] = std::to_string(exitCode);
    opts.stdinText = "not for kubectl";
    return runOstik(args, opts);
  }

  std::string file(const std::string& name) const { return readFile(dir_ / name); }

  std::vector<std::string> kubectlArgs() const {
    std::vector<std::string> out;
    std::string all = file("argv");
    for (std::size_t start = 0; start < all.size();) {
      std::size_t end = all.find('\0', start);
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  TempDir dir_;
};

const char* const kLogin =
    "printf '%s\\n' \"$KEYCLOAK_ADMIN_PASSWORD\" | KC_CLI_PASSWORD=\"$KEYCLOAK_ADMIN_PASSWORD\" "
    "/opt/bitnami/keycloak/bin/kcadm.sh config credentials --config /tmp/kcadm.config "
    "--server http://localhost:8080 --realm master --user keycloak && ";

TEST_F(KeycloakE2E, RunsKcadmInThePodAndReportsTheUser) {
  RunResult r = addUser({"--email", "jane@example.com"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "kubectl says hi\nuser jane@example.com created in realm kube\n");
  EXPECT_EQ(r.err, "kubectl complains\n");
  EXPECT_EQ(kubectlArgs(),
            (std::vector<std::string>{
                "-n", "authentication", "exec", "statefulset/keycloak", "--", "bash", "-c",
                std::string(kLogin) +
                    "/opt/bitnami/keycloak/bin/kcadm.sh create users --config /tmp/kcadm.config "
                    "-r 'kube' -s 'email=\"jane@example.com\"' "
                    "-s 'username=\"jane@example.com\"' -s enabled=true -s emailVerified=true "
                    "-s 'firstName=\"\"' -s 'lastName=\"\"'"}));
  EXPECT_EQ(file("stdin"), "");  // kubectl gets none of ostik's input
}

TEST_F(KeycloakE2E, EveryFlagValueKeepsItsShape) {
  RunResult r = addUser({"--email", "o'k@example.com", "--first-name", "Ann Marie", "--last-name",
                         "$(id)", "--realm", "my realm", "--namespace", "auth ns", "--workload",
                         "pod/keycloak 0", "ignored-extra"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "kubectl says hi\nuser o'k@example.com created in realm my realm\n");
  EXPECT_EQ(kubectlArgs(),
            (std::vector<std::string>{
                "-n", "auth ns", "exec", "pod/keycloak 0", "--", "bash", "-c",
                std::string(kLogin) +
                    "/opt/bitnami/keycloak/bin/kcadm.sh create users --config /tmp/kcadm.config "
                    "-r 'my realm' -s 'email=\"o'\\''k@example.com\"' "
                    "-s 'username=\"o'\\''k@example.com\"' -s enabled=true "
                    "-s emailVerified=true -s 'firstName=\"Ann Marie\"' "
                    "-s 'lastName=\"$(id)\"'"}));
}

TEST_F(KeycloakE2E, KubectlFailureIsReportedAfterItsOwnOutput) {
  RunResult r = addUser({"--email", "jane@example.com"}, 3);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "kubectl says hi\n");
  EXPECT_TRUE(r.err.starts_with("kubectl complains\nError: kubectl exec failed: exit status 3\n"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\nkubectl exec failed: exit status 3\n")) << r.err;
}

TEST_F(KeycloakE2E, MissingEmailOrKubectl) {
  RunResult noEmail = addUser({"--first-name", "Jane"});
  EXPECT_EQ(noEmail.status, 1);
  EXPECT_TRUE(noEmail.err.starts_with("Error: --email is required\n")) << noEmail.err;
  EXPECT_TRUE(noEmail.err.ends_with("\n--email is required\n")) << noEmail.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "argv"));

  TempDir emptyBin;
  RunOptions opts;
  opts.env["PATH"] = emptyBin.str();
  RunResult noKubectl = runOstik({"keycloak", "add-user", "--email", "a@b.c"}, opts);
  EXPECT_EQ(noKubectl.status, 1);
  EXPECT_EQ(noKubectl.out, "");
  EXPECT_TRUE(noKubectl.err.ends_with(
      "\nkubectl exec failed: exec: \"kubectl\": executable file not found in $PATH\n"))
      << noKubectl.err;
}

}  // namespace
}  // namespace ostik::testing
