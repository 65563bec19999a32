#include "core/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/log.h"
#include "core/system_error.h"
#include "core/text.h"

namespace ostik {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using namespace std::chrono_literals;

// Limits that keep a silent or slow peer from holding a thread forever.
constexpr std::chrono::milliseconds kIdleTimeout = 120s;  // between requests on a connection
constexpr std::chrono::milliseconds kIoTimeout = 60s;     // without progress inside a request
constexpr std::uint32_t kHeaderLimit = 1 << 20;
// What is read and thrown away of a body the handler left unread before the
// connection is reused; past that the connection is closed instead.
constexpr std::uint64_t kDiscardLimit = 4 << 20;
constexpr std::size_t kChunk = 64 * 1024;

// Waits until fd is ready for `events`; false on time-out or poll failure.
bool waitReady(int fd, short events, std::chrono::milliseconds timeout, beast::error_code& ec) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n > 0) return true;
    if (n == 0) {
      ec = net::error::timed_out;
      return false;
    }
    if (errno != EINTR) {
      ec.assign(errno, beast::system_category());
      return false;
    }
  }
}

// A connected non-blocking socket as a synchronous Beast stream. Each read or
// write waits at most `timeout` for progress. Another thread may ::shutdown()
// the socket to end a blocked read or write at once.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  int fd() const { return fd_; }

  template <class MutableBufferSequence>
  // NOLINTNEXTLINE(readability-identifier-naming): the stream concept names it
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    iovec iov[16];
    std::size_t count = toIovec(buffers, iov);
    if (count == 0) return 0;
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = count;
    for (;;) {
      ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, beast::system_category());
        return 0;
      }
      if (!waitReady(fd_, POLLIN, timeout_, ec)) return 0;
    }
  }

  template <class MutableBufferSequence>
  // NOLINTNEXTLINE(readability-identifier-naming): the stream concept names it
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  // NOLINTNEXTLINE(readability-identifier-naming): the stream concept names it
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    iovec iov[16];
    std::size_t count = toIovec(buffers, iov);
    if (count == 0) return 0;
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = count;
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, beast::system_category());
        return 0;
      }
      if (!waitReady(fd_, POLLOUT, timeout_, ec)) return 0;
    }
  }

  template <class ConstBufferSequence>
  // NOLINTNEXTLINE(readability-identifier-naming): the stream concept names it
  std::size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      beast::error_code ec;
      std::size_t n = write_some(net::const_buffer(data.data(), data.size()), ec);
      if (ec) return false;
      data.remove_prefix(n);
    }
    return true;
  }

 private:
  template <class BufferSequence>
  static std::size_t toIovec(const BufferSequence& buffers, iovec (&iov)[16]) {
    std::size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < 16; ++it) {
      auto buffer = *it;
      if (buffer.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(static_cast<const void*>(buffer.data()));
      iov[count].iov_len = buffer.size();
      ++count;
    }
    return count;
  }

  int fd_;
  std::chrono::milliseconds timeout_ = kIoTimeout;
};

using Parser = http::request_parser<http::buffer_body>;

class Request final : public ServerRequest {
 public:
  Request(SocketStream& stream, beast::flat_buffer& buffer, Parser& parser,
          const std::string& remote, bool loopback)
      : stream_(stream), buffer_(buffer), parser_(parser), remote_(remote), loopback_(loopback) {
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

  std::string readBody(std::size_t limit, bool* truncated) override {
    if (truncated) *truncated = false;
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
  std::string method_, target_, path_;
  std::string leftover_;
  bool expectsContinue_ = false;
  bool continueSent_ = false;
  bool failed_ = false;
  bool readFailed_ = false;
};

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, n);
}

