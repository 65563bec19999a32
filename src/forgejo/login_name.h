// What a Forgejo login can look like: ASCII letters, digits, "-", "_" and
// ".", 1 to 40 of them. Forgejo creates no other, so a name outside these
// rules in an event was not written by Forgejo, and asking Forgejo about it
// would only carry a stranger's text to it.
#pragma once

#include <cstddef>
#include <string_view>

namespace ostik::forgejo {

inline constexpr std::size_t kLoginNameLimit = 40;

bool validLoginName(std::string_view name);

}  // namespace ostik::forgejo
