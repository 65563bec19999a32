// A request as the server hands it to a handler, held in memory, from a
// chosen peer. The body is read as the server reads one: in parts, each call
// up to its limit, continuing where the last stopped.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "core/http_server.h"
#include "core/text.h"

namespace ostik::testing {

class MemoryRequest : public ServerRequest {
 public:
  MemoryRequest(std::string method, std::string target, std::string peer = "127.0.0.1",
                bool loopback = true)
      : method_(std::move(method)),
        target_(std::move(target)),
        path_(target_.substr(0, target_.find('?'))),
        peer_(std::move(peer)),
        loopback_(loopback) {}

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::string& path() const override { return path_; }
  std::string header(std::string_view name) const override {
    for (const auto& [key, value] : headerList) {
      if (text::equalFoldAscii(key, name)) return value;
    }
    return "";
  }
  HttpHeaders headers() const override { return headerList; }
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
  HttpHeaders headerList;  // what header() and headers() see

 private:
  std::string method_, target_, path_, peer_;
  bool loopback_;
  std::size_t read_ = 0;
};

}  // namespace ostik::testing
