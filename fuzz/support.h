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

// A request as the server hands it to a handler, from a loopback peer.
class MemoryRequest : public ServerRequest {
 public:
  MemoryRequest(std::string method, std::string target, std::string body);

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::string& path() const override { return path_; }
  std::string header(std::string_view name) const override;
  HttpHeaders headers() const override { return headers_; }
  const std::string& remoteAddress() const override { return peer_; }
  bool remoteIsLoopback() const override { return true; }
  std::string readBody(std::size_t limit, bool* truncated = nullptr) override;

 private:
  std::string method_, target_, path_, body_, peer_ = "127.0.0.1";
  HttpHeaders headers_;
};

}  // namespace ostik::fuzz
