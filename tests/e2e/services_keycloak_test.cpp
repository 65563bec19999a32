// `ostik keycloak add-user` against the fake cluster: kubectl enters the
// Keycloak pod, where a real bash runs the script and the fake kcadm.sh logs
// in and creates the user on the fake server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_cluster.h"
#include "support/run_ostik.h"
#include "support/temp_dir.h"

namespace ostik::testing {
namespace {

using fakes::KeycloakPod;

// Follows a user from the command's flags, through the kubectl call and the shell script in the
// pod, to the record kept by the Keycloak server. Tests add a pod to a fake cluster, run ostik
// with PATH set to that cluster's kubectl, then compare the output, the recorded calls and the
// stored users. The pod has to be added before the run. Tests that loop over several pods build a
// new cluster on each pass, so calls and users from one case cannot leak into the next.
class KeycloakE2E : public ::testing::Test {
 protected:
  RunResult addUser(const std::vector<std::string>& flags) {
    std::vector<std::string> args{"keycloak", "add-user"};
    args.insert(args.end(), flags.begin(), flags.end());
    RunOptions opts;
    opts.env["PATH"] = cluster_.path();
    // This text is there to be left unread: the first test checks that none of it reaches kubectl.
    opts.stdinText = "not for kubectl";
    return runOstik(args, opts);
  }

  // The one user of `realm`, as the server keeps it.
  json::Value onlyUser(const KeycloakPod& pod, const std::string& realm) {
    json::Array users = cluster_.keycloakUsers(pod, realm);
    // EXPECT is used because ASSERT needs a function returning void. The check therefore does not
    // stop the function, and the next line has to guard against indexing an empty list.
    EXPECT_EQ(users.size(), 1u);
    return users.empty() ? json::Value() : users[0];
  }

