/*
 * Builds the `ci` group once and hands that same group to both helpers, which hang their commands
 * on it.
 */
#include "forgejo/ci_command.h"

#include "forgejo/ci_logs_command.h"
#include "forgejo/ci_workflow_command.h"

namespace ostik::forgejo {

void registerCiCommands(cli::Command& root) {
  auto& ci = root.group("ci", "Interact with Forgejo Actions CI");
  addCiLogsCommand(ci);
  addCiWorkflowCommands(ci);
}

}  // namespace ostik::forgejo
