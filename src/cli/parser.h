// Reading a command line against the command tree (cli::execute lives here).
//
// The value syntax of flags is exposed so tests and commands agree on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "core/error.h"

namespace ostik::cli {

// An integer flag value: optional sign, then decimal digits, or digits after
// a 0x/0X, 0o/0O or 0b/0B prefix, a leading 0 alone meaning octal. Fails with
// "parsing \"<text>\": invalid syntax" or "...: value out of range".
Result<int64_t> parseInteger(std::string_view text);

// A boolean flag value: 1 t T TRUE true True, or 0 f F FALSE false False.
Result<bool> parseBool(std::string_view text);

// Names of `parent`'s subcommands close to a mistyped word (edit distance at
// most 2, ignoring ASCII case), sorted by name.
std::vector<std::string> suggestionsFor(const Command& parent, std::string_view typed);

}  // namespace ostik::cli
