// `ostik ci logs` against the in-memory Forgejo over TLS and the fake cluster,
// whose Forgejo pod keeps task logs where the server writes them, compressed
// with the real zstd. Answers no server state can give (a 5xx with an odd
// body, a malformed list) are per-test rules over the fake.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/forgejo_fixture.h"
#include "fakes/fake_cluster.h"
#include "fakes/fake_forgejo.h"
#include "support/serve_fake.h"

namespace ostik::testing {
namespace {

using namespace std::string_literals;
using FakeRun = fakes::FakeForgejo::Run;

// The tests that pass no --repo reach this repository, so it doubles as a check of the default.
const std::string kRepo = "quillfen/ostik";
// The query ostik sends when no flag is given. The ref is the full name with its slashes
// percent-encoded, and only the first 20 runs are asked for.
const std::string kRunsOfMain =
    "/api/v1/repos/quillfen/ostik/actions/runs?ref=refs%2Fheads%2Fmain&page=1&limit=20";
// These two paths carry no query. They serve for rules and request counts that must hit whatever
// page or filter is asked for.
const std::string kRunsPath = "/api/v1/repos/quillfen/ostik/actions/runs";
const std::string kTasksPath = "/api/v1/repos/quillfen/ostik/actions/tasks";

// Joins the two sources the command reads from: a Forgejo served over TLS for runs and tasks, and
// a fake cluster whose kubectl hands out log files. ci() runs the command against both. Tests fill
// the state through forgejo() and cluster_ first, run ci(), then compare the output with the
// recorded requests and kubectl calls.
class CiLogsE2E : public ForgejoE2E {
 protected:
  CiLogsE2E() {
    // forgejo() dereferences fake_, so the first fake has to exist before any test body runs.
    use();
    cluster_.addForgejo(pod_);
  }

  // A new Forgejo of this release in place of the one served so far, with
  // the repository and a reader's token.
  fakes::FakeForgejo& use(const std::string& version = "15.0.3+gitea-1.22.0") {
    // The order matters: the old handle is dropped before emplace destroys the fake it serves, and
    // the new one is made only once the new fake exists. The user, token and repository are then
    // added again, because the new fake starts without them.
    served_ = ServedFake(nullptr);
    fakes::FakeForgejo& forgejo = fake_.emplace(version);
    served_ = serveFake(forgejo_, forgejo);
    forgejo.addUser("reader", {.password = "reader-password"});
    token_ = forgejo.addToken("reader", {"read:repository"});
    forgejo.addRepo(kRepo);
    return forgejo;
  }
  // The reference holds only until the next use(), which destroys this fake and builds another in
  // its place.
  fakes::FakeForgejo& forgejo() { return *fake_; }

  // Runs of one branch that start and end at these times.
  void addRun(int64_t id, int64_t index, const std::string& title, const std::string& status,
              const std::string& created, const std::string& updated,
              const std::string& ref = "refs/heads/main", const std::string& event = "push") {
    forgejo().addRun(kRepo, FakeRun{.id = id,
                                    .index = index,
                                    .ref = ref,
                                    .title = title,
                                    .status = status,
                                    .triggerEvent = event,
                                    .created = created,
                                    .updated = updated});
  }
  // `count` tasks of `run` with ids from `firstId` down.
  void addTasks(int64_t firstId, int count, int64_t run) {
    // Ids run downwards: addTasks(1400, 48, 870) adds 1400 to 1353. Name and status keep their
    // defaults, which the listings show as "job" and "success".
    for (int i = 0; i < count; ++i) forgejo().addTask(kRepo, {.id = firstId - i, .runIndex = run});
  }

  // Runs "ostik ci logs" with the given arguments. PATH is overwritten so that the fake cluster's
  // kubectl is found, while try_emplace leaves a FORGEJO_TOKEN entry alone if the test has put one
  // there itself.
  RunResult ci(std::vector<std::string> args, RunOptions opts = {}) {
    args.insert(args.begin(), {"ci", "logs"});
    opts.env["PATH"] = cluster_.path();
    opts.env.try_emplace("FORGEJO_TOKEN", token_);
    return ostik(args, opts);
  }

