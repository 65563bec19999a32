// `ostik dispatcher`: running the dispatcher service and steering it.
#pragma once

#include <string>

#include "cli/command.h"
#include "relay/refresher.h"

namespace ostik::dispatcher {

void registerDispatcherCommands(cli::Command& root);

// The service's log lines for each 12-hourly refresh of its wildcard
// registration with the relay at `relayBase`.
relay::RefreshReports relayRefreshLog(const std::string& relayBase, const std::string& callbackUrl);

}  // namespace ostik::dispatcher
