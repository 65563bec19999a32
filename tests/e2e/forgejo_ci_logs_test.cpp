// `ostik ci logs` against a fake Forgejo over TLS and a fake kubectl that
// serves log files compressed with the real zstd.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/process.h"
#include "e2e/forgejo_fixture.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace ostik::testing {
namespace {

// The arguments of every kubectl call, one per line, each call ended by
// "--end--". A file argument names a fixture under fixtures/ with "/"
// replaced by "_"; a missing fixture fails the way `cat` in the pod would.
constexpr const char* kFakeKubectl = R"SH(#!/bin/sh
dir='@DIR@'
for arg in "$@"; do printf '%s\n' "$arg"; done >> "$dir/kubectl.args"
printf -- '--end--\n' >> "$dir/kubectl.args"
for last in "$@"; do :; done
fixture="$dir/fixtures/$(printf '%s' "$last" | tr '/' '_')"
if [ -f "$fixture" ]; then cat "$fixture"; exit 0; fi
echo "cat: can't open '$last': No such file or directory" >&2
exit 1
)SH";

std::string runJson(int64_t id, int64_t index, const std::string& ref, const std::string& title,
                    const std::string& status, const std::string& event,
                    const std::string& created = "", const std::string& updated = "") {
  std::string times;
  if (!created.empty()) times += fmt::format(R"(,"created":"{}")", created);
  if (!updated.empty()) times += fmt::format(R"(,"updated":"{}")", updated);
  return fmt::format(
      R"({{"id":{},"index_in_repo":{},"prettyref":"{}","title":"{}","status":"{}","event":"{}"{}}})",
      id, index, ref, title, status, event, times);
}

std::string runsJson(const std::vector<std::string>& runs) {
  std::string joined;
  for (const auto& run : runs) joined += (joined.empty() ? "" : ",") + run;
  return R"({"total_count":)" + std::to_string(runs.size()) + R"(,"workflow_runs":[)" + joined +
         "]}";
}

struct Task {
  int64_t id;
  int64_t run;
  std::string name = "job";
  std::string status = "success";
};

std::string tasksJson(const std::vector<Task>& tasks) {
  std::string joined;
  for (const Task& t : tasks) {
    joined +=
        (joined.empty() ? "" : ",") +
        fmt::format(R"({{"id":{},"name":"{}","run_number":{},"status":"{}","head_branch":"main"}})",
                    t.id, t.name, t.run, t.status);
  }
  return R"({"workflow_runs":[)" + joined + "]}";
}

// A full page of 50 tasks of one run.
std::vector<Task> fullPage(int64_t firstId, int64_t run) {
  std::vector<Task> page;
  for (int i = 0; i < 50; ++i) page.push_back({firstId - i, run});
  return page;
}

const std::string kRunsOfMain =
    "/api/v1/repos/quillfen/ostik/actions/runs?ref=refs%2Fheads%2Fmain&page=1&limit=20";
const std::string kTasksPath = "/api/v1/repos/quillfen/ostik/actions/tasks";

class CiLogsE2E : public ForgejoE2E {
 protected:
  CiLogsE2E() {
    std::string script = kFakeKubectl;
    script.replace(script.find("@DIR@"), 5, tools_.str());
    auto kubectl = tools_.write("bin/kubectl", script);
    ::chmod(kubectl.c_str(), 0755);
    tools_.mkdir("fixtures");
    forgejo_.on("GET", "/api/v1/version", {200, R"({"version":"15.0.3+gitea-1.22.0"})"});
  }

  // Stores `text` compressed with zstd as the pod's file `podPath`.
  void podFile(const std::string& podPath, const std::string& text, bool compress = true) {
    std::string name = podPath;
    std::replace(name.begin(), name.end(), '/', '_');
    auto target = tools_ / "fixtures" / name;
    if (!compress) {
      tools_.write("fixtures/" + name, text);
      return;
    }
    auto plain = tools_.write("plain", text);
    ProcessOptions quiet;
    quiet.captureStderr = true;
    ASSERT_TRUE(
        runProcess({"zstd", "-q", "-f", plain.string(), "-o", target.string()}, quiet).ok());
  }