  fakes::FakeCluster cluster_;
};

// A missing field and one of another type both give the marker text, so a test expecting "" passes
// only if the field is stored as an empty string.
std::string text(const json::Value& user, const char* name) {
  const json::Value* v = user.find(name);
  return v != nullptr && v->isString() ? v->asString() : "<not a string>";
}

// The password is offered both on standard input and in KC_CLI_PASSWORD. The variable is expanded
// by bash inside the pod, so the recorded kubectl argument holds only its name. The closing &&
// means the create command runs only after a successful login.
const char* const kLogin =
    "printf '%s\\n' \"$KEYCLOAK_ADMIN_PASSWORD\" | KC_CLI_PASSWORD=\"$KEYCLOAK_ADMIN_PASSWORD\" "
    "/opt/bitnami/keycloak/bin/kcadm.sh config credentials --config /tmp/kcadm.config "
    "--server http://localhost:8080 --realm master --user keycloak && ";

const char* const kLoginLine =
    "Logging into http://localhost:8080 as user keycloak of realm master\n";

TEST_F(KeycloakE2E, RunsKcadmInThePodAndReportsTheUser) {
  const KeycloakPod pod;
  cluster_.addKeycloak(pod);
  RunResult r = addUser({"--email", "jane@example.com"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "user jane@example.com created in realm kube\n");
  json::Value user = onlyUser(pod, "kube");
  // The ID is read from the stored user, so the user must be fetched first. The parentheses are
  // needed: without them two string literals' pointers would be added, which does not compile.
  EXPECT_EQ(r.err, kLoginLine + ("Created new user with id '" + text(user, "id") + "'\n"));
  // With only --email given, this fixes the defaults: namespace authentication, workload
  // statefulset/keycloak, realm kube, and empty first and last names. The email doubles as the
  // username. The script is a single argument after bash -c, and each text value in it is a JSON
  // string inside shell single quotes.
  EXPECT_EQ(cluster_.calls(),
            (std::vector<std::vector<std::string>>{
                {"-n", "authentication", "exec", "statefulset/keycloak", "--", "bash", "-c",
                 std::string(kLogin) +
                     "/opt/bitnami/keycloak/bin/kcadm.sh create users --config /tmp/kcadm.config "
                     "-r 'kube' -s 'email=\"jane@example.com\"' "
                     "-s 'username=\"jane@example.com\"' -s enabled=true -s emailVerified=true "
                     "-s 'firstName=\"\"' -s 'lastName=\"\"'"}}));
  EXPECT_EQ(cluster_.inputSeen(), "");  // kubectl gets none of ostik's input

  EXPECT_EQ(text(user, "email"), "jane@example.com");
  EXPECT_EQ(text(user, "username"), "jane@example.com");
  EXPECT_EQ(text(user, "firstName"), "");
  EXPECT_EQ(text(user, "lastName"), "");
  // find() can return null, so presence and type are asserted before the value is read. A stored
  // string "true" would fail here.
  ASSERT_TRUE(user.find("enabled") && user.find("enabled")->isBool());
  EXPECT_TRUE(user.find("enabled")->asBool());
  ASSERT_TRUE(user.find("emailVerified") && user.find("emailVerified")->isBool());
  EXPECT_TRUE(user.find("emailVerified")->asBool());
  // The login goes to master while the user goes to kube, so master must stay empty.
  EXPECT_TRUE(cluster_.keycloakUsers(pod, "master").empty());
}

TEST_F(KeycloakE2E, EveryFlagValueKeepsItsShape) {
  const KeycloakPod pod{
      .ns = "auth ns", .workload = "", .pod = "keycloak 0", .realms = {"master", "my realm"}};
  cluster_.addKeycloak(pod);
  // The values are chosen to break careless quoting: a single quote, spaces and a command
  // substitution. The last word is a stray positional argument, which the command accepts and
  // ignores.
  RunResult r = addUser({"--email", "o'k@example.com", "--first-name", "Ann Marie", "--last-name",
                         "$(id)", "--realm", "my realm", "--namespace", "auth ns", "--workload",
                         "pod/keycloak 0", "ignored-extra"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "user o'k@example.com created in realm my realm\n");
  // Namespace and workload are arguments of their own and need no quoting, spaces included. Values
  // inside the script do: o'k becomes o'\''k, which closes the quote, adds an escaped one and
  // opens it again. Single quotes also keep $(id) from being run, so it is stored as the last
  // name.
  EXPECT_EQ(cluster_.calls(),
            (std::vector<std::vector<std::string>>{
                {"-n", "auth ns", "exec", "pod/keycloak 0", "--", "bash", "-c",
                 std::string(kLogin) +
                     "/opt/bitnami/keycloak/bin/kcadm.sh create users --config /tmp/kcadm.config "
                     "-r 'my realm' -s 'email=\"o'\\''k@example.com\"' "
                     "-s 'username=\"o'\\''k@example.com\"' -s enabled=true "
                     "-s emailVerified=true -s 'firstName=\"Ann Marie\"' "
                     "-s 'lastName=\"$(id)\"'"}}));
  json::Value user = onlyUser(pod, "my realm");
  EXPECT_EQ(text(user, "email"), "o'k@example.com");
  EXPECT_EQ(text(user, "firstName"), "Ann Marie");
  EXPECT_EQ(text(user, "lastName"), "$(id)");
}

// Older and newer releases take the admin password by different ways (the
// standard input, KC_CLI_PASSWORD); either way it is never an argument that
// anyone in the pod could read from the process list.
TEST_F(KeycloakE2E, ThePodsPasswordLogsInOnEveryReleaseWithoutBeingAnArgument) {
  for (const std::string version : {"24.0.5", "26.0.7"}) {
    SCOPED_TRACE(version);
    fakes::FakeCluster cluster;
    // The quotes and the dollar sign would spoil the login if the password were pasted into the
    // script text or expanded a second time.
    const KeycloakPod pod{.version = version, .adminPassword = "pw with 'quote' and $dollar"};
    cluster.addKeycloak(pod);
    RunOptions opts;
    opts.env["PATH"] = cluster.path();
    RunResult r = runOstik({"keycloak", "add-user", "--email", "Jane@Example.com"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    json::Array users = cluster.keycloakUsers(pod, "kube");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(text(users[0], "username"), "jane@example.com");  // kept lower-case
    auto calls = cluster.kcadmCalls(pod);
    // One call logs in and one creates the user. Checking the count first keeps the loop below
    // from passing on an empty list.
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
      for (const std::string& arg : call) EXPECT_EQ(arg.find("pw with"), std::string::npos) << arg;
    }
  }
}

// Failures of the pod or of Keycloak come through as kubectl printed them,
// followed by ostik's own error.
TEST_F(KeycloakE2E, KubectlOrKcadmFailureIsReportedAfterItsOwnOutput) {
  struct Case {
    const char* name;
    KeycloakPod pod;
    std::vector<std::string> flags;
    std::string kubectlErr;
    bool janeExists = false;
  };
  // These two replace the variables the script sees in the pod. An unset password expands to an
  // empty string, so both cases end in the same rejected login.
  const KeycloakPod wrongPassword{
      .env = {{"KEYCLOAK_ADMIN", "keycloak"}, {"KEYCLOAK_ADMIN_PASSWORD", "not-the-password"}}};
  const KeycloakPod noPassword{.env = {{"KEYCLOAK_ADMIN", "keycloak"}}};
  const std::string invalid = std::string(kLoginLine) +
                              "Invalid user credentials [invalid_grant]\n"
                              "command terminated with exit code 1\n";
  const Case cases[] = {
      {"user exists in another case",
       {},
       {"--email", "JANE@example.com"},
       std::string(kLoginLine) + "User exists with same username\n"
                                 "command terminated with exit code 1\n",
       true},
      {"wrong password in the pod", wrongPassword, {"--email", "new@example.com"}, invalid},
      {"no password in the pod", noPassword, {"--email", "new@example.com"}, invalid},
      {"unknown realm",
       {},
       {"--email", "new@example.com", "--realm", "nope"},
       std::string(kLoginLine) +
           "Resource not found for url: http://localhost:8080/admin/realms/nope/users\n"
           "command terminated with exit code 1\n"},
      {"unknown workload",
       {},
       {"--email", "new@example.com", "--workload", "statefulset/kc"},
       "Error from server (NotFound): statefulsets.apps \"kc\" not found\n"},
      {"unknown namespace",
       {},
       {"--email", "new@example.com", "--namespace", "auth"},
       "Error from server (NotFound): statefulsets.apps \"keycloak\" not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeCluster cluster;
    cluster.addKeycloak(c.pod);
    RunOptions opts;
    opts.env["PATH"] = cluster.path();
    if (c.janeExists) {
      ASSERT_EQ(runOstik({"keycloak", "add-user", "--email", "jane@example.com"}, opts).status, 0);
    }

    std::vector<std::string> args{"keycloak", "add-user"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = runOstik(args, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The message appears twice, once after "Error: " directly below kubectl's text and once as
    // the last line. The two checks pin the start and the end and leave what lies between them
    // open.
    EXPECT_TRUE(r.err.starts_with(c.kubectlErr + "Error: kubectl exec failed: exit status 1\n"))
        << r.err;
    EXPECT_TRUE(r.err.ends_with("\nkubectl exec failed: exit status 1\n")) << r.err;
    // A failed run must add nobody: the realm still holds Jane alone where she was created
    // beforehand, and is empty otherwise.
    EXPECT_EQ(cluster.keycloakUsers(c.pod, "kube").size(), c.janeExists ? 1u : 0u);
  }
}

TEST_F(KeycloakE2E, MissingEmailOrKubectl) {
  cluster_.addKeycloak({});
  RunResult noEmail = addUser({"--first-name", "Jane"});
  EXPECT_EQ(noEmail.status, 1);
  EXPECT_TRUE(noEmail.err.starts_with("Error: --email is required\n")) << noEmail.err;
  EXPECT_TRUE(noEmail.err.ends_with("\n--email is required\n")) << noEmail.err;
  // The missing flag is caught before kubectl is started, so the cluster records no call.
  EXPECT_TRUE(cluster_.calls().empty());

  // An empty directory as the whole PATH means no kubectl can be found, whatever is installed on
  // the machine running the test.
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
