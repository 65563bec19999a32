/*
 * Lists the workflow files of a repository and triggers one of them on a chosen ref. Both actions
 * follow the same path: resolve a token for the host, build a ForgejoClient for that host and
 * repository, make one client call, and print the outcome. A failed call is wrapped with the step
 * that failed and returned, so nothing is written to the normal output in that case.
 */
#include "forgejo/ci_workflow_command.h"

#include <ostream>

#include <fmt/format.h>

#include "core/text.h"
#include "forgejo/credentials.h"
#include "forgejo/forgejo_client.h"

namespace ostik::forgejo {
namespace {

constexpr const char* kRunLongHelp =
    "Trigger a workflow_dispatch event for a workflow.\n"
    "\n"
    "The workflow argument is the filename of the workflow (e.g. "
    "publish-homebrew-packages.yml).\n"
    "\n"
    "Examples:\n"
    "  ostik ci workflow run publish-homebrew-packages.yml\n"
    "  ostik ci workflow run ci.yml --ref feat/my-branch";

// File names are padded but not cut, so a name longer than 40 pushes its path to the right instead
// of losing characters.
void printWorkflows(std::ostream& out, const std::vector<WorkflowFile>& files) {
  out << fmt::format("{} {}\n", text::padRight("FILE", 40), "PATH");
  out << std::string(80, '-') << "\n";
  for (const WorkflowFile& file : files) {
    out << fmt::format("{} {}\n", text::padRight(file.name, 40), file.path);
  }
}

Status runList(cli::Context& ctx) {
  const std::string& host = ctx.str("host");
  auto token = resolveToken(host);
  if (!token) return std::move(token).error();
  ForgejoClient client(host, ctx.str("repo"), *token);

  auto files = client.listWorkflows();
  if (!files) return Error::wrap("listing workflows", std::move(files).error());
  // An empty list gets its own message instead of a table with headings and no rows, and counts as
  // success.
  if (files->empty()) {
    ctx.out() << "no workflows found\n";
    return {};
  }
  printWorkflows(ctx.out(), *files);
  return {};
}

Status runDispatch(cli::Context& ctx) {
  const std::string& host = ctx.str("host");
  auto token = resolveToken(host);
  if (!token) return std::move(token).error();
  ForgejoClient client(host, ctx.str("repo"), *token);

  // Index 0 exists because the command is registered with exactly one argument; loosening that
  // rule means checking here.
  const std::string& file = ctx.args().at(0);
  const std::string& ref = ctx.str("ref");
  // `sent` carries no run number, just success or an error, so the message below can name no more
  // than the file and the ref.
  if (auto sent = client.dispatchWorkflow(file, ref); !sent) {
    return Error::wrap("dispatching workflow", std::move(sent).error());
  }
  ctx.out() << fmt::format("Dispatched {} on ref {}\n", file, text::quote(ref));
  return {};
}

}  // namespace

void addCiWorkflowCommands(cli::Command& ci) {
  auto& workflow = ci.group("workflow", "Manage Forgejo Actions workflows");

  auto& list = workflow.command("list", "List all workflows in the repo");
  addHostFlag(list);
  addRepoFlag(list);
  list.action(runList);

  // The filename is positional and required, while the ref is a flag that falls back to main.
  auto& run = workflow.command("run <workflow-file>", "Dispatch a workflow_dispatch event")
                  .longHelp(kRunLongHelp)
                  .args(cli::Args::exactly(1));
  addHostFlag(run);
  addRepoFlag(run);
  run.flagString("ref", "main", "git ref (branch, tag, or SHA) to run the workflow on")
      .action(runDispatch);
}

}  // namespace ostik::forgejo
