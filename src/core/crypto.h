// Keyed hashes and random numbers for ostik's own secrets: the per-slot API
// tokens and the proof a slot's listener gives of holding its token.
//
// The HMAC comes from OpenSSL's libcrypto, opened on the first call rather
// than linked: loading and initialising it costs a few milliseconds at every
// start, which most commands would pay for nothing. Random bytes come from
// the kernel (getrandom).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ostik {

// HMAC-SHA256 of `message` under `key`, as 64 lower-case hex digits. Fails
// only when libcrypto cannot be loaded ("cannot load libcrypto.so.3: ...").
Result<std::string> hmacSha256Hex(std::string_view key, std::string_view message);

// `bytes` random bytes from the kernel as lower-case hex digits (twice as
// many). Fails only when the kernel gives none.
Result<std::string> randomHex(std::size_t bytes);

}  // namespace ostik
