#include "forgejo/provision_command.h"

namespace ostik::forgejo {

void registerForgejoCommands(cli::Command& root) {
  root.group("forgejo", "Manage Forgejo resources (users, tokens, etc.)");
}

}  // namespace ostik::forgejo
