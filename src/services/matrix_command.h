// `ostik matrix-send <room-id>`: posts one text message into a Matrix room.
#pragma once

#include "cli/command.h"

namespace ostik::services {

void registerMatrixCommands(cli::Command& root);

}  // namespace ostik::services
