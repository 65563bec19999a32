// Manual pages generated from the command tree: one page in section 1 per
// command, named after its path ("ostik-dispatcher-run"), so that a new
// command gets its page without anyone writing one.
//
// A page has NAME (the short help), SYNOPSIS (from the usage line),
// DESCRIPTION (the long help, or the short one), OPTIONS (every flag the
// command takes, with its type, default and environment variable), NOTES
// when the command has any, and SEE ALSO (the parent and the children).
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"

namespace ostik::cli {

struct ManPage {
  std::string name;  // "ostik-dispatcher-run"; the file is name + ".1"
  std::string text;  // roff source for the man macros
};

// "ostik-dispatcher-run" for `ostik dispatcher run`.
std::string manPageName(const Command& command);

// `source` is shown in the page's footer, e.g. "ostik 0.1.0".
std::string manPage(const Command& command, const std::string& source);

// The pages of `root` and every command below it, parents before children.
std::vector<ManPage> manPages(const Command& root, const std::string& source);

}  // namespace ostik::cli
