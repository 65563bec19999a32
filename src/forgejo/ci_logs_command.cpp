#include "forgejo/ci_logs_command.h"

namespace ostik::forgejo {

void registerCiLogsCommands(cli::Command& root) {
  root.group("ci", "Interact with Forgejo Actions CI");
}

}  // namespace ostik::forgejo
