// The fake cluster's kubectl and kcadm.sh keep the real programs' rules, so
// that the tests built on them catch a caller that breaks them.
#include "fakes/fake_cluster.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/temp_dir.h"

namespace ostik::fakes {
namespace {

using namespace std::string_literals;

// Runs the fake kubectl program as a child process and compares its exit status, standard output
// and standard error with expected text. The tests fill a FakeCluster with pods, files or a
// Keycloak pod, run commands against it, mostly through kubectl(), and then read back what the
// cluster recorded. The exec table shares one cluster, so that the call log lines up with the
// table, while the login table builds a new cluster for each case. The chroot test starts the
// program through unshare instead, because it needs mounts of its own.
struct Outcome {
  // Stays -1 when the program could not be started. No expected status below is -1, so such a run
  // fails the status check too.
  int status = -1;
  std::string out, err;
};

// The program is named by its path under binDir(), not looked up on PATH. args is taken by value
// because that path is put in front of it.
Outcome kubectl(const FakeCluster& cluster, std::vector<std::string> args,
                const std::string& input = "") {
  args.insert(args.begin(), cluster.binDir() + "/kubectl");
  ProcessOptions options;
  options.input = input;
  options.captureStderr = true;
  // Many cases expect a non-zero exit and still compare both outputs, so the output has to survive
  // a failed command.
  options.keepFailedOutput = true;
  auto run = runProcess(args, options);
  // A command that ends with a non-zero status still counts as ok here; the status is checked by
  // the caller. ASSERT_TRUE would not compile in this function, as it returns without a value.
  EXPECT_TRUE(run.ok()) << run.error().message();
  if (!run) return {};
  return {run->exitStatus, run->out, run->err};
}

TEST(FakeKubectl, ExecKeepsTheRealRules) {
  FakeCluster cluster;
  // Two containers, so that an exec without -c has to choose one and say so. Only app has
  // GREETING, which shows whose environment the command got.
  cluster.addPod("dev", "web-0", "statefulset/web",
                 {{"app", {{"GREETING", "hello world"}}}, {"sidecar", {}}});
  cluster.addPod("dev", "job-x", "", {{"main", {}}}, "Succeeded");
  // The s suffix keeps the whole literal; built from a plain char pointer, the string would end at
  // the \0. The space after \xff matters as well: a hex escape takes every hex digit that follows,
  // and the b of binary is one.
  const std::string binary = "\x1f\x8b\0\xff binary\r\n"s;
  cluster.writeFile("dev", "web-0", "app", "/data/bin.dat", binary);
  // Expected only where a command really runs without -c; the cases refused earlier do not get
  // this line.
  const std::string defaulted = "Defaulted container \"app\" out of: app, sidecar\n";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out, err;
  };
  // In the second case -n follows exec and sts/web stands for statefulset/web; the script's exit 3
  // comes back as status 3, and standard error holds the container notice, then oops, then
  // kubectl's own line. The case for another namespace asks for a workload that does exist, but in
  // dev, and leaves out -n.
  const Case cases[] = {
      {"stdout byte for byte",
       {"-n", "dev", "exec", "statefulset/web", "-c", "app", "--", "cat", "/data/bin.dat"},
       "",
       0,
       binary,
       ""},
      {"the pod's environment, remote status, namespace after exec",
       {"exec", "-n", "dev", "sts/web", "--", "bash", "-c",
        "echo \"$GREETING\"; echo oops >&2; exit 3"},
       "",
       3,
       "hello world\n",
       defaulted + "oops\ncommand terminated with exit code 3\n"},
      {"arguments taken literally",
       {"-n", "dev", "exec", "pod/web-0", "-c", "app", "--", "echo", "$GREETING", "a  b", "*"},
       "",
       0,
       "$GREETING a  b *\n",
       ""},
      {"missing file",
       {"-n", "dev", "exec", "web-0", "-c", "app", "--", "cat", "/nope"},
       "",
       1,
       "",
       "cat: /nope: No such file or directory\ncommand terminated with exit code 1\n"},
      {"input only with -i",
       {"-n", "dev", "exec", "-i", "web-0", "-c", "app", "--", "cat"},
       "given",
       0,
       "given",
       ""},
      {"no input without -i",
       {"-n", "dev", "exec", "web-0", "-c", "app", "--", "cat"},
       "kept",
       0,
       "",
       ""},
      {"unknown workload",
       {"-n", "dev", "exec", "deployment/web", "--", "true"},
       "",
       1,
       "",
       "Error from server (NotFound): deployments.apps \"web\" not found\n"},
      {"another namespace",
       {"exec", "statefulset/web", "--", "true"},
       "",
       1,
       "",
       "Error from server (NotFound): statefulsets.apps \"web\" not found\n"},
      {"unknown container",
       {"-n", "dev", "exec", "web-0", "-c", "db", "--", "true"},
       "",
       1,
       "",
       "Error from server (BadRequest): container db is not valid for pod web-0\n"},
      {"completed pod",
       {"-n", "dev", "exec", "job-x", "--", "true"},
       "",
       1,
       "",
       "error: cannot exec into a container in a completed pod; current phase is "
       "Succeeded\n"},
      {"command without --",
       {"-n", "dev", "exec", "web-0", "-c", "app", "cat", "/data/bin.dat"},
       "",
       1,
       "",
       "error: exec [POD] [COMMAND] is not supported anymore. Use exec [POD] -- "
       "[COMMAND] instead\n"},
      {"the host's system files are read-only",
       {"-n", "dev", "exec", "web-0", "-c", "app", "--", "bash", "-c", "echo x > /usr/fake-pod"},
       "",
       1,
       "",
       "bash: line 1: /usr/fake-pod: Read-only file system\n"
       "command terminated with exit code 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = kubectl(cluster, c.args, c.input);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
  // The error message alone would not prove that nothing was written, so the host's own path is
  // looked at.
  EXPECT_FALSE(std::filesystem::exists("/usr/fake-pod"));
  // Refused commands are logged as well: 12 cases, 12 calls.
  EXPECT_EQ(cluster.calls().size(), std::size(cases));
  // The log holds the arguments without the program's path. This case has a $, two spaces in a row
  // and a *, which would not survive being expanded or split again by a shell.
  EXPECT_EQ(cluster.calls()[2], cases[2].args);
  // The later cases pass empty input and leave this value standing; the text given with -i earlier
  // is not part of it.
  EXPECT_EQ(cluster.inputSeen(), "kept");  // what the caller gave without -i
}

// kcadm.sh runs in the Keycloak pod through `bash -c`.
// A Debian root entered with chroot, whose / is no mount point and so
// cannot be made private, under a mount that is shared (as systemd leaves
// them): the pod still works, and none of its mounts shows outside, where
// removing the cluster's directory would otherwise delete through a bind of
// /usr. Everything happens in a mount namespace of the test's own.
TEST(FakeKubectl, WorksInAChrootWhoseRootIsNoMountPoint) {
  if (::geteuid() != 0) GTEST_SKIP() << "chroot and mount need root";
  FakeCluster cluster;
  cluster.addPod("dev", "web-0", "statefulset/web", {{"app", {}}});
  cluster.writeFile("dev", "web-0", "app", "/data/log", "from the pod\n");
  // The script gets the directory above bin as $1, binds it at the same path inside the chroot and
  // starts $1/bin/kubectl there.
  const std::string clusterDir = std::filesystem::path(cluster.binDir()).parent_path().string();
  const std::string kubectlDir = OSTIK_BUILD_DIR;  // where the fake's program lies
  // The chroot's directory is the test's own; nothing mounted in the
  // namespace outlives it, so removing the directory afterwards removes
  // only what the script made, never what it bound.
  // clang-format off
  const std::string script = R"sh(set -e
root=$3
mkdir -p "$root/usr" "$root/etc" "$root/dev" "$root/proc" "$root/tmp"
for l in bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$l" ]; then ln -s "$(readlink "/$l")" "$root/$l"; fi
done
for d in /usr /etc /dev "$1" "$2"; do mkdir -p "$root$d"; mount --rbind "$d" "$root$d"; done
mount -t proc proc "$root/proc"
mount --make-rshared /
chroot "$root" "$1/bin/kubectl" -n dev exec web-0 -- cat /data/log
echo "mounts left under the cluster: $(grep -c " $root$1/" /proc/self/mountinfo || true)"
)sh";
  // clang-format on
  ProcessOptions options;
  options.captureStderr = true;
  options.keepFailedOutput = true;
  const ostik::testing::TempDir root;
  // The namespace starts with private propagation, so when the script makes / shared again, its
  // mounts are shared only within that namespace and not with the host. The word sh after the
  // script becomes $0, which makes the three directories $1, $2 and $3.
  auto run = runProcess({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                         clusterDir, kubectlDir, root.str()},
                        options);
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->exitStatus, 0) << run->err;
  // The script's grep pattern ends in a slash after the cluster's directory. Its own bind of that
  // directory therefore does not count, only mounts below it that kubectl left behind.
  EXPECT_EQ(run->out, "from the pod\nmounts left under the cluster: 0\n");
  EXPECT_EQ(run->err, "");
}

TEST(FakeKcadm, LoginAndUserCreationKeepTheRealRules) {
  const std::string k = "/opt/bitnami/keycloak/bin/kcadm.sh";
  const std::string server = " --server http://localhost:8080";
  // Ends before the password, so that each case can give it as an option, in KC_CLI_PASSWORD or on
  // the input.
  const std::string login =
      k + " config credentials --config /tmp/c" + server + " --realm master --user keycloak";
  const std::string loggedIn = login + " --password pw && ";
  const std::string create = k + " create users --config /tmp/c -r kube ";
  const std::string loginLine =
      "Logging into http://localhost:8080 as user keycloak of realm master\n";

  struct Case {
    const char* name;
    std::string version;
    std::string script;
    int status;
    // Only the end is compared, so a case with a refused create need not repeat the login line
    // that comes before it.
    std::string err;  // how standard error ends
  };
  // 24.0.5 and 25.0.0 lie on either side of the release from which KC_CLI_PASSWORD is read; before
  // it the same command finds no password and is refused. In the case with 't Hooft, bash removes
  // the double quotes, so kcadm.sh sees an opening single quote without a closing one. The last
  // case uses two user names, so that only the e-mail can clash.
  const Case cases[] = {
      {"no server", "26.0.7",
       k + " config credentials --realm master --user keycloak --password pw", 2,
       "Required option not specified: --server\ncommand terminated with exit code 2\n"},
      {"no realm", "26.0.7", k + " config credentials" + server + " --user keycloak --password pw",
       2, "Required option not specified: --realm\ncommand terminated with exit code 2\n"},
      {"wrong password", "26.0.7", login + " --password nope", 1,
       loginLine +
           "Invalid user credentials [invalid_grant]\ncommand terminated with exit code 1\n"},
      {"no password from an empty input", "26.0.7", login, 1,
       "Invalid user credentials [invalid_grant]\ncommand terminated with exit code 1\n"},
      {"password in the environment before 25", "24.0.5", "KC_CLI_PASSWORD=pw " + login, 1,
       "Invalid user credentials [invalid_grant]\ncommand terminated with exit code 1\n"},
      {"password in the environment from 25", "25.0.0", "KC_CLI_PASSWORD=pw " + login, 0,
       loginLine},
      {"password on the input", "24.0.5", "echo pw | " + login, 0, loginLine},
      {"no server elsewhere", "26.0.7",
       k + " config credentials --server http://localhost:9090 --realm master --user keycloak "
           "--password pw",
       1,
       "Connect to localhost:9090 failed: Connection refused\ncommand terminated with exit code "
       "1\n"},
      {"create without a login", "26.0.7", create + "-s username=a", 1,
       "No server specified. Use --server, or 'kcadm.sh config credentials'.\n"
       "command terminated with exit code 1\n"},
      {"setting without =", "26.0.7", loggedIn + create + "-s username", 1,
       "Invalid key=value parameter: [username]\ncommand terminated with exit code 1\n"},
      {"value that only starts with a quote", "26.0.7",
       loggedIn + create + "-s username=a -s \"lastName='t Hooft\"", 1,
       "Invalid string value: 't Hooft\ncommand terminated with exit code 1\n"},
      {"no username", "26.0.7", loggedIn + create + "-s email=a@b.c", 1,
       "User name is missing\ncommand terminated with exit code 1\n"},
      {"same e-mail in another case", "26.0.7",
       loggedIn + create + "-s username=a -s email=A@b.c && " + create +
           "-s username=b -s email=a@B.C",
       1, "User exists with same email\ncommand terminated with exit code 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The version belongs to the pod, so cases cannot share one. A new cluster also keeps a login
    // saved in /tmp/c by an earlier case away from the case that creates without a login.
    FakeCluster cluster;
    const KeycloakPod pod{.version = c.version, .adminPassword = "pw"};
    cluster.addKeycloak(pod);
    Outcome got =
        kubectl(cluster, {"-n", pod.ns, "exec", pod.workload, "--", "bash", "-c", c.script});
    EXPECT_EQ(got.status, c.status);
    // Successful logins print nothing here either; their message goes to standard error.
    EXPECT_EQ(got.out, "");
    EXPECT_TRUE(got.err.ends_with(c.err)) << got.err;
  }
}

// A value that parses as JSON keeps its type: true is a boolean, null a null and [1] an array. Ann
// is no JSON and is taken as text. To store the word null as text it must arrive in double quotes.
TEST(FakeKcadm, ValuesAreReadAsJsonFirst) {
  FakeCluster cluster;
  const KeycloakPod pod{.adminPassword = "pw"};
  cluster.addKeycloak(pod);
  const std::string k = "/opt/bitnami/keycloak/bin/kcadm.sh";
  Outcome got =
      kubectl(cluster, {"-n", pod.ns, "exec", pod.workload, "--", "bash", "-c",
                        k +
                            " config credentials --config /tmp/c --server http://localhost:8080 "
                            "--realm master --user keycloak --password pw && " +
                            k +
                            " create users --config /tmp/c -r kube -s username=Ann -s enabled=true "
                            "-s 'firstName=null' -s 'lastName=\"null\"' -s 'attributes.n=[1]' "
                            "-s \"email='a=b@c.d'\" -s emailVerified="});
  ASSERT_EQ(got.status, 0) << got.err;
  json::Array users = cluster.keycloakUsers(pod, "kube");
  // Ends the test when there is no user, since users[0] needs one.
  ASSERT_EQ(users.size(), 1u);
  const json::Value& u = users[0];
  // The id printed must be that of the stored user, so it is read from the cluster, not from the
  // message.
  EXPECT_TRUE(got.err.ends_with("Created new user with id '" + u.find("id")->asString() + "'\n"))
      << got.err;
  // User names are stored in lower case, though Ann was given.
  EXPECT_EQ(u.find("username")->asString(), "ann");
  EXPECT_TRUE(u.find("enabled")->asBool());
  EXPECT_TRUE(u.find("firstName")->isNull());
  EXPECT_EQ(u.find("lastName")->asString(), "null");
  // The dot in attributes.n made a nested object, not a member with a dot in its name.
  EXPECT_EQ(json::encodeValue(*u.find("attributes"), json::ValueStyle::kPreserve), R"({"n":[1]})");
  EXPECT_EQ(u.find("email")->asString(), "a=b@c.d");
  EXPECT_TRUE(u.find("emailVerified")->isNull());
}

}  // namespace
}  // namespace ostik::fakes
