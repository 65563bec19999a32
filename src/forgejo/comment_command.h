// `ostik comment`: posting a comment on a Forgejo issue or pull request.
#pragma once

#include "cli/command.h"

namespace ostik::forgejo {

void registerCommentCommand(cli::Command& root);

}  // namespace ostik::forgejo
