// A request as the server hands it to a handler, held in memory, from a
// chosen peer. The body is read as the server reads one: in parts, each call
// up to its limit.
#pragma once

#include <string>
#include <string_view>

#include "core/http_server.h"

namespace ostik::testing {

class MemoryRequest : public ServerRequest {
 public:
  MemoryRequest(std::string method, std::string path, std::string peer = "127.0.0.1",
                bool loopback = true)
      : method_(std::move(method)),
        path_(std::move(path)),
        peer_(std::move(peer)),
        loopback_(loopback) {}

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return path_; }
  const std::string& path() const override { return path_; }
  std::string header(std::string_view name) const override {
    return name == "Content-Length" ? contentLength : "";
  }
  HttpHeaders headers() const override { return {}; }
  const std::string& remoteAddress() const override { return peer_; }
  bool remoteIsLoopback() const override { return loopback_; }
  std::string readBody(std::size_t limit, bool* truncated) override {
    std::string_view rest = std::string_view(body).substr(std::min(read_, body.size()));
    if (truncated) *truncated = rest.size() > limit;
    rest = rest.substr(0, limit);
    read_ += rest.size();
    return std::string(rest);
  }

  std::string body;
  std::string contentLength;  // the one header it has, when set

 private:
  std::string method_, path_, peer_;
  bool loopback_;
  std::size_t read_ = 0;
};

}  // namespace ostik::testing
