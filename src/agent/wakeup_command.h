// `ostik agent wakeup`: the long-running listener a slot's agent starts. It
// registers with the relay, writes a WAKEUP line per notification to the
// slot's log, and on SIGINT/SIGTERM deregisters and frees the slot.
#pragma once

#include <functional>
#include <string_view>

#include "cli/command.h"
#include "relay/refresher.h"

namespace ostik::agent {

void registerWakeupCommand(cli::Command& agent);

// The listener's lines for each 12-hourly refresh of its relay registration
// ("relay registration refreshed\n", "warning: relay re-register failed:
// <reason>\n"), each handed whole to `line`.
relay::RefreshReports wakeupRefreshReports(std::function<void(std::string_view)> line);

}  // namespace ostik::agent