  RunResult ci(std::vector<std::string> args, RunOptions opts = {}) {
    args.insert(args.begin(), {"ci", "logs"});
    opts.env["PATH"] = (tools_ / "bin").string() + ":" + std::getenv("PATH");
    return ostik(args, opts);
  }

  std::string kubectlArgs() const {
    auto path = tools_ / "kubectl.args";
    return std::filesystem::exists(path) ? readFile(path) : "";
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;  // the version question aside
    for (const auto& r : forgejo_.requests()) {
      if (r.target != "/api/v1/version") out.push_back(r.target);
    }
    return out;
  }

  TempDir tools_;
};

TEST_F(CiLogsE2E, WithoutFlagsListsTheRunsOfMain) {
  forgejo_.on(
      "GET", "/api/v1/repos/quillfen/ostik/actions/runs",
      {200,
       runsJson({
           runJson(10, 7, "main", "Fix login", "success", "push", "2026-01-01T10:00:00Z",
                   "2026-01-01T10:03:07Z"),
           runJson(11, 8, "feature/very-long", "0123456789012345678901234567890123456789X",
                   "running", "push", "2026-01-01T10:00:00Z"),
           runJson(12, 123456, "abcdefghijklmn", "abcdefghijabcdefghijabcdefghijabcdefghij",
                   "failure", "pull_request", "2026-01-01T10:00:00Z", "2026-01-01T11:02:03.4Z"),
           runJson(13, 9, "main", "Half", "success", "push", "2026-01-01T10:00:00Z",
                   "2026-01-01T11:00:44.5+01:00"),
           runJson(14, 10, "main", "Backwards", "failure", "push", "2026-01-01T10:00:02Z",
                   "2026-01-01T10:00:00Z"),
       })});
  RunResult r = ci({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                std::string(100, '-') + "\n" +
                "7      success      3m07s     main           push       Fix login\n"
                "8      running      -         feature/very-\u2026 push       "
                "012345678901234567890123456789012345678\u2026\n"
                "123456 failure      1h02m03s  abcdefghijklmn pull_request "
                "abcdefghijabcdefghijabcdefghijabcdefghij\n"
                "9      success      45s       main           push       Half\n"
                "10     failure      -         main           push       Backwards\n"
                "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n");

  // The server's version is asked first: only v15 filters runs by ref.
  auto requests = forgejo_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v1/version");
  EXPECT_EQ(requests[1].target, kRunsOfMain);
  expectAuthHeaders(requests[1]);

  // --task without --logs and a non-positive --pr change nothing.
  forgejo_.clearRequests();
  EXPECT_EQ(ci({"--task", "1326", "--pr", "-5"}).out, r.out);
  EXPECT_EQ(targets(), std::vector<std::string>{kRunsOfMain});
}

TEST_F(CiLogsE2E, PullRequestRunsAreTheBranchRunsPlusItsOwnFromTheLatest) {
  forgejo_.on("GET", "/api/v1/repos/quillfen/ostik/pulls/42",
              {200, R"({"head":{"ref":"feat/foo"}})"});
  forgejo_.on("GET", "/api/v1/repos/quillfen/ostik/actions/runs", [](const RecordedRequest& req) {
    if (req.target.find("ref=") != std::string::npos) {
      return FakeAnswer{200, runsJson({runJson(10, 7, "feat/foo", "push run", "success", "push")})};
    }
    return FakeAnswer{200, runsJson({
                               runJson(15, 12, "main", "other", "success", "push"),
                               runJson(14, 11, "#420", "other pr", "success", "pull_request"),
                               runJson(13, 9, "#42", "pr run", "failure", "pull_request"),
                               runJson(10, 7, "#42", "dup", "success", "pull_request"),
                           })};
  });

  RunResult r = ci({"--pr", "42"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "PR #42 \u2192 branch: feat/foo\n\n"
            "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                std::string(100, '-') + "\n" +
                "7      success      -         feat/foo       push       push run\n"
                "9      failure      -         #42            pull_request pr run\n"
                "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n");
  EXPECT_EQ(
      targets(),
      (std::vector<std::string>{
          "/api/v1/repos/quillfen/ostik/pulls/42",
          "/api/v1/repos/quillfen/ostik/actions/runs?ref=refs%2Fheads%2Ffeat%2Ffoo&page=1&limit=20",
          "/api/v1/repos/quillfen/ostik/actions/runs?page=1&limit=50",
      }));

  // An explicit branch skips the pull request lookup.
  forgejo_.clearRequests();
  RunResult withBranch = ci({"--pr", "42", "--branch", "x y"});
  EXPECT_TRUE(withBranch.out.starts_with("PR #42 \u2192 branch: x y\n\n")) << withBranch.out;
  EXPECT_EQ(targets(),
            (std::vector<std::string>{
                "/api/v1/repos/quillfen/ostik/actions/runs?ref=refs%2Fheads%2Fx+y&page=1&limit=20",
                "/api/v1/repos/quillfen/ostik/actions/runs?page=1&limit=50",
            }));
}

TEST_F(CiLogsE2E, RunListsItsTasksFromTheNewestPages) {
  forgejo_.on("GET", kTasksPath, [](const RecordedRequest& req) {
    if (req.target.ends_with("page=1")) {
      std::vector<Task> page = fullPage(1400, 870);
      page[10] = {1326, 862, "build", "success"};
      page[11] = {1327, 862, "test \u00e9", "failure"};
      return FakeAnswer{200, tasksJson(page)};
    }
    if (req.target.ends_with("page=2")) {
      std::vector<Task> page = fullPage(1300, 862);
      page.back().run = 761;  // below 862 - 100: nothing older can belong to the run
      page.resize(50);
      return FakeAnswer{200, tasksJson(page)};
    }
    return FakeAnswer{500, "should not be asked"};
  });
  forgejo_.on("GET", "/api/v1/repos/quillfen/ostik/actions/runs",
              {200, runsJson({runJson(99, 862, "main", "Release 1.2", "success", "push")})});

  RunResult r = ci({"--run", "862"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string expected =
      "Run 862: success [main] Release 1.2\n\n"
      "TASK_ID  STATUS       NAME\n" +
      std::string(60, '-') + "\n" +
      "1326     success      build\n"
      "1327     failure      test \u00e9\n";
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
  struct Case {
    const char* name;
    std::function<FakeAnswer(int page)> answer;
    std::size_t taskRequests;
    bool found;
  };
  const Case cases[] = {
      {"every page full",
       [](int page) {
         return FakeAnswer{200, tasksJson(fullPage(5000 - 50 * page, 862))};
       },
       10, true},
      {"short page",
       [](int) {
         return FakeAnswer{200, tasksJson({{1, 862}})};
       },
       1, true},
      {"empty page",
       [](int page) {
         return FakeAnswer{200, page == 1 ? tasksJson(fullPage(900, 900)) : tasksJson({})};
       },
       2, false},
      {"only beyond page ten",
       [](int page) {
         return FakeAnswer{200, tasksJson(fullPage(5000 - 50 * page, page <= 10 ? 863 : 862))};
       },
       10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forgejo_.clearRequests();
    forgejo_.on("GET", kTasksPath, [&c](const RecordedRequest& req) {
      return c.answer(std::stoi(req.target.substr(req.target.rfind('=') + 1)));
    });
    RunResult r = ci({"--run", "862"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(forgejo_.requestsTo(kTasksPath).size(), c.taskRequests);
    if (!c.found) {
      EXPECT_EQ(r.out, "no tasks found for run 862\n");
    }
  }
}

TEST_F(CiLogsE2E, RunHeaderIsLeftOutWhenTheRunCannotBeFound) {
  forgejo_.on("GET", kTasksPath, {200, tasksJson({{5, 862, "lint", "skipped"}})});
  forgejo_.on("GET", "/api/v1/repos/quillfen/ostik/actions/runs", {200, runsJson({})});
  RunResult r = ci({"--run", "862"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "TASK_ID  STATUS       NAME\n" + std::string(60, '-') +
          "\n5        skipped      lint\n"
          "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> --logs for one task.\n");
}

TEST_F(CiLogsE2E, TaskLogComesFromThePodDecompressedAndUnchanged) {
  podFile("/srv/logs/o/r/2e/1326.log.zst", "step 1\n\x1b[32mok\x1b[0m\nno final newline");
  RunResult r = ci({"--task", "1326", "--logs", "--repo", "o/r", "--namespace", "ci",
                    "--deployment", "git", "--container", "web", "--log-prefix", "/srv/logs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "step 1\n\x1b[32mok\x1b[0m\nno final newline");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      kubectlArgs(),
      "exec\n-n\nci\ndeployment/git\n-c\nweb\n--\ncat\n/srv/logs/o/r/2e/1326.log.zst\n--end--\n");
  EXPECT_EQ(forgejo_.requestCount(), 0u);

  // With --run as well, only that one log is printed, without a heading.
  podFile("/data/gitea/actions_log/quillfen/ostik/2e/1326.log.zst", "default layout\n");
  RunResult both = ci({"--run", "862", "--task", "1326", "--logs"});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.out, "default layout\n");
  EXPECT_EQ(forgejo_.requestCount(), 0u);
}

TEST_F(CiLogsE2E, TaskLogFailures) {
  RunResult missing = ci({"--task", "5", "--logs"});
  const std::string file = "/data/gitea/actions_log/quillfen/ostik/05/5.log.zst";
  EXPECT_EQ(missing.status, 1);
  // Forgejo writes the file when the task ends; cat's complaint says less.
  EXPECT_TRUE(missing.err.starts_with("Error: kubectl exec cat " + file +
                                      ": no such log file; Forgejo writes it only when the task "
                                      "has ended\n"))
      << missing.err;

  podFile("/data/gitea/actions_log/quillfen/ostik/06/6.log.zst", "plain text", false);
  expectFailure(ci({"--task", "6", "--logs"}), "zstd decompress: exit status 1");

  // The token is required although no API request is made.
  std::filesystem::remove(tools_ / "kubectl.args");
  RunOptions noToken = withoutToken();
  expectFailure(ci({"--task", "6", "--logs"}, noToken),
                "no token found; set FORGEJO_TOKEN or configure tea");
  EXPECT_EQ(kubectlArgs(), "");
}

TEST_F(CiLogsE2E, RunLogsPrintEveryTaskAndReportFailuresOnStandardError) {
  forgejo_.on("GET", kTasksPath,
              {200, tasksJson({{1326, 862, "build", "success"},
                               {1327, 862, "test", "failure"},
                               {1328, 862, "deploy", "success"}})});
  podFile("/data/gitea/actions_log/quillfen/ostik/2e/1326.log.zst", "build log\n");
  podFile("/data/gitea/actions_log/quillfen/ostik/30/1328.log.zst", "deploy log");

  RunResult r = ci({"--run", "862", "--logs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "=== Task 1326: build [success] ===\nbuild log\n\n"
            "=== Task 1327: test [failure] ===\n"
            "=== Task 1328: deploy [success] ===\ndeploy log\n");
  const std::string file = "/data/gitea/actions_log/quillfen/ostik/2f/1327.log.zst";
  EXPECT_EQ(r.err, "  error fetching logs: kubectl exec cat " + file +
                       ": no such log file; Forgejo writes it only when the task has ended\n");
  EXPECT_EQ(targets(), std::vector<std::string>{kTasksPath + "?limit=50&page=1"});
}

TEST_F(CiLogsE2E, ApiFailuresNameTheStep) {
  forgejo_.on("GET", "/api/v1/repos/quillfen/ostik/pulls/42", {404, " no such PR"});
  forgejo_.on("GET", "/api/v1/repos/quillfen/ostik/actions/runs", {500, "runs down"});
  forgejo_.on("GET", kTasksPath, {502, "bad gateway"});

  expectFailure(ci({"--pr", "42"}), "fetching PR: HTTP 404:  no such PR");
  // The PR lookup happens before --run is looked at, although the tasks do not need it.
  expectFailure(ci({"--run", "862", "--pr", "42"}), "fetching PR: HTTP 404:  no such PR");
  expectFailure(ci({"--branch", "dev"}), "fetching runs: HTTP 500: runs down");
  expectFailure(ci({"--run", "862"}), "fetching tasks: HTTP 502: bad gateway");

  forgejo_.on("GET", "/api/v1/repos/quillfen/ostik/actions/runs", {200, runsJson({})});
  RunResult none = ci({});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no runs found\n");

  forgejo_.on("GET", "/api/v1/repos/quillfen/ostik/actions/runs", {200, R"({"workflow_runs":{}})"});
  RunResult bad = ci({});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("Error: fetching runs: ")) << bad.err;
}

}  // namespace
}  // namespace ostik::testing
