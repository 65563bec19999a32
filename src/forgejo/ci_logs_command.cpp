/*
 * Shows a list of runs, the tasks of one run, or task logs, depending on the flags. runLogs
 * resolves a token first, then tests the narrowest request first: a single task's log, then one
 * run, then the run list as the fallback. Runs and tasks come from ForgejoClient, while log text
 * comes through fetchTaskLogs, which takes the pod location built from the flags. Errors end the
 * command, except that showRunTasks carries on when a single log or the run header cannot be had.
 */
#include "forgejo/ci_logs_command.h"

#include <ostream>

#include <fmt/format.h>

#include "forgejo/ci_tables.h"
#include "forgejo/credentials.h"
#include "forgejo/forgejo_client.h"
#include "forgejo/task_logs.h"

namespace ostik::forgejo {
namespace {

constexpr const char* kLogsLongHelp =
    "View CI run and task logs from Forgejo Actions.\n"
    "\n"
    "Token is read from the tea config file or $FORGEJO_TOKEN.\n"
    "kubectl context must have access to the Forgejo pod.\n"
    "Listing a branch's or a PR's runs needs Forgejo v15 or later (older servers\n"
    "ignore the branch filter). A task's log can be read once the task has ended.\n"
    "\n"
    "Examples:\n"
    "  ostik ci logs --pr 42              # list runs for a PR\n"
    "  ostik ci logs --branch feat/foo    # list push-event runs for a branch\n"
    "  ostik ci logs --run 862            # list tasks for run 862\n"
    "  ostik ci logs --run 862 --logs     # print logs for all tasks in run 862\n"
    "  ostik ci logs --task 1326 --logs   # print logs for a specific task";

Status showRunTasks(cli::Context& ctx, const ForgejoClient& client, const TaskLogLocation& where,
                    int64_t run) {
  auto tasks = client.tasksForRun(run);
  if (!tasks) return Error::wrap("fetching tasks", std::move(tasks).error());
  std::ostream& out = ctx.out();
  // A run without tasks is an answer rather than an error, so the command still succeeds.
  if (tasks->empty()) {
    out << fmt::format("no tasks found for run {}\n", run);
    return {};
  }

  if (ctx.boolean("logs")) {
    for (const CiTask& task : *tasks) {
      out << fmt::format("=== Task {}: {} [{}] ===\n", task.id, task.name, task.status);
      out.flush();  // before kubectl writes its own complaints to standard error
      // The status is already in the task list, so this callback answers without another request.
      // runLogs knows just an ID and has to ask the client instead.
      auto log = fetchTaskLogs(where, ctx.str("repo"), task.id,
                               [&task]() -> Result<std::string> { return task.status; });
      if (!log) {
        // One missing log (a task that never started) should not hide the rest.
        ctx.err() << fmt::format("  error fetching logs: {}\n", log.error().message());
        continue;
      }
      // The added newline makes the next "===" header start on its own line even when a log does
      // not end with one.
      out << *log << "\n";
    }
    // Success even if some logs failed: those failures show up on standard error and not in the
    // returned Status.
    return {};
  }

  // The header is a courtesy; the task table is what was asked for.
  if (auto header = client.runByIndex(run)) {
    out << fmt::format("Run {}: {} [{}] {}\n\n", header->indexInRepo, header->status,
                       header->prettyRef, header->title);
  }
  printTaskList(out, *tasks);
  out << fmt::format(
      "\nUse --run {} --logs to print all logs, or --task <TASK_ID> --logs for one task.\n", run);
  return {};
}

Status runLogs(cli::Context& ctx) {
  const std::string& host = ctx.str("host");
  const std::string& repo = ctx.str("repo");
  auto token = resolveToken(host);
  if (!token) return std::move(token).error();
  ForgejoClient client(host, repo, *token);

  // Filled by position from four strings, so the order here must follow the fields of
  // TaskLogLocation.
  const TaskLogLocation where{ctx.str("namespace"), ctx.str("deployment"), ctx.str("container"),
                              ctx.str("log-prefix")};
  const int64_t pr = ctx.integer("pr");
  const int64_t run = ctx.integer("run");
  const int64_t task = ctx.integer("task");
  std::ostream& out = ctx.out();

  // A task ID with --logs is enough on its own, so --run, --pr and --branch are not looked at. The
  // log is printed as fetched, with no header or extra newline.
  if (task != 0 && ctx.boolean("logs")) {
    auto log = fetchTaskLogs(where, repo, task, [&] { return client.taskStatus(task); });
    if (!log) return std::move(log).error();
    out << *log;
    return {};
  }

  // An explicit --branch wins over the PR's own head branch: `--pr 42 --branch feat/foo` skips the
  // lookup and uses feat/foo below.
  std::string branch = ctx.str("branch");
  if (pr > 0 && branch.empty()) {
    auto head = client.prBranch(pr);
    if (!head) return Error::wrap("fetching PR", std::move(head).error());
    branch = std::move(*head);
  }

  if (run != 0) return showRunTasks(ctx, client, where, run);

  // Placeholder value; both branches below overwrite it before it is checked.
  Result<std::vector<WorkflowRun>> runs = std::vector<WorkflowRun>{};
  if (pr > 0) {
    out << fmt::format("PR #{} \u2192 branch: {}\n\n", pr, branch);
    runs = client.runsForPr(pr, branch);
  } else {
    runs = client.runsForBranch(branch.empty() ? "main" : branch);
  }
  if (!runs) return Error::wrap("fetching runs", std::move(runs).error());
  if (runs->empty()) {
    out << "no runs found\n";
    return {};
  }
  printRuns(out, *runs);
  out << "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
  return {};
}

}  // namespace

// The flag names must match the strings runLogs and showRunTasks read. The defaults 0 and "" mean
// "not given" there, so with no selecting flag at all the command lists the runs of main.
void addCiLogsCommand(cli::Command& ci) {
  auto& logs = ci.command("logs", "View Forgejo Actions run/task logs").longHelp(kLogsLongHelp);
  addHostFlag(logs);
  addRepoFlag(logs);
  logs.flagString("namespace", "dev", "Kubernetes namespace of the Forgejo pod")
      .flagString("deployment", "forgejo", "Deployment name for kubectl exec")
      .flagString("container", "forgejo", "Container name inside the pod")
      .flagString("log-prefix", "/data/gitea/actions_log",
                  "path prefix in pod where action logs are stored")
      .flagInt("pr", 0, "PR number")
      .flagString("branch", "", "branch name (push-event runs only)")
      .flagInt64("run", 0, "run index (user-visible number)")
      .flagInt64("task", 0, "task (job) ID")
      .flagBool("logs", false, "fetch and print logs for selected task(s)")
      .action(runLogs);
}

}  // namespace ostik::forgejo
