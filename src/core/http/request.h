// The request a handler sees: what the parser read of the headers, and the
// body, which the connection has read into memory before any handler runs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/http/common.h"
#include "core/http_server.h"
#include "core/text.h"

namespace ostik::http_detail {

using Parser = http::request_parser<http::buffer_body>;

class Connection;
class Deferred;

// The path of a request target: an absolute-form target
// ("http://host/path") names it after the authority; the query plays no part.
inline std::string_view targetPath(std::string_view target) {
  if (!target.starts_with("/")) {
    if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
      auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target.substr(0, target.find('?'));
}

// A body as the connection read it: all of it, or as much as arrived before
// the read failed, or the route's limit and one byte more.
struct LoadedBody {
  std::string data;
  bool complete = false;  // data is the whole body
  bool failed = false;    // the read ended early: the client left, bad framing
};

class Request final : public ServerRequest {
 public:
  Request(Connection& connection, const Parser& parser, const std::string& remote, bool loopback,
          int fd, const LoadedBody& body)
      : connection_(connection),
        parser_(parser),
        remote_(remote),
        loopback_(loopback),
        fd_(fd),
        body_(body) {
    const auto& message = parser_.get();
    method_ = std::string(message.method_string());
    target_ = std::string(message.target());
    path_ = std::string(targetPath(target_));
  }

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::string& path() const override { return path_; }
  std::string header(std::string_view name) const override {
    return std::string(parser_.get()[name]);
  }
  HttpHeaders headers() const override {
    HttpHeaders all;
    for (const auto& field : parser_.get()) {
      all.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return all;
  }
  const std::string& remoteAddress() const override { return remote_; }
  bool remoteIsLoopback() const override { return loopback_; }
  int socketDescriptor() const override { return fd_; }

  std::string readBody(std::size_t limit, bool* truncated) override {
    if (truncated) *truncated = false;
    std::string_view rest = std::string_view(body_.data).substr(read_);
    if (rest.size() > limit) {
      if (truncated) *truncated = true;
      read_ += limit;
      return std::string(rest.substr(0, limit));
    }
    read_ += rest.size();
    if (!body_.complete) {
      if (!body_.failed) {
        // The body went past the route's limit; the rest was never read.
        if (truncated) *truncated = true;
      } else if (rest.size() < limit) {
        // Failing only where the byte past the limit would be is no
        // failure: the limit was reached.
        readFailed_ = true;
      }
    }
    return std::string(rest);
  }

  bool bodyReadFailed() const override { return readFailed_; }

  // Defined with the connection, which the answer goes back to.
  std::shared_ptr<DeferredAnswer> defer() override;
  // The answer taken by defer(); null when the handler answers itself.
  const std::shared_ptr<Deferred>& deferred() const { return deferred_; }

 private:
  Connection& connection_;
  std::shared_ptr<Deferred> deferred_;
  const Parser& parser_;
  const std::string& remote_;
  bool loopback_;
  int fd_;
  const LoadedBody& body_;
  std::size_t read_ = 0;
  std::string method_, target_, path_;
  bool readFailed_ = false;
};

}  // namespace ostik::http_detail
