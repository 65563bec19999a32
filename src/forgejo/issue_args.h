// The "[repo] <issue>" arguments shared by `ostik comment` and `ostik issue
// view`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ostik::forgejo {

struct IssueTarget {
  std::string repo;
  int64_t number = 0;
};

// With two arguments the first is the repository (over `repoFlag`); an empty
// repository is inferred from the git remote. The repository is settled
// before the issue number is checked, so a missing remote is reported first.
Result<IssueTarget> issueTargetFromArgs(const std::vector<std::string>& args,
                                        const std::string& repoFlag);

// A base-10 integer with an optional sign and nothing else, in the int64 range.
bool parseDecimal(std::string_view text, int64_t& out);

}  // namespace ostik::forgejo
