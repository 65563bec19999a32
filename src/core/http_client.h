// A small, thread-safe HTTP client on libcurl.
//
// One HttpClient may be shared by any number of threads. Each call sends one
// request (no retries), reads the whole answer and returns it; transport
// failures come back as an Error whose message names the method and URL and
// the reason, e.g. `Post "http://127.0.0.1:9/wakeup": Failed to connect to
// 127.0.0.1 port 9 after 0 ms: Couldn't connect to server`. Redirects are followed (at most 10,
// http and https only): 301, 302 and 303 repeat the request as a GET without body, 307 and 308
// repeat it unchanged, and credentials (Authorization, Cookie and the headers a request marks)
// go only to the same origin: a redirect that changes scheme, host or port drops them.
//
// A body goes out with exactly the headers given: no Content-Type is made up
// when the caller names none, and no "Expect: 100-continue" is sent. A header
// name or value holding CR, LF or NUL is refused before anything is sent (it
// could smuggle in headers of its own); the error names the header but never
// shows its value, which is often a token.
//
// An answer larger than the request's answerLimit (head and body together)
// fails the call with "answer larger than N bytes", so a peer cannot fill
// this process's memory.
//
// TLS is verified against the system store and, when set, also against the
// CA file named by SSL_CERT_FILE and the CA directory named by SSL_CERT_DIR.
// The proxy variables (HTTPS_PROXY, HTTP_PROXY, NO_PROXY, either case) are
// honoured; loopback addresses are never proxied.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace ostik {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// What a call reads from a peer at most unless it asks for less.
inline constexpr std::size_t kDefaultAnswerLimit = std::size_t{16} << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent as is when not empty (or when the method is POST/PUT/PATCH)
  // Once the answer's head has arrived, a failure while its body is read
  // (the peer hangs up early, the time-out strikes) is not an error: the
  // answer comes back with the bytes read so far. For callers whose verdict
  // rests on the status and who only quote or decode the body.
  bool keepPartialAnswer = false;
  // The most the answer may hold; callers that expect a small answer (a
  // health check) ask for less.
  std::size_t answerLimit = kDefaultAnswerLimit;
  // Headers besides Authorization and Cookie that carry a secret and must
  // not follow a redirect to another origin.
  std::vector<std::string> credentialHeaders;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // names as received
  std::string body;

  // The first header of that name (ASCII case-insensitive), or "".
  std::string header(std::string_view name) const;
};

class HttpClient {
 public:
  // timeout: the overall limit for one request (connect, redirects, reading
  // the answer). Zero means no limit.
  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  Result<HttpResponse> send(const HttpRequest& request) const;
  // As send, and tells through `written` whether the whole request (head and
  // body) left for the peer, also when the call then failed (a time-out, or
  // cancelAll while the answer was awaited): such a peer may have acted on
  // it. False when the call failed before that (no connection, a refused
  // header).
  Result<HttpResponse> send(const HttpRequest& request, bool* written) const;

  // Convenience forms.
  Result<HttpResponse> get(const std::string& url, HttpHeaders headers = {}) const;
  // POST with Content-Type "application/json" plus the given headers.
  Result<HttpResponse> postJson(const std::string& url, std::string body,
                                HttpHeaders headers = {}) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Cuts every call in progress on this client and its copies within about
  // a second, and fails every later one at once; each fails with the reason
  // "cancelled". For a service that stops and must not wait for its peers.
  void cancelAll() const { cancelled_->store(true); }
  bool cancelled() const { return cancelled_->load(); }

 private:
  // libcurl transfers kept between calls (see http_client.cpp); copies of a
  // client share them.
  class TransferPool;

  std::chrono::milliseconds timeout_;
  std::shared_ptr<TransferPool> pool_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace ostik
