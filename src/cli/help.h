// Help and usage texts of a command.
//
// The usage text is what a failure prints after its "Error:" line: how to
// call the command, its subcommands and its flags. The help text puts the
// command's long (or else short) help in front of it.
#pragma once

#include <string>

#include "cli/command.h"

namespace ostik::cli {

// "Usage:" lines, "Available Commands:", "Flags:", "Global Flags:" and, for
// a command with subcommands, a closing hint. Ends with a line feed.
std::string usageText(const Command& command);

// The long help (or the short help when there is none), an empty line, then
// the usage text.
std::string helpText(const Command& command);

// The value's type as help shows it after the flag's name ("string", "int",
// "stringArray"; "" for a boolean).
std::string flagTypeName(FlagKind kind);

// The default as help shows it ("\"quillfen/ostik\"", "18081", "true"), or
// "" for a zero value, which is the natural absence of a default.
std::string flagDefault(const Flag& flag);

// "  -h, --help   help for x" style lines for a flag list, names padded to
// one column. Ends with a line feed (empty for no flags).
std::string flagTable(const std::vector<Flag>& flags);

}  // namespace ostik::cli
