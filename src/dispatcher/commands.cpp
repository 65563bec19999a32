#include "dispatcher/commands.h"

namespace ostik::dispatcher {

void registerDispatcherCommands(cli::Command& root) {
  root.group("dispatcher", "Non-LLM dispatcher that routes Forgejo events to Claude agent slots");
}

}  // namespace ostik::dispatcher
