// What the fuzz targets share: a failed property stops the run with a
// message (libFuzzer then keeps the input), the input as text, and a request
// held in memory for handlers that read one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_server.h"
#include "support/memory_request.h"

namespace ostik::fuzz {

// Prints "<file>:<line>: property failed: <what>" and the detail, then
// aborts. The message goes to the standard error the process started with,
// so it is seen even when libFuzzer runs with -close_fd_mask.
[[noreturn]] void fail(const char* file, int line, const char* what, std::string_view detail);

#define FUZZ_CHECK(condition, detail)                                                \
  do {                                                                               \
    if (!(condition)) ::ostik::fuzz::fail(__FILE__, __LINE__, #condition, (detail)); \
  } while (false)

inline std::string_view asText(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// `text` cut at every `separator`; n separators give n + 1 parts.
std::vector<std::string> split(std::string_view text, char separator);

// A request with a JSON body as a client sends one, from a loopback peer.
testing::MemoryRequest jsonRequest(std::string method, std::string target, std::string body);

}  // namespace ostik::fuzz
