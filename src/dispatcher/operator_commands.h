// `ostik dispatcher cancel` and `ostik dispatcher free`: the operator's
// hands on the local dispatcher's queue and slots, through POST
// /queue/cancel and POST /slot/release. Each prints what the dispatcher did
// and fails with its refusal ("dispatcher returned HTTP 404: no queued
// request for owner/name#42") when nothing matched.
#pragma once

#include <string>

#include "cli/command.h"
#include "dispatcher/dispatcher.h"

namespace ostik::dispatcher {

// The lines `dispatcher cancel` prints for an answer of /queue/cancel.
std::string formatCancelAnswer(const CancelAnswer& answer);
// The line `dispatcher free` prints for an answer of /slot/release.
std::string formatReleaseAnswer(const ReleaseAnswer& answer);

void registerOperatorCommands(cli::Command& group, int defaultPort);

}  // namespace ostik::dispatcher
