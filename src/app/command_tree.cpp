/*
 * Builds a root command and passes it by reference to one registration function after another, so
 * that their commands join the same tree. The caller owns the finished tree through the returned
 * pointer.
 */
#include "app/command_tree.h"

#include "agent/commands.h"
#include "cli/builtins.h"
#include "dispatcher/commands.h"
#include "forgejo/ci_command.h"
#include "forgejo/comment_command.h"
#include "forgejo/issue_command.h"
#include "forgejo/provision_command.h"
#include "services/codesearch_command.h"
#include "services/keycloak_command.h"
#include "services/matrix_command.h"

namespace ostik::app {

std::unique_ptr<cli::Command> commandTree() {
  // Made on the heap because children keep a raw pointer to their parent, which stays valid when
  // the unique_ptr is returned.
  auto root = std::make_unique<cli::Command>("ostik", "RHVK ostik monorepo toolkit");
  agent::registerAgentCommands(*root);
  forgejo::registerCiCommands(*root);
  forgejo::registerCommentCommand(*root);
  services::registerCodesearchCommands(*root);
  dispatcher::registerDispatcherCommands(*root);
  forgejo::registerForgejoCommands(*root);
  forgejo::registerIssueCommands(*root);
  services::registerKeycloakCommands(*root);
  services::registerMatrixCommands(*root);
  // Last, so that completion sees every family.
  cli::addBuiltinCommands(*root);
  return root;
}

}  // namespace ostik::app
