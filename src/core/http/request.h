// The request a handler sees: what the parser read of the headers, and the
// body, read from the connection as the handler asks for it or served from
// memory.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>

#include "core/http/common.h"
#include "core/http/socket_stream.h"
#include "core/http_server.h"
#include "core/text.h"

namespace ostik::http_detail {

using Parser = http::request_parser<http::buffer_body>;

class Request final : public ServerRequest {
 public:
  // `preloaded`, when given, is the whole body, already read off the
  // connection; the request then serves it from its start.
  Request(SocketStream& stream, beast::flat_buffer& buffer, Parser& parser,
          const std::string& remote, bool loopback, std::chrono::milliseconds bodyTimeout,
          const std::string* preloaded = nullptr)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        remote_(remote),
        loopback_(loopback),
        bodyTimeout_(bodyTimeout),
        preloaded_(preloaded) {
    const auto& message = parser_.get();
    method_ = std::string(message.method_string());
    target_ = std::string(message.target());
    std::string_view path = target_;
    // An absolute-form target ("http://host/path") names the path after the authority.
    if (!path.starts_with("/")) {
      if (auto scheme = path.find("://"); scheme != std::string_view::npos) {
        auto slash = path.find('/', scheme + 3);
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
      }
    }
    path_ = std::string(path.substr(0, path.find('?')));
    auto expect = message[http::field::expect];
    expectsContinue_ = message.version() >= 11 && text::equalFoldAscii(expect, "100-continue");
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
  int socketDescriptor() const override { return stream_.descriptor(); }

  std::string readBody(std::size_t limit, bool* truncated) override {
    if (truncated) *truncated = false;
    if (preloaded_ != nullptr) {
      std::string_view rest = std::string_view(*preloaded_).substr(preloadedRead_);
      if (truncated) *truncated = rest.size() > limit;
      rest = rest.substr(0, limit);
      preloadedRead_ += rest.size();
      return std::string(rest);
    }
    std::string body = leftover_.substr(0, std::min(limit, leftover_.size()));
    leftover_.erase(0, body.size());
    if (!leftover_.empty()) {
      if (truncated) *truncated = true;
      return body;
    }
    if (parser_.is_done()) return body;
    if (failed_ || !sendContinue()) {
      readFailed_ = true;
      return body;
    }

    // Reads one byte past the limit, if offered, to learn whether the body
    // was cut; that byte is kept for a later call.
    char chunk[kChunk];
    while (!parser_.is_done() && body.size() <= limit) {
      std::size_t remaining = limit - body.size();
      std::size_t want = remaining >= sizeof chunk ? sizeof chunk : remaining + 1;
      std::size_t got = readChunk(chunk, want);
      body.append(chunk, got);
      if (failed_) break;
    }
    // Failing only on the byte past the limit is no failure: it was read
    // just to learn whether the body was cut.
    if (failed_ && body.size() < limit) readFailed_ = true;
    if (body.size() > limit) {
      leftover_ = body.substr(limit);
      body.resize(limit);
      if (truncated) *truncated = true;
    }
    return body;
  }

  // Whether the connection can carry another request once the answer is
  // sent: the rest of the body must be read off it, within a bound.
  bool finishBody() {
    leftover_.clear();
    if (parser_.is_done()) return true;
    if (failed_) return false;
    // A client waiting for "100 Continue" has sent no body; it gets the
    // answer and the connection is closed.
    if (expectsContinue_ && !continueSent_) return false;
    std::uint64_t discarded = 0;
    char chunk[kChunk];
    while (!parser_.is_done()) {
      discarded += readChunk(chunk, sizeof chunk);
      if (failed_ || discarded > kDiscardLimit) return false;
    }
    return true;
  }

  bool bodyComplete() const { return parser_.is_done(); }
  bool bodyReadFailed() const override { return readFailed_; }

 private:
  bool sendContinue() {
    if (!expectsContinue_ || continueSent_) return true;
    continueSent_ = true;
    if (!stream_.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) failed_ = true;
    return !failed_;
  }

  std::size_t readChunk(char* data, std::size_t size) {
    // The whole body must arrive within its time from the first read, however
    // steadily it trickles.
    if (!stream_.hasDeadline()) stream_.setDeadline(Clock::now() + bodyTimeout_);
    auto& body = parser_.get().body();
    body.data = data;
    body.size = size;
    beast::error_code ec;
    http::read(stream_, buffer_, parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) failed_ = true;
    return size - body.size;
  }

  SocketStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const std::string& remote_;
  bool loopback_;
  std::chrono::milliseconds bodyTimeout_;
  const std::string* preloaded_;
  std::size_t preloadedRead_ = 0;
  std::string method_, target_, path_;
  std::string leftover_;
  bool expectsContinue_ = false;
  bool continueSent_ = false;
  bool failed_ = false;
  bool readFailed_ = false;
};

}  // namespace ostik::http_detail
