// Throwaway passwords for bot accounts that nobody ever logs in with.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace ostik::forgejo {

// `length` characters drawn independently and uniformly from a-z, A-Z and
// 0-9, from the operating system's cryptographically secure source.
Result<std::string> randomPassword(std::size_t length);

// Overwrites the bytes of `secret` before it is released.
void wipe(std::string& secret);

}  // namespace ostik::forgejo