  // The recorded request targets in the order they came, for comparing a whole conversation at
  // once.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;  // the version question aside
    for (const auto& r : forgejo_.requests()) {
      if (r.target != "/api/v1/version") out.push_back(r.target);
    }
    return out;
  }

  std::optional<fakes::FakeForgejo> fake_;  // outlives the server's use of it
  // Declared after fake_ and therefore destroyed before it, since members go in reverse order of
  // declaration. Swapping the two would leave the server with a dead fake during teardown.
  ServedFake served_{nullptr};
  fakes::FakeCluster cluster_;
  // The default values describe the same namespace, workload, container and log directory that
  // ostik uses when no flag names others.
  const fakes::ForgejoPod pod_;
  std::string token_;
};

// The common start time. A run whose end equals it has no duration to show and gets "-" in that
// column.
constexpr const char* kStart = "2026-01-01T10:00:00Z";

TEST_F(CiLogsE2E, WithoutFlagsListsTheRunsOfMain) {
  // Newest (highest id) first, as the server lists them.
  addRun(14, 7, "Fix login", "success", kStart, "2026-01-01T10:03:07Z");
  // This title has 41 characters, one more than the limit, and is shown as its first 39 plus an
  // ellipsis. The next one has exactly 40 and stays whole. Its end time, 1h02m03.4s after the
  // start, is shown as 1h02m03s.
  addRun(13, 8, "0123456789012345678901234567890123456789X", "running", kStart, kStart);
  addRun(12, 123456, "abcdefghijabcdefghijabcdefghijabcdefghij", "failure", kStart,
         "2026-01-01T11:02:03.4Z");
  // The end carries an offset: 11:00:44.5+01:00 is 10:00:44.5Z, so the run took 44.5 seconds,
  // shown as 45s. Ignoring the offset would add an hour, and dropping the fraction would give 44s.
  addRun(11, 9, "Half", "success", kStart, "2026-01-01T11:00:44.5+01:00");
  // This run ends two seconds before it starts; a negative duration is shown as "-".
  addRun(10, 10, "Backwards", "failure", "2026-01-01T10:00:02Z", kStart);
  // This run and the next are on other branches. They must stay out of the list for main and are
  // asked for with --branch further down.
  addRun(9, 5, "Elsewhere", "success", kStart, kStart, "refs/heads/feature/very-long");
  addRun(8, 4, "Fits", "success", kStart, kStart, "refs/heads/abcdefghijklmn");
  RunResult r = ci({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string table = "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                            std::string(100, '-') + "\n";
  const std::string hint =
      "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
  // Rows keep the server's order by id, so the indexes 7, 8, 123456, 9 and 10 are not sorted. An
  // index of six digits fills its column and still leaves one space before the status.
  EXPECT_EQ(r.out, table +
                       "7      success      3m07s     main           push       Fix login\n"
                       "8      running      -         main           push       "
                       "012345678901234567890123456789012345678\u2026\n"
                       "123456 failure      1h02m03s  main           push       "
                       "abcdefghijabcdefghijabcdefghijabcdefghij\n"
                       "9      success      45s       main           push       Half\n"
                       "10     failure      -         main           push       Backwards\n" +
                       hint);

  // The server's version is asked first: only v15 filters runs by ref.
  auto requests = forgejo_.requests();
  // A fatal check, because the lines below index into the vector.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v1/version");
  EXPECT_EQ(requests[1].target, kRunsOfMain);
  expectAuthHeaders(requests[1], token_);

  // --task without --logs and a non-positive --pr change nothing.
  forgejo_.clearRequests();
  // Equal output alone would not show that the two flags are ignored, so the request list is
  // compared as well: no task and no pull request is looked up.
  EXPECT_EQ(ci({"--task", "1326", "--pr", "-5"}).out, r.out);
  EXPECT_EQ(targets(), std::vector<std::string>{kRunsOfMain});

  // A long branch name is cut, one of the column's width is not.
  EXPECT_EQ(
      ci({"--branch", "feature/very-long"}).out,
      table + "5      success      -         feature/very-\u2026 push       Elsewhere\n" + hint);
  EXPECT_EQ(ci({"--branch", "abcdefghijklmn"}).out,
            table + "4      success      -         abcdefghijklmn push       Fits\n" + hint);
}

TEST_F(CiLogsE2E, PullRequestRunsAreTheBranchRunsPlusItsOwnFromTheLatest) {
  // The pull request supplies the branch name, feat/foo, under which the push runs are then looked
  // for.
  forgejo().addIssue(kRepo, 42, {.isPull = true, .headBranch = "feat/foo"});
  addRun(15, 12, "other", "success", kStart, kStart);
  // Number 420 begins with 42, so this run would slip in if the ref were compared by prefix only.
  addRun(14, 11, "other pr", "success", kStart, kStart, "refs/pull/420/head", "pull_request");
  addRun(13, 9, "pr run", "failure", kStart, kStart, "refs/pull/42/head", "pull_request");
  addRun(10, 7, "push run", "success", kStart, kStart, "refs/heads/feat/foo");

  RunResult r = ci({"--pr", "42"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The branch's runs come first and the pull request's own are appended, not merged by id: index
  // 7 has id 10 and still stands above index 9 with id 13. The ref refs/pull/42/head is shortened
  // to #42.
  EXPECT_EQ(r.out,
            "PR #42 \u2192 branch: feat/foo\n\n"
            "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                std::string(100, '-') + "\n" +
                "7      success      -         feat/foo       push       push run\n"
                "9      failure      -         #42            pull_request pr run\n"
                "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n");
  // Three questions in a fixed order: the pull request for its branch, the runs of that branch,
  // and the latest 50 runs of any ref, from which the pull request's own are picked.
  EXPECT_EQ(
      targets(),
      (std::vector<std::string>{
          "/api/v1/repos/quillfen/ostik/pulls/42",
          "/api/v1/repos/quillfen/ostik/actions/runs?ref=refs%2Fheads%2Ffeat%2Ffoo&page=1&limit=20",
          "/api/v1/repos/quillfen/ostik/actions/runs?page=1&limit=50",
      }));

  // An explicit branch skips the pull request lookup.
  forgejo_.clearRequests();
  // The heading shows the branch from the flag. In the query its space becomes "+", and the
  // unfiltered list is still fetched because --pr is present.
  RunResult withBranch = ci({"--pr", "42", "--branch", "x y"});
  EXPECT_TRUE(withBranch.out.starts_with("PR #42 \u2192 branch: x y\n\n")) << withBranch.out;
  EXPECT_EQ(targets(),
            (std::vector<std::string>{
                "/api/v1/repos/quillfen/ostik/actions/runs?ref=refs%2Fheads%2Fx+y&page=1&limit=20",
                "/api/v1/repos/quillfen/ostik/actions/runs?page=1&limit=50",
            }));
}

TEST_F(CiLogsE2E, RunListsItsTasksFromTheNewestPages) {
  // Page one: a later run's tasks, then two of run 862; page two: the rest of
  // run 862 and, last, a task of a run too old to be followed by more of it.
  addTasks(1400, 48, 870);
  // 48 tasks of run 870 (1400 to 1353) plus these two make 50, exactly one full page. The run's
  // tasks are thus split across a page border.
  forgejo().addTask(kRepo,
                    {.id = 1327, .runIndex = 862, .name = "test \u00e9", .status = "failure"});
  forgejo().addTask(kRepo, {.id = 1326, .runIndex = 862, .name = "build"});
  // Ids 1300 to 1252. With task 1251 from the next line they fill page two.
  addTasks(1300, 49, 862);
  // Page two is full and more tasks follow, yet no third page is asked for: its last task belongs
  // to run 761, below 862, and in a list ordered newest first nothing of run 862 is expected after
  // that.
  addTasks(1251, 60, 761);
  // The id 99 differs from the index 862 on purpose: --run takes the index, and the lookup for the
  // heading sends it as run_number.
  addRun(99, 862, "Release 1.2", "success", kStart, kStart);

  RunResult r = ci({"--run", "862"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string expected =
      "Run 862: success [main] Release 1.2\n\n"
      "TASK_ID  STATUS       NAME\n" +
      std::string(60, '-') + "\n" +
      "1327     failure      test \u00e9\n"
      "1326     success      build\n";
  // The loop ends above 1251, since that task belongs to the older run.
  for (int64_t id = 1300; id > 1251; --id) expected += fmt::format("{}     success      job\n", id);
  expected +=
      "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> --logs for one task.\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(targets(),
            (std::vector<std::string>{
                kTasksPath + "?limit=50&page=1",
                kTasksPath + "?limit=50&page=2",
                "/api/v1/repos/quillfen/ostik/actions/runs?run_number=862&page=1&limit=1",
            }));
}

TEST_F(CiLogsE2E, TaskPagingStopsAtTenPagesAShortPageOrAnEmptyOne) {
  struct Batch {
    int64_t firstId;
    int count;
    int64_t run;
  };
  struct Case {
    const char* name;
    std::vector<Batch> tasks;
    std::size_t taskRequests;
    bool found;
  };
  // A page holds 50 tasks. 550 tasks would need eleven pages, but reading stops at ten. One task
  // makes a short page, so one request is enough. Fifty tasks of the later run 900 fill page one,
  // and only the empty second page ends the search. In the last case 500 tasks of run 863 take up
  // the ten pages, so run 862 on page eleven is not seen.
  const Case cases[] = {
      {"every page full", {{5000, 550, 862}}, 10, true},
      {"short page", {{1, 1, 862}}, 1, true},
      {"empty page", {{900, 50, 900}}, 2, false},
      {"only beyond page ten", {{5000, 500, 863}, {4000, 50, 862}}, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a Forgejo without the tasks of the case before. The request record belongs
    // to the server, not to the fake, and is cleared separately.
    use();
    forgejo_.clearRequests();
    for (const Batch& b : c.tasks) addTasks(b.firstId, b.count, b.run);
    RunResult r = ci({"--run", "862"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Counting by path leaves out the version question and the run lookup for the heading.
    EXPECT_EQ(forgejo_.requestsTo(kTasksPath).size(), c.taskRequests);
    if (!c.found) {
      EXPECT_EQ(r.out, "no tasks found for run 862\n");
    }
  }
}

TEST_F(CiLogsE2E, RunHeaderIsLeftOutWhenTheRunCannotBeFound) {
  forgejo().addTask(kRepo, {.id = 5, .runIndex = 862, .name = "lint", .status = "skipped"});
  // The task exists but no run was added, so the lookup finds nothing. The heading is a courtesy:
  // without it the tasks are still listed and the status stays 0.
  RunResult r = ci({"--run", "862"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "TASK_ID  STATUS       NAME\n" + std::string(60, '-') +
          "\n5        skipped      lint\n"
          "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> --logs for one task.\n");
}

TEST_F(CiLogsE2E, TaskLogComesFromThePodDecompressedAndUnchanged) {
  // Every setting differs from the default, so a flag that had no effect would send kubectl to the
  // wrong place.
  const fakes::ForgejoPod other{.ns = "ci",
                                .workload = "deployment/git",
                                .pod = "git-0",
                                .container = "web",
                                .logDir = "/srv/logs"};
  cluster_.addForgejo(other);
  forgejo().addRepo("o/r");
  forgejo().addTask("o/r", {.id = 1326, .runIndex = 1});
  // The s suffix builds the string with its full length; a plain literal would end at the \0.
  // Colour codes, bytes that are not UTF-8 and the missing final newline must all come out as they
  // went in.
  const std::string log = "step 1\n\x1b[32mok\x1b[0m\n\xff\xfe binary \0 no final newline"s;
  cluster_.putTaskLog(other, forgejo(), "o/r", 1326, log);
  RunResult r = ci({"--task", "1326", "--logs", "--repo", "o/r", "--namespace", "ci",
                    "--deployment", "git", "--container", "web", "--log-prefix", "/srv/logs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, log);
  EXPECT_EQ(r.err, "");
  // A single call, since the compressed file is there at the first try. The directory 2e is the
  // task id modulo 256 in hex: 1326 = 5 * 256 + 46, and 46 is 2e.
  EXPECT_EQ(
      cluster_.calls(),
      (std::vector<std::vector<std::string>>{{"exec", "-n", "ci", "deployment/git", "-c", "web",
                                              "--", "cat", "/srv/logs/o/r/2e/1326.log.zst"}}));
  // The path is built from the repository and the task id alone, so not even the server's version
  // is asked for.
  EXPECT_EQ(forgejo_.requestCount(), 0u);

  // With --run as well, only that one log is printed, without a heading.
  forgejo().addTask(kRepo, {.id = 1326, .runIndex = 862});
  cluster_.putTaskLog(pod_, forgejo(), kRepo, 1326, "default layout\n");
  RunResult both = ci({"--run", "862", "--task", "1326", "--logs"});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.out, "default layout\n");
  EXPECT_EQ(forgejo_.requestCount(), 0u);
}

// kubectl reaches the cluster with what it needs of our environment, and
// with none of the tokens and passwords ostik is given.
TEST_F(CiLogsE2E, KubectlIsGivenNoneOfOurSecrets) {
  forgejo().addTask(kRepo, {.id = 1326, .runIndex = 862});
  cluster_.putTaskLog(pod_, forgejo(), kRepo, 1326, "a log\n");
  // ci() adds PATH and the Forgejo token to these, so the child's environment is checked against
  // four secrets in total.
  RunResult r =
      ci({"--task", "1326", "--logs"}, {.env = {{"OSTIK_API_TOKEN", "api-secret"},
                                                {"FORGEJO_ADMIN_PASSWORD", "admin-secret"},
                                                {"MATRIX_BOT_TOKEN", "matrix-secret"},
                                                {"KUBECONFIG", "/etc/kube/config"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a log\n");
  // The newline put in front lets a variable on the very first line match the searches below,
  // which anchor each name to the start of a line.
  const std::string seen = "\n" + cluster_.environmentsSeen();
  EXPECT_NE(seen.find("\nKUBECONFIG=/etc/kube/config\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\nPATH=" + cluster_.binDir()), std::string::npos) << seen;
  for (const std::string& secret : {token_, std::string("api-secret"), std::string("admin-secret"),
                                    std::string("matrix-secret")}) {
    // The secret's value is looked for, not the variable's name, so passing it on under another
    // name would fail as well.
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret << seen;
  }
}

TEST_F(CiLogsE2E, AnUncompressedLogIsReadAsItIs) {
  // Before v9 (and with compression turned off) the file has no ".zst".
  use("8.0.3+gitea-1.21.11");
  forgejo().addTask(kRepo, {.id = 7, .runIndex = 1});
  cluster_.putTaskLog(pod_, forgejo(), kRepo, 7, "plain log\nno zstd here\n");
  RunResult r = ci({"--task", "7", "--logs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "plain log\nno zstd here\n");
  const std::vector<std::string> cat{"exec", "-n",           pod_.ns, pod_.workload,
                                     "-c",   pod_.container, "--",    "cat"};
  auto withFile = [&](const std::string& file) {
    std::vector<std::string> call = cat;
    call.push_back(file);
    return call;
  };
  // The compressed name is tried first and the bare one only after that. The file found under the
  // bare name is printed without going through zstd.
  EXPECT_EQ(cluster_.calls(), (std::vector<std::vector<std::string>>{
                                  withFile("/data/gitea/actions_log/quillfen/ostik/07/7.log.zst"),
                                  withFile("/data/gitea/actions_log/quillfen/ostik/07/7.log")}));
}

TEST_F(CiLogsE2E, TaskLogFailures) {
  forgejo().addTask(kRepo, {.id = 5, .runIndex = 1, .status = "failure"});
  // The task is known to the fake but has no log file, so both names are missing. The message
  // names the compressed one.
  RunResult missing = ci({"--task", "5", "--logs"});
  const std::string file = "/data/gitea/actions_log/quillfen/ostik/05/5.log.zst";
  EXPECT_EQ(missing.status, 1);
  // Forgejo writes the file when the task ends; cat's complaint says less.
  EXPECT_TRUE(missing.err.starts_with("Error: kubectl exec cat " + file +
                                      ": no such log file; Forgejo writes it only when the task "
                                      "has ended\n"))
      << missing.err;

  // Not what zstd wrote.
  cluster_.writeFile(pod_.ns, pod_.pod, pod_.container,
                     "/data/gitea/actions_log/quillfen/ostik/06/6.log.zst", "plain text");
  // The file exists under the compressed name, so the copy itself succeeds and the failure comes
  // from the decompression step.
  expectFailure(ci({"--task", "6", "--logs"}), "zstd decompress: exit status 1");

  // The token is required although no API request is made.
  const std::size_t callsBefore = cluster_.calls().size();
  RunOptions noToken = withoutToken();
  expectFailure(ci({"--task", "6", "--logs"}, noToken),
                "no token found; set FORGEJO_TOKEN or configure tea");
  // An unchanged number of calls shows that the token check comes before kubectl is started.
  EXPECT_EQ(cluster_.calls().size(), callsBefore);
}

TEST_F(CiLogsE2E, KubectlsStandardErrorReachesTheUserWhateverTheCopyDid) {
  // The warning is printed once for each kubectl exec, so the number of warnings in the output
  // below tells how many tries were made.
  cluster_.addWarning("exec into pods of namespace dev is audited");
  const std::string warning = "Warning: exec into pods of namespace dev is audited\n";
  const std::string dir = "/data/gitea/actions_log/quillfen/ostik/";
  forgejo().addTask(kRepo, {.id = 1, .runIndex = 1});
  cluster_.putTaskLog(pod_, forgejo(), kRepo, 1, "compressed log\n");
  forgejo().addTask(kRepo, {.id = 3, .runIndex = 1, .status = "failure"});
  // A directory stands where the log of task 4 would be. cat then fails for a reason other than a
  // missing file, which must be passed on as it is and must not lead to a second try.
  std::filesystem::create_directories(
      cluster_.hostPath(pod_.ns, pod_.pod, pod_.container, dir + "04/4.log.zst"));

  struct Case {
    const char* name;
    std::string task;
    int status;
    std::string out, err;
  };
  // One warning for task 1 means the first try was enough. Two for task 3 mean both names were
  // tried. One for task 4 means that ostik gave up after the first, and there cat's own words and
  // kubectl's exit line stay visible.
  const Case cases[] = {
      {"the copy succeeds", "1", 0, "compressed log\n", warning},
      // cat's complaint is explained instead; the warnings of both tries stay.
      {"no file under either name", "3", 1, "",
       warning + warning + "Error: kubectl exec cat " + dir +
           "03/3.log.zst: no such log file; Forgejo writes it only when the task has ended\n"},
      {"cat fails otherwise", "4", 1, "",
       warning + "cat: " + dir + "04/4.log.zst: Is a directory\n" +
           "command terminated with exit code 1\nError: kubectl exec cat " + dir +
           "04/4.log.zst: exit status 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = ci({"--task", c.task, "--logs"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // A failure's usage text follows.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }

  // An uncompressed log, found at the second try.
  use("8.0.3+gitea-1.21.11");
  forgejo().addTask(kRepo, {.id = 7, .runIndex = 1});
  cluster_.putTaskLog(pod_, forgejo(), kRepo, 7, "plain log\n");
  RunResult plain = ci({"--task", "7", "--logs"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "plain log\n");
  // Both tries warn, but cat's complaint about the missing compressed file is held back because
  // the second try succeeded.
  EXPECT_EQ(plain.err, warning + warning);
}

TEST_F(CiLogsE2E, RunLogsPrintEveryTaskAndReportFailuresOnStandardError) {
  forgejo().addTask(kRepo, {.id = 1326, .runIndex = 862, .name = "build"});
  forgejo().addTask(kRepo, {.id = 1327, .runIndex = 862, .name = "test", .status = "failure"});
  forgejo().addTask(kRepo, {.id = 1328, .runIndex = 862, .name = "deploy"});
  cluster_.putTaskLog(pod_, forgejo(), kRepo, 1326, "build log\n");
  cluster_.putTaskLog(pod_, forgejo(), kRepo, 1328, "deploy log");

  RunResult r = ci({"--run", "862", "--logs"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Tasks print newest first. A newline follows each log that was fetched: it completes "deploy
  // log" and leaves a blank line after "build log", which already had one. Task 1327 has no log,
  // so only its heading appears, and the run goes on with status 0.
  EXPECT_EQ(r.out,
            "=== Task 1328: deploy [success] ===\ndeploy log\n"
            "=== Task 1327: test [failure] ===\n"
            "=== Task 1326: build [success] ===\nbuild log\n\n");
  const std::string file = "/data/gitea/actions_log/quillfen/ostik/2f/1327.log.zst";
  EXPECT_EQ(r.err, "  error fetching logs: kubectl exec cat " + file +
                       ": no such log file; Forgejo writes it only when the task has ended\n");
  // One short page of tasks is enough; the run's own record is not fetched because its heading
  // belongs to the listing only.
  EXPECT_EQ(targets(), std::vector<std::string>{kTasksPath + "?limit=50&page=1"});
}

TEST_F(CiLogsE2E, ApiFailuresNameTheStep) {
  // From the server's own state: no such pull request, no runs.
  const std::string noPr = R"(fetching PR: HTTP 404: {"message":"The target couldn't be found.",)"
                           R"("url":"https://forgejo.test/api/swagger","errors":[]})";
  // A 404 from the server is carried with its whole body, after the name of the step that failed.
  expectFailure(ci({"--pr", "42"}), noPr);
  // The PR lookup happens before --run is looked at, although the tasks do not need it.
  expectFailure(ci({"--run", "862", "--pr", "42"}), noPr);
  // The repository exists but has no runs, which is an answer and not a failure.
  RunResult none = ci({});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no runs found\n");

  // Failures no server state gives.
  forgejo_.on("GET", kRunsPath, {500, "runs down"});
  // The rules match by path whatever the query is, and they answer in place of the fake's state.
  forgejo_.on("GET", kTasksPath, {502, "bad gateway"});
  expectFailure(ci({"--branch", "dev"}), "fetching runs: HTTP 500: runs down");
  expectFailure(ci({"--run", "862"}), "fetching tasks: HTTP 502: bad gateway");

  // The status is 200, but the list is an object instead of an array. It takes over from the 500
  // rule above and must be reported as a failure of the same step, not as "no runs found".
  forgejo_.on("GET", kRunsPath, {200, R"({"workflow_runs":{}})"});
  RunResult bad = ci({});
  EXPECT_EQ(bad.status, 1);
  // Only the step's prefix is compared; the wording after it depends on how the JSON is read.
  EXPECT_TRUE(bad.err.starts_with("Error: fetching runs: ")) << bad.err;
}

}  // namespace
}  // namespace ostik::testing
