#include "forgejo/issue_command.h"

namespace ostik::forgejo {

void registerIssueCommands(cli::Command& root) {
  root.group("issue", "Manage Forgejo issues");
}

}  // namespace ostik::forgejo
