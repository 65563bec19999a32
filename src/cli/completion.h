// Shell-completion scripts generated from the command tree.
//
// Each script carries the tree it was generated from (subcommands and flags
// per command path) and completes command names, flag names, and nothing for
// a flag's value (the shell's file completion takes over there).
#pragma once

#include <string>

#include "cli/command.h"

namespace ostik::cli {

// Defines `_<root>_complete` and registers it with `complete -F`.
std::string bashCompletion(const Command& root);
// Works both when sourced and when saved as _<root> on $fpath.
std::string zshCompletion(const Command& root);
std::string fishCompletion(const Command& root);

}  // namespace ostik::cli
