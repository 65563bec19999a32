// `ostik codesearch`: a thin client of the organisation's Sourcebot server.
#pragma once

#include "cli/command.h"

namespace ostik::services {

// The organisation's Sourcebot server (the default of --host), without scheme.
inline constexpr const char* kDefaultSourcebotHost = "sourcebot.quillfen.dev";

void registerCodesearchCommands(cli::Command& root);

}  // namespace ostik::services