bool writeResponse(SocketStream& stream, const std::string& method, unsigned version,
                   ServerResponse& response, bool keepAlive) {
  int status = response.status;
  if (status < 100 || status > 999) status = 500;
  http::response<http::string_body> message;
  message.version(version);
  message.result(static_cast<unsigned>(status));
  if (http::obsolete_reason(message.result()) == "<unknown-status>") {
    message.reason(fmt::format("status code {}", status));
  }
  bool hasContentType = false, hasDate = false;
  for (const auto& [name, value] : response.headers) {
    // Framing is the server's business, whatever the handler set.
    if (text::equalFoldAscii(name, "Content-Length") ||
        text::equalFoldAscii(name, "Transfer-Encoding") ||
        text::equalFoldAscii(name, "Connection")) {
      continue;
    }
    hasContentType = hasContentType || text::equalFoldAscii(name, "Content-Type");
    hasDate = hasDate || text::equalFoldAscii(name, "Date");
    message.insert(name, value);
  }
  bool bodyAllowed = !(status < 200 || status == 204 || status == 304);
  if (!hasDate) message.set(http::field::date, httpDate());
  if (bodyAllowed) {
    if (!hasContentType && !response.body.empty()) {
      message.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    message.content_length(response.body.size());
  }
  message.keep_alive(keepAlive);

  beast::error_code ec;
  if (method == "HEAD" || !bodyAllowed) {
    http::response_serializer<http::string_body> serializer(message);
    http::write_header(stream, serializer, ec);
  } else {
    message.body() = std::move(response.body);
    http::write(stream, message, ec);
  }
  return !ec;
}

void writeRawError(SocketStream& stream, int status, std::string_view reason) {
  stream.writeAll(fmt::format(
      "HTTP/1.1 {0} {1}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "{0} {1}",
      status, reason));
}

// Closing right after answering while the peer still sends would reset the
// connection and could destroy the answer in flight: half-close, then read
// off what the peer still sends for a short while.
void lingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto until = std::chrono::steady_clock::now() + 500ms;
  char scratch[kChunk];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) return;
  }
}

struct PeerAddress {
  std::string text;
  bool loopback = false;
};

PeerAddress peerAddress(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  PeerAddress peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return peer;
  char text[INET6_ADDRSTRLEN] = {0};
  if (storage.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    peer.loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  } else if (storage.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      in_addr v4{};
      std::memcpy(&v4, &v6->sin6_addr.s6_addr[12], 4);
      inet_ntop(AF_INET, &v4, text, sizeof text);
      peer.loopback = v6->sin6_addr.s6_addr[12] == 127;
    } else {
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      peer.loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
  }
  peer.text = text;
  return peer;
}

}  // namespace

