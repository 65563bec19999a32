// The pull request number argument of `ostik agent opened-pr`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostik::agent {

// Reads the integer at the start of `arg` the way a scanner reads a number
// token: leading white space skipped, an optional sign, an optional base
// prefix (0x/0X hex, 0o/0O octal, 0b/0B binary, a lone leading 0 octal),
// digits with optional '_' separators; reading stops at the first character
// that cannot continue the number and the rest is ignored ("180abc" is 180,
// "09" is 0). Returns the number only when one could be read, it fits in 64
// bits and it is positive.
std::optional<int64_t> parsePrNumber(std::string_view arg);

}  // namespace ostik::agent
