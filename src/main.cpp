// The entry point: builds the command tree, runs the command line, and is the
// one place that turns an error into exit status 1.
#include <iostream>
#include <string>
#include <vector>

#include "agent/commands.h"
#include "cli/builtins.h"
#include "cli/command.h"
#include "dispatcher/commands.h"
#include "forgejo/ci_logs_command.h"
#include "forgejo/ci_workflow_command.h"
#include "forgejo/comment_command.h"
#include "forgejo/issue_command.h"
#include "forgejo/provision_command.h"
#include "services/codesearch_command.h"
#include "services/keycloak_command.h"
#include "services/matrix_command.h"

int main(int argc, char** argv) {
  using namespace ostik;

  cli::Command root("ostik", "RHVK ostik monorepo toolkit");
  // The order matters only where a family attaches to another one's group:
  // `workflow` goes under `ci`, so ci logs registers first.
  agent::registerAgentCommands(root);
  forgejo::registerCiLogsCommands(root);
  forgejo::registerCiWorkflowCommands(root);
  forgejo::registerCommentCommand(root);
  services::registerCodesearchCommands(root);
  dispatcher::registerDispatcherCommands(root);
  forgejo::registerForgejoCommands(root);
  forgejo::registerIssueCommands(root);
  services::registerKeycloakCommands(root);
  services::registerMatrixCommands(root);
  cli::addBuiltinCommands(root);

  std::vector<std::string> args(argv + 1, argv + argc);
  Status status = cli::execute(root, args, std::cout, std::cerr);
  if (!status) {
    std::cout.flush();
    std::cerr << status.error().message() << "\n";
    return 1;
  }
  return 0;
}