void ServerResponse::setHeader(std::string name, std::string value) {
  std::erase_if(headers,
                [&](const auto& header) { return text::equalFoldAscii(header.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

void writeError(ServerResponse& response, int status, std::string_view message) {
  response.status = status;
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.body = std::string(message) + "\n";
}

Router& Router::route(std::string path, Handler handler) {
  routes_[std::move(path)] = std::move(handler);
  return *this;
}

void Router::operator()(ServerRequest& request, ServerResponse& response) const {
  auto it = routes_.find(request.path());
  if (it == routes_.end()) {
    writeError(response, 404, "404 page not found");
    return;
  }
  it->second(request, response);
}

// ---------------------------------------------------------------------------

namespace {

struct Connection {
  int fd = -1;
  bool active = false;  // reading or answering a request (not waiting for one)
};

// State shared with the connection threads, which may outlive the
// HttpServer's own calls by a little.
struct Shared {
  Handler handler;
  std::mutex mu;
  std::condition_variable changed;
  bool stopping = false;  // close() or shutdown() was called
  bool serving = false;
  int listenFd = -1;
  int wakeFd = -1;
  std::set<Connection*> connections;
  int threads = 0;

  // Wakes serve() out of its wait for the next connection.
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }
};

void serveConnection(const std::shared_ptr<Shared>& shared, Connection* connection) {
  SocketStream stream(connection->fd);
  const PeerAddress peer = peerAddress(connection->fd);
  beast::flat_buffer buffer;
  bool lingering = false;

  for (;;) {
    // Idle until the next request begins; a shutdown may end the wait.
    if (buffer.size() == 0) {
      beast::error_code ec;
      if (!waitReady(connection->fd, POLLIN, kIdleTimeout, ec)) break;
    }
    {
      std::lock_guard lock(shared->mu);
      if (shared->stopping) break;
      connection->active = true;
    }

    Parser parser;
    parser.body_limit(boost::none);
    parser.header_limit(kHeaderLimit);
    stream.setTimeout(kIoTimeout);
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (ec == http::error::header_limit) {
        writeRawError(stream, 431, "Request Header Fields Too Large");
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        writeRawError(stream, 400, "Bad Request");
      }
      break;
    }

    Request request(stream, buffer, parser, peer.text, peer.loopback);
    ServerResponse response;
    bool keepAlive = parser.get().keep_alive();
    try {
      shared->handler(request, response);
    } catch (const std::exception& e) {
      logLine(fmt::format("http: handler for {} {} from {} failed: {}", request.method(),
                          request.path(), peer.text, e.what()));
      response = ServerResponse{};
      writeError(response, 500, "Internal Server Error");
      keepAlive = false;
    }
    if (!request.finishBody()) {
      keepAlive = false;
      lingering = !request.bodyComplete();
    }
    {
      std::lock_guard lock(shared->mu);
      if (shared->stopping) keepAlive = false;
    }
    bool written =
        writeResponse(stream, request.method(), parser.get().version(), response, keepAlive);
    if (!written || !keepAlive) break;
    {
      std::lock_guard lock(shared->mu);
      connection->active = false;
      if (shared->stopping) break;
    }
  }

  if (lingering) lingeringClose(connection->fd);
  std::lock_guard lock(shared->mu);
  shared->connections.erase(connection);
  ::close(connection->fd);
  delete connection;
  --shared->threads;
  shared->changed.notify_all();
}

}  // namespace

struct HttpServer::Impl {
  std::string address;
  int port = 0;
  int boundPort = 0;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

HttpServer::HttpServer(std::string address, int port, Handler handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->address = std::move(address);
  impl_->port = port;
  impl_->shared->handler = std::move(handler);
  impl_->shared->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HttpServer::~HttpServer() {
  close();
  auto& shared = *impl_->shared;
  // Handlers still running may use what the handler refers to; they are
  // waited for so that the owner can destroy it safely afterwards.
  std::unique_lock lock(shared.mu);
  shared.changed.wait(lock, [&] { return !shared.serving && shared.threads == 0; });
  if (shared.listenFd >= 0) ::close(shared.listenFd);
  shared.listenFd = -1;
  if (shared.wakeFd >= 0) ::close(shared.wakeFd);
  shared.wakeFd = -1;
}

Status HttpServer::listen() {
  auto& shared = *impl_->shared;
  {
    std::lock_guard lock(shared.mu);
    if (shared.listenFd >= 0) return {};
  }
  const int port = impl_->port;
  if (port < 0 || port > 65535) {
    return Error(fmt::format("listen tcp: address {}: invalid port", port));
  }

  std::string host = impl_->address.empty() ? "0.0.0.0" : impl_->address;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0 || !found) {
      return Error(fmt::format("listen tcp: lookup {}: {}", host,
                               rc != 0 ? gai_strerror(rc) : "no such host"));
    }
    std::memcpy(&storage, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    ::freeaddrinfo(found);
    if (storage.ss_family == AF_INET)
      v4->sin_port = htons(static_cast<std::uint16_t>(port));
    else
      v6->sin6_port = htons(static_cast<std::uint16_t>(port));
  }
  const std::string where = storage.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, port)
                                                          : fmt::format("{}:{}", host, port);

  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(fmt::format("listen tcp {}: socket: {}", where, errnoText(errno)));
  // SO_REUSEADDR only lets a restart bind over connections in TIME_WAIT; a
  // port that another process listens on still fails.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    int error = errno;
    ::close(fd);
    return Error(fmt::format("listen tcp {}: bind: {}", where, errnoText(error)));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int error = errno;
    ::close(fd);
    return Error(fmt::format("listen tcp {}: listen: {}", where, errnoText(error)));
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  int boundPort = bound.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  std::lock_guard lock(shared.mu);
  if (shared.stopping) {
    ::close(fd);
    return {};
  }
  shared.listenFd = fd;
  impl_->boundPort = boundPort;
  return {};
}

int HttpServer::port() const {
  std::lock_guard lock(impl_->shared->mu);
  return impl_->boundPort;
}

Status HttpServer::serve() {
  const std::shared_ptr<Shared> shared = impl_->shared;
  {
    std::lock_guard lock(shared->mu);
    if (shared->stopping) return {};
  }
  if (Status listening = listen(); !listening) return listening;
  int listenFd;
  {
    std::lock_guard lock(shared->mu);
    if (shared->stopping || shared->listenFd < 0) return {};
    shared->serving = true;
    listenFd = shared->listenFd;
  }

  Status result;
  auto backoff = 5ms;
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {shared->wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result = Error(fmt::format("accept: poll: {}", errnoText(errno)));
      break;
    }
    if (fds[1].revents != 0) break;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int error = errno;
      if (error == EINTR || error == EAGAIN || error == ECONNABORTED || error == EPROTO) continue;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // Out of descriptors or memory for now: wait and try again rather
        // than give up serving.
        logLine(fmt::format("http: accept error: {}; retrying in {}ms", errnoText(error),
                            backoff.count()));
        std::this_thread::sleep_for(backoff);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
        continue;
      }
      result = Error(fmt::format("accept: {}", errnoText(error)));
      break;
    }
    backoff = 5ms;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    auto* connection = new Connection{fd, false};
    {
      std::lock_guard lock(shared->mu);
      if (shared->stopping) {
        ::close(fd);
        delete connection;
        break;
      }
      shared->connections.insert(connection);
      ++shared->threads;
    }
    try {
      std::thread(serveConnection, shared, connection).detach();
    } catch (const std::system_error& e) {
      logLine(fmt::format("http: cannot start a connection thread: {}", e.what()));
      std::lock_guard lock(shared->mu);
      shared->connections.erase(connection);
      ::close(fd);
      delete connection;
      --shared->threads;
    }
  }

  std::lock_guard lock(shared->mu);
  shared->serving = false;
  if (shared->listenFd >= 0) ::close(shared->listenFd);
  shared->listenFd = -1;
  shared->changed.notify_all();
  return result;
}

void HttpServer::close() {
  auto& shared = *impl_->shared;
  std::lock_guard lock(shared.mu);
  shared.stopping = true;
  shared.wake();
  if (!shared.serving && shared.listenFd >= 0) {
    ::close(shared.listenFd);
    shared.listenFd = -1;
  }
  for (Connection* connection : shared.connections) ::shutdown(connection->fd, SHUT_RDWR);
}

bool HttpServer::shutdown(std::chrono::milliseconds deadline) {
  auto& shared = *impl_->shared;
  std::unique_lock lock(shared.mu);
  shared.stopping = true;
  shared.wake();
  if (!shared.serving && shared.listenFd >= 0) {
    ::close(shared.listenFd);
    shared.listenFd = -1;
  }
  for (Connection* connection : shared.connections) {
    if (!connection->active) ::shutdown(connection->fd, SHUT_RDWR);
  }
  bool finished =
      shared.changed.wait_for(lock, deadline, [&] { return shared.connections.empty(); });
  for (Connection* connection : shared.connections) ::shutdown(connection->fd, SHUT_RDWR);
  return finished;
}

}  // namespace ostik
