#include "forgejo/ci_workflow_command.h"

namespace ostik::forgejo {

void registerCiWorkflowCommands(cli::Command& root) {
  cli::Command* ci = root.find("ci");
  cli::Command& parent = ci ? *ci : root;
  parent.group("workflow", "Manage Forgejo Actions workflows");
}

}  // namespace ostik::forgejo
