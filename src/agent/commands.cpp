/*
 * Puts the `agent` command group under the root command and fills it with the wakeup command, the
 * one-shot commands and slot-info, whose handler is defined here. slot-info works from the current
 * directory alone and sends no request.
 */
#include "agent/commands.h"

#include <ostream>

#include <fmt/format.h>

#include "agent/oneshot_commands.h"
#include "agent/slot_identity.h"
#include "agent/wakeup_command.h"

namespace ostik::agent {

namespace {

// The ports named here restate the rule of slotInfoFromPath, 19998 + N, so slot-3 gives 20001. A
// change of that offset has to be repeated in this text.
constexpr const char* kSlotInfoLongHelp =
    "Derives the slot name and wakeup listener port from the current working\n"
    "directory path. Slot directories follow the naming convention ostik-slot-N,\n"
    "where N maps to a fixed port: slot-1=19999, slot-2=20000, slot-3=20001, etc.\n"
    "\n"
    "Prints two lines:\n"
    "  slot=slot-N\n"
    "  port=NNNNN\n"
    "\n"
    "Use this at the start of a session to discover your slot's identity without\n"
    "consulting the documentation:\n"
    "\n"
    "  eval $(ostik agent slot-info)   # sets $slot and $port in your shell\n"
    "  curl -s http://127.0.0.1:$port/pending | jq .\n"
    "  ostik agent wakeup --all &";

void registerSlotInfo(cli::Command& agent) {
  agent
      .command("slot-info", "Print the slot name and wakeup listener port for the current worktree")
      .longHelp(kSlotInfoLongHelp)
      .action([](cli::Context& ctx) -> Status {
        // Outside a slot worktree this is an error, and nothing is written to ctx.out().
        auto info = currentSlotInfo();
        if (!info) return std::move(info).error();
        ctx.out() << fmt::format("slot={}\nport={}\n", info->name, info->port);
        return {};
      });
}

}  // namespace

void registerAgentCommands(cli::Command& root) {
  auto& agent =
      root.group("agent", "Agent session utilities (relay registration, wakeup listener)");
  registerWakeupCommand(agent);
  registerOneShotCommands(agent);
  registerSlotInfo(agent);
}

}  // namespace ostik::agent
