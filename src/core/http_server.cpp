#include "core/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/log.h"
#include "core/system_error.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace ostik {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
// A socket bound to its loop's own executor type, without type erasure.
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;
using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

// What is read and thrown away of a body the handler left unread before the
// connection is reused; past that the connection is closed instead.
constexpr std::uint64_t kDiscardLimit = 4 << 20;
constexpr std::size_t kChunk = 64 * 1024;
// What a connection keeps of the buffers a request or answer grew, once
// it is done with them.
constexpr std::size_t kKeptBuffer = 16384;
// How long a connection closed on an error or an unread body is still read
// from, so that closing does not reset it and destroy the answer in flight.
constexpr std::chrono::milliseconds kLinger = 500ms;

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

// A connected non-blocking socket as a synchronous Beast stream, for the
// worker that runs a request's handler. Each read or write waits at most
// `timeout` for progress and never past the deadline. Another thread may
// ::shutdown() the socket to end a blocked read or write at once.
class SocketStream {
 public:
  SocketStream(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}

  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  bool hasDeadline() const { return deadline_ != Clock::time_point::max(); }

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
      if (!waitReady(fd_, POLLIN, waitLimit(), ec)) return 0;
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
      if (!waitReady(fd_, POLLOUT, waitLimit(), ec)) return 0;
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
  std::chrono::milliseconds waitLimit() const {
    if (!hasDeadline()) return timeout_;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), timeout_);
  }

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
  std::chrono::milliseconds timeout_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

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

// The Date header's text, formatted once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t formatted = -1;
  thread_local char text[64];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != formatted) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    formatted = now;
  }
  return {text, length};
}

// Empties a buffer kept between requests; its memory goes if it grew large.
void clearKept(std::string& buffer) {
  if (buffer.capacity() > kKeptBuffer) {
    std::string().swap(buffer);
  } else {
    buffer.clear();
  }
}

// The status the answer is sent with: a handler's nonsense becomes 500.
int answerStatus(const ServerResponse& response) {
  return response.status < 100 || response.status > 999 ? 500 : response.status;
}

// Whether an answer with this status has a body at all.
bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// Whether the answer carries its body: never to HEAD.
bool answerHasBody(const std::string& method, int status) {
  return method != "HEAD" && statusHasBody(status);
}

// The status line and headers of an answer. Framing is the server's
// business, whatever the handler set: Content-Length (also for HEAD) and
// Connection are the server's own, Transfer-Encoding is never sent. Date and
// Content-Type are added unless the handler set them.
std::string answerHead(const ServerResponse& response, unsigned version, bool keepAlive) {
  const int status = answerStatus(response);
  std::string head;
  head.reserve(256);
  fmt::format_to(std::back_inserter(head), "HTTP/{}.{} {} ", version / 10, version % 10, status);
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") {
    fmt::format_to(std::back_inserter(head), "status code {}", status);
  } else {
    head += reason;
  }
  head += "\r\n";
  auto field = [&head](std::string_view name, std::string_view value) {
    head.append(name).append(": ").append(value).append("\r\n");
  };
  bool hasContentType = false, hasDate = false;
  for (const auto& [name, value] : response.headers) {
    if (text::equalFoldAscii(name, "Content-Length") ||
        text::equalFoldAscii(name, "Transfer-Encoding") ||
        text::equalFoldAscii(name, "Connection")) {
      continue;
    }
    hasContentType = hasContentType || text::equalFoldAscii(name, "Content-Type");
    hasDate = hasDate || text::equalFoldAscii(name, "Date");
    field(name, value);
  }
  if (!hasDate) field("Date", httpDate());
  if (statusHasBody(status)) {
    if (!hasContentType && !response.body.empty()) {
      field("Content-Type", "text/plain; charset=utf-8");
    }
    field("Content-Length", fmt::format_int(response.body.size()).str());
  }
  if (version >= 11 && !keepAlive) field("Connection", "close");
  if (version < 11 && keepAlive) field("Connection", "keep-alive");
  head += "\r\n";
  return head;
}

// A handler that threw: logged, and answered 500 in place of whatever it
// began; the connection closes after the answer.
void answerFailure(const ServerRequest& request, const std::string& peer, const std::exception& e,
                   ServerResponse& response) {
  logLine(fmt::format("http: handler for {} {} from {} failed: {}", request.method(),
                      request.path(), peer, e.what()));
  response = ServerResponse{};
  writeError(response, 500, "Internal Server Error");
}

// The answers given before any handler runs, after which the connection is
// closed: the text ends with the connection.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeadersTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n503 Service Unavailable";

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
  return route(std::move(path), std::move(handler), nullptr);
}

Router& Router::route(std::string path, Handler handler, QuickHandler quick) {
  routes_[std::move(path)] = Route{std::move(handler), std::move(quick)};
  return *this;
}

Router& Router::quickRoute(std::string path, Handler handler) {
  QuickHandler quick = [handler](ServerRequest& request, ServerResponse& response) {
    handler(request, response);
    return true;
  };
  return route(std::move(path), std::move(handler), std::move(quick));
}

void Router::operator()(ServerRequest& request, ServerResponse& response) const {
  auto it = routes_.find(request.path());
  if (it == routes_.end()) {
    writeError(response, 404, "404 page not found");
    return;
  }
  it->second.handler(request, response);
}

bool Router::answerQuickly(ServerRequest& request, ServerResponse& response) const {
  auto it = routes_.find(request.path());
  if (it == routes_.end()) {
    writeError(response, 404, "404 page not found");
    return true;
  }
  return it->second.quick && it->second.quick(request, response);
}

// ---------------------------------------------------------------------------

namespace {

// Raises the soft open-file limit to the hard one, once per process: the
// server's descriptors then compete with nothing but their own cap and
// reserve. Returns the soft limit in effect.
long openFileLimit() {
  static const long limit = [] {
    rlimit limits{};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) return 1024L;
    if (limits.rlim_cur < limits.rlim_max) {
      rlimit raised = limits;
      raised.rlim_cur = limits.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limits = raised;
    }
    if (limits.rlim_cur == RLIM_INFINITY) return 1L << 20;
    return static_cast<long>(limits.rlim_cur);
  }();
  return limit;
}

// The descriptors the process has open now, or -1 when they cannot be
// counted (listing them needs one more).
long openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the listing's own
}

long long ticks(Clock::time_point at) { return at.time_since_epoch().count(); }
constexpr long long kNever = std::numeric_limits<long long>::max();

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// A fixed number of workers, started as they are first needed, and a short
// queue in front of them.
class WorkerPool {
 public:
  WorkerPool(int workers, int backlog) : maxWorkers_(workers), backlog_(backlog) {}
  ~WorkerPool() { stop(); }

  // Queues the connection's request, or refuses when every worker is busy
  // and the backlog is full.
  bool trySubmit(ConnectionPtr connection);

  // Ends the workers once the queue is empty and waits for them.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

 private:
  void run();

  const int maxWorkers_;
  const int backlog_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<ConnectionPtr> queue_;
  std::vector<std::thread> threads_;
  int idle_ = 0;  // workers waiting for a request
  bool stopping_ = false;
};

struct Shared;

// One accepted connection. Between requests and while a request's headers
// arrive it waits on the I/O threads; while its handler runs it belongs to
// one worker, which reads the body and writes the answer synchronously. A
// request its route answers quickly is answered on the I/O thread instead.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class State { kIdle, kHeader, kHandling, kAnswering, kClosing };

  Connection(Shared& shared, Socket socket, PeerAddress peer);
  ~Connection();

  void waitForRequest();
  void handle();  // on a worker
  void refuse(std::string_view answer);

  int fd() const { return fd_; }
  // Whether bytes of a next request wait in the socket, not yet read.
  bool requestWaiting() const {
    int pending = 0;
    return ::ioctl(fd_, FIONREAD, &pending) == 0 && pending > 0;
  }
  Socket::executor_type executor() { return socket_.get_executor(); }
  State state() const { return state_.load(); }
  long long deadline() const { return deadline_.load(); }
  // Ends whatever the connection waits for now; the connection then closes.
  void cut() {
    deadline_.store(kNever);
    ::shutdown(fd_, SHUT_RDWR);
  }

  // Runs on the connection's own loop, under Shared::mu: ends the wait of a
  // connection chosen to make room, or spares it when its next request came
  // first.
  void settleEviction();

  std::list<Connection*>::iterator entry;  // in Shared::connections
  std::atomic<bool> evicted = false;       // written under Shared::mu

 private:
  void onIdleRead(beast::error_code ec, std::size_t n);
  void beginRequest(bool parseAtOnce);
  bool parseHeaderAtOnce(beast::error_code& ec);
  void onHeader(beast::error_code ec);
  enum class Body { kLoaded, kNotHere, kBroken };
  Body loadBody();
  bool answerQuickly();
  void sendAnswer(bool keepAlive);
  void writeRest(std::size_t sent, bool keepAlive);
  void endRequest();
  void linger();
  void drain();
  void setState(State state, std::chrono::milliseconds timeout) {
    deadline_.store(ticks(Clock::now() + timeout));
    state_.store(state);
  }

  Shared& shared_;
  Socket socket_;
  const int fd_;
  const PeerAddress peer_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::string body_;  // the whole body, when bodyLoaded_
  bool bodyLoaded_ = false;
  std::string answer_;  // a quick answer on its way out
  std::atomic<State> state_{State::kIdle};
  std::atomic<long long> deadline_{kNever};
};

// State shared by the accepting thread, the I/O threads, the workers and the
// HttpServer's own calls.
struct Shared {
  Shared(Handler handler, QuickHandler quick, HttpServerOptions options)
      : handler(std::move(handler)),
        quick(std::move(quick)),
        options(options),
        loops(makeLoops(options.ioThreads)),
        pool(options.workers, options.backlog),
        sweeper(*loops.front()) {}

  // One event loop per I/O thread, each with its own epoll set: a connection
  // stays on the loop it was given, and the threads share no queue.
  static std::vector<std::unique_ptr<net::io_context>> makeLoops(int count) {
    std::vector<std::unique_ptr<net::io_context>> loops;
    for (int i = 0; i < std::max(1, count); ++i) {
      loops.push_back(std::make_unique<net::io_context>(1));
    }
    return loops;
  }

  Handler handler;
  QuickHandler quick;
  const HttpServerOptions options;
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keepLooping;
  unsigned nextLoop = 0;  // the accepting thread's
  WorkerPool pool;
  net::steady_timer sweeper;
  std::vector<std::thread> ioThreads;

  std::mutex mu;
  std::condition_variable changed;
  std::atomic<bool> stopping{false};  // close() or shutdown() was called
  std::atomic<bool> closing{false};   // close(): requests not yet begun are dropped
  bool serving = false;
  UniqueFd listenFd;
  UniqueFd wakeFd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::list<Connection*> connections;
  int evicting = 0;  // evicted connections not yet closed
  bool acceptPaused = false;
  int highestFd = 0;

  // Wakes the accepting thread out of its wait.
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd.get(), &one, sizeof one);
  }

  void startIo() {
    if (!ioThreads.empty()) return;
    sweep();
    for (auto& loop : loops) {
      keepLooping.push_back(net::make_work_guard(*loop));
      ioThreads.emplace_back([&loop = *loop] {
        // The lines logged while answering are written once per turn of
        // the loop, not once per request.
        holdLogLines([&loop] { net::post(loop, [] { writeHeldLogLines(); }); });
        loop.run();
        writeHeldLogLines();
      });
    }
  }

  // Closes the connections whose wait outlasted its time, on a tick fine
  // enough for the shortest of them.
  std::chrono::milliseconds sweepPeriod() const {
    auto shortest = std::min({options.headerTimeout, options.idleTimeout, kLinger});
    return std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  }
  void sweep() {
    {
      std::lock_guard lock(mu);
      const long long now = ticks(Clock::now());
      for (Connection* connection : connections) {
        if (connection->state() != Connection::State::kHandling && connection->deadline() < now) {
          connection->cut();
        }
      }
    }
    sweeper.expires_after(sweepPeriod());
    sweeper.async_wait([this](beast::error_code ec) {
      if (!ec) sweep();
    });
  }

  // Whether another connection may be accepted now.
  bool roomForConnection() {
    std::lock_guard lock(mu);
    const long limit = openFileLimit();
    const long reserve = options.descriptorReserve;
    bool full = static_cast<long>(connections.size()) >= options.maxConnections;
    // Counting descriptors costs a directory listing: only near the limit.
    if (!full && (static_cast<long>(connections.size()) + 4 * reserve >= limit ||
                  highestFd + reserve >= limit)) {
      long open = openDescriptors();
      full = open < 0 || open + reserve >= limit;
    }
    acceptPaused = full;
    return !full;
  }

  // Whether a connection idle between requests could be closed to make room
  // for one that waits to be accepted (one at a time).
  bool canEvict() {
    std::lock_guard lock(mu);
    if (evicting > 0) return false;
    return std::any_of(connections.begin(), connections.end(),
                       [](const Connection* c) { return c->state() == Connection::State::kIdle; });
  }

  // Chooses the connection idle the longest to be closed; false if there is
  // none. One whose next request has begun to arrive is not idle, though it
  // has not been read yet. Whether it closes is settled on its own loop,
  // where its idle read runs: a request read there first spares it.
  bool evictIdle() {
    std::lock_guard lock(mu);
    if (evicting > 0) return true;
    std::vector<Connection*> idle;
    for (Connection* connection : connections) {
      if (connection->state() == Connection::State::kIdle) idle.push_back(connection);
    }
    std::sort(idle.begin(), idle.end(), [](const Connection* a, const Connection* b) {
      return a->deadline() < b->deadline();
    });
    for (Connection* connection : idle) {
      if (connection->requestWaiting()) continue;
      ConnectionPtr chosen = connection->weak_from_this().lock();
      if (!chosen) continue;  // closing already
      connection->evicted = true;
      ++evicting;
      // The lambda owns the connection and is destroyed on the loop, never
      // here under the lock that the connection's destructor takes.
      net::post(connection->executor(), [this, chosen = std::move(chosen)] {
        std::lock_guard lock(mu);
        chosen->settleEviction();
      });
      return true;
    }
    return false;
  }

  // An evicted connection stays after all; accepting chooses again.
  void spareLocked(Connection* connection) {
    connection->evicted = false;
    --evicting;
    wake();
  }
  void spare(Connection* connection) {
    std::lock_guard lock(mu);
    if (connection->evicted) spareLocked(connection);
  }

  void add(Connection* connection) {
    std::lock_guard lock(mu);
    connection->entry = connections.insert(connections.end(), connection);
  }

  void remove(Connection* connection) {
    std::lock_guard lock(mu);
    connections.erase(connection->entry);
    if (connection->evicted) --evicting;
    if (acceptPaused) wake();
    changed.notify_all();
  }
};

bool WorkerPool::trySubmit(ConnectionPtr connection) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  const int queued = static_cast<int>(queue_.size());
  if (queued >= idle_ + backlog_ && static_cast<int>(threads_.size()) >= maxWorkers_) return false;
  queue_.push_back(std::move(connection));
  if (queued >= idle_ && static_cast<int>(threads_.size()) < maxWorkers_) {
    try {
      threads_.emplace_back([this] { run(); });
      ++idle_;
    } catch (const std::system_error& e) {
      logLine(fmt::format("http: cannot start a worker: {}", e.what()));
      if (threads_.empty()) {
        queue_.pop_back();
        return false;
      }
    }
  }
  lock.unlock();
  changed_.notify_one();
  return true;
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    ConnectionPtr connection = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    lock.unlock();
    connection->handle();
    connection.reset();
    lock.lock();
    ++idle_;
  }
}

Connection::Connection(Shared& shared, Socket socket, PeerAddress peer)
    : shared_(shared),
      socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      peer_(std::move(peer)) {
  shared_.add(this);
}

Connection::~Connection() { shared_.remove(this); }

void Connection::waitForRequest() {
  if (shared_.stopping) return;
  if (buffer_.size() > 0) {
    // Pipelined: the next request is already here. It is read through the
    // loop, so that a long stream of them does not nest calls.
    beginRequest(false);
    return;
  }
  // The idle read, and any eviction meanwhile, run on the connection's own
  // loop only.
  if (!socket_.get_executor().running_in_this_thread()) {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
    return;
  }
  // An idle connection holds no buffer worth keeping. It reads at once: the
  // read costs the loop no change to its epoll set, unlike a wait for
  // readiness. A connection chosen for eviction meanwhile has that read
  // cancelled on this loop (settleEviction), unless the read completed first.
  if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
  buffer_.max_size(shared_.options.headerLimit);
  setState(State::kIdle, shared_.options.idleTimeout);
  socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kChunk)),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->onIdleRead(ec, n);
                          });
}

void Connection::onIdleRead(beast::error_code ec, std::size_t n) {
  if (ec) return;                    // the peer left, the connection was cut, or it was evicted
  if (evicted) shared_.spare(this);  // its request came first
  buffer_.commit(n);
  beginRequest(true);
}

void Connection::settleEviction() {
  if (!evicted) return;  // spared already
  if (state() == State::kIdle && !requestWaiting()) {
    beast::error_code ignored;
    socket_.cancel(ignored);  // the idle read ends, and the connection with it
    return;
  }
  shared_.spareLocked(this);  // its request has arrived, or begun
}

void Connection::beginRequest(bool parseAtOnce) {
  // The headers' time runs from the request's first byte.
  setState(State::kHeader, shared_.options.headerTimeout);
  if (shared_.stopping) return;
  parser_.emplace();
  parser_->body_limit(boost::none);
  parser_->header_limit(static_cast<std::uint32_t>(shared_.options.headerLimit));
  buffer_.max_size(std::max(shared_.options.headerLimit, buffer_.size()));
  if (beast::error_code ec; parseAtOnce && parseHeaderAtOnce(ec)) {
    onHeader(ec);
    return;
  }
  http::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

// Nearly every request's headers arrive in one piece, with the idle read:
// parses them at once. True when that settled the headers, complete or
// refused; otherwise the asynchronous read goes on from there.
bool Connection::parseHeaderAtOnce(beast::error_code& ec) {
  buffer_.consume(parser_->put(buffer_.data(), ec));
  if (ec == http::error::need_more) {
    ec = {};
    return false;
  }
  return ec || parser_->is_header_done();
}

void Connection::onHeader(beast::error_code ec) {
  if (ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      refuse(kHeadersTooLarge);
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      refuse(kBadRequest);
    }
    return;
  }
  if (shared_.closing) return;
  setState(State::kHandling, {});
  if (shared_.quick && answerQuickly()) return;
  writeHeldLogLines();  // what this loop logged comes before what the worker logs
  if (!shared_.pool.trySubmit(shared_from_this())) refuse(kUnavailable);
}

// Takes the whole body into body_ when it is here already: none at all, or a
// small Content-Length body that arrived with the headers. Anything else is
// read by the handler on a worker, as it arrives.
Connection::Body Connection::loadBody() {
  // body_ is empty and bodyLoaded_ false: endRequest left them so.
  if (!parser_->is_done()) {
    const auto& message = parser_->get();
    const auto length = parser_->content_length();
    if (parser_->chunked() || !length || *length > shared_.options.quickBodyLimit ||
        buffer_.size() < *length) {
      return Body::kNotHere;
    }
    if (message.version() >= 11 &&
        text::equalFoldAscii(message[http::field::expect], "100-continue")) {
      return Body::kNotHere;
    }
    body_.resize(*length);
    auto& body = parser_->get().body();
    body.data = body_.data();
    body.size = body_.size();
    beast::error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec || !parser_->is_done()) return Body::kBroken;
  }
  bodyLoaded_ = true;
  return Body::kLoaded;
}

// Runs the quick handler; false when the request is left to a worker.
bool Connection::answerQuickly() {
  switch (loadBody()) {
    case Body::kNotHere:
      return false;
    case Body::kBroken:
      refuse(kBadRequest);
      return true;
    case Body::kLoaded:
      break;
  }
  const HttpServerOptions& options = shared_.options;
  SocketStream unused(fd_, options.ioTimeout);  // the body is in memory already
  Request request(unused, buffer_, *parser_, peer_.text, peer_.loopback, options.bodyTimeout,
                  &body_);
  ServerResponse response;
  bool keepAlive = parser_->get().keep_alive();
  try {
    if (!shared_.quick(request, response)) return false;
  } catch (const std::exception& e) {
    answerFailure(request, peer_.text, e, response);
    keepAlive = false;
  }
  if (shared_.stopping) keepAlive = false;
  answer_ = answerHead(response, parser_->get().version(), keepAlive);
  if (answerHasBody(request.method(), answerStatus(response))) answer_ += response.body;
  endRequest();
  sendAnswer(keepAlive);
  return true;
}

// Most answers fit the socket's buffer whole; the rest goes out as the peer
// reads it, each write within the I/O time-out.
void Connection::sendAnswer(bool keepAlive) {
  ssize_t sent = ::send(fd_, answer_.data(), answer_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;  // the peer is gone
    sent = 0;
  }
  writeRest(static_cast<std::size_t>(sent), keepAlive);
}

void Connection::writeRest(std::size_t sent, bool keepAlive) {
  if (sent == answer_.size()) {
    clearKept(answer_);
    if (keepAlive) waitForRequest();
    return;
  }
  setState(State::kAnswering, shared_.options.ioTimeout);
  socket_.async_write_some(
      net::const_buffer(answer_.data() + sent, answer_.size() - sent),
      [self = shared_from_this(), sent, keepAlive](beast::error_code ec, std::size_t n) {
        if (!ec) self->writeRest(sent + n, keepAlive);
      });
}

// Forgets the request once answered; the body's memory goes if it was large.
void Connection::endRequest() {
  parser_.reset();
  bodyLoaded_ = false;
  clearKept(body_);
}

void Connection::refuse(std::string_view answer) {
  setState(State::kClosing, kLinger);
  net::async_write(socket_, net::const_buffer(answer.data(), answer.size()),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     if (!ec) self->linger();
                   });
}

// Closing right after answering while the peer still sends would reset the
// connection and could destroy the answer in flight: half-close, then read
// off what the peer still sends for a short while.
void Connection::linger() {
  ::shutdown(fd_, SHUT_WR);
  setState(State::kClosing, kLinger);
  buffer_.clear();
  buffer_.max_size(kChunk);
  drain();
}

void Connection::drain() {
  buffer_.clear();
  socket_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (!ec) self->drain();
                          });
}

void Connection::handle() {
  if (shared_.closing) return;
  const HttpServerOptions& options = shared_.options;
  SocketStream stream(fd_, options.ioTimeout);
  // Past the headers, the buffer holds at most one chunk-size line with its
  // extensions, or the trailers, beside what is already in it.
  buffer_.max_size(std::max(options.framingLimit, buffer_.size()));
  Request request(stream, buffer_, *parser_, peer_.text, peer_.loopback, options.bodyTimeout,
                  bodyLoaded_ ? &body_ : nullptr);
  ServerResponse response;
  bool keepAlive = parser_->get().keep_alive();
  try {
    shared_.handler(request, response);
  } catch (const std::exception& e) {
    answerFailure(request, peer_.text, e, response);
    keepAlive = false;
  }
  bool lingering = false;
  if (!request.finishBody()) {
    keepAlive = false;
    lingering = !request.bodyComplete();
  }
  if (shared_.stopping) keepAlive = false;
  stream.setDeadline(Clock::time_point::max());
  const std::string head = answerHead(response, parser_->get().version(), keepAlive);
  std::array<net::const_buffer, 2> answer = {net::buffer(head), net::const_buffer()};
  if (answerHasBody(request.method(), answerStatus(response)))
    answer[1] = net::buffer(response.body);
  beast::error_code ec;
  net::write(stream, answer, ec);
  const bool written = !ec;
  endRequest();
  if (!written) return;
  if (lingering) {
    linger();
  } else if (keepAlive) {
    waitForRequest();
  }
}

}  // namespace

struct HttpServer::Impl {
  Impl(std::string address, int port, Handler handler, QuickHandler quick,
       HttpServerOptions options)
      : address(std::move(address)),
        port(port),
        shared(std::move(handler), std::move(quick), options) {}

  std::string address;
  int port = 0;
  int boundPort = 0;
  Shared shared;
};

HttpServer::HttpServer(std::string address, int port, Handler handler, HttpServerOptions options)
    : impl_(
          std::make_unique<Impl>(std::move(address), port, std::move(handler), nullptr, options)) {}

HttpServer::HttpServer(std::string address, int port, Router router, HttpServerOptions options) {
  auto routes = std::make_shared<const Router>(std::move(router));
  impl_ = std::make_unique<Impl>(
      std::move(address), port,
      [routes](ServerRequest& request, ServerResponse& response) { (*routes)(request, response); },
      [routes](ServerRequest& request, ServerResponse& response) {
        return routes->answerQuickly(request, response);
      },
      options);
}

HttpServer::~HttpServer() {
  close();
  auto& shared = impl_->shared;
  // Handlers still running may use what the handler refers to; they are
  // waited for so that the owner can destroy it safely afterwards.
  {
    std::unique_lock lock(shared.mu);
    shared.changed.wait(lock, [&] { return !shared.serving && shared.connections.empty(); });
  }
  for (auto& loop : shared.loops) loop->stop();
  for (auto& thread : shared.ioThreads) thread.join();
  shared.pool.stop();
}

Status HttpServer::listen() {
  auto& shared = impl_->shared;
  {
    std::lock_guard lock(shared.mu);
    if (shared.listenFd) return {};
  }
  openFileLimit();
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

  UniqueFd socketFd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socketFd.get();
  if (fd < 0) return Error(fmt::format("listen tcp {}: socket: {}", where, errnoText(errno)));
  // SO_REUSEADDR only lets a restart bind over connections in TIME_WAIT; a
  // port that another process listens on still fails.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    int error = errno;
    return Error(fmt::format("listen tcp {}: bind: {}", where, errnoText(error)));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int error = errno;
    return Error(fmt::format("listen tcp {}: listen: {}", where, errnoText(error)));
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  int boundPort = bound.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  std::lock_guard lock(shared.mu);
  if (shared.stopping) return {};
  shared.listenFd = std::move(socketFd);
  impl_->boundPort = boundPort;
  return {};
}

int HttpServer::port() const {
  std::lock_guard lock(impl_->shared.mu);
  return impl_->boundPort;
}

Status HttpServer::serve() {
  Shared& shared = impl_->shared;
  if (shared.stopping) return {};
  if (Status listening = listen(); !listening) return listening;
  int listenFd;
  {
    std::lock_guard lock(shared.mu);
    if (shared.stopping || !shared.listenFd) return {};
    shared.serving = true;
    listenFd = shared.listenFd.get();
  }
  shared.startIo();

  Status result;
  auto backoff = 5ms;
  bool nothingToEvict = false;
  while (!shared.stopping) {
    // At a bound, accepting waits until a connection closes (the closing
    // wakes this wait) or, for descriptors the rest of the process frees,
    // for a short while. A client waiting to be accepted then makes the
    // connection idle the longest close.
    const bool room = shared.roomForConnection();
    const bool mayEvict = !room && !std::exchange(nothingToEvict, false) && shared.canEvict();
    pollfd fds[2] = {{room || mayEvict ? listenFd : -1, POLLIN, 0},
                     {shared.wakeFd.get(), POLLIN, 0}};
    if (::poll(fds, 2, room ? -1 : 100) < 0) {
      if (errno == EINTR) continue;
      result = Error(fmt::format("accept: poll: {}", errnoText(errno)));
      break;
    }
    if (fds[1].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(shared.wakeFd.get(), &count, sizeof count);
      continue;
    }
    if (fds[0].revents == 0) continue;
    if (!room) {
      nothingToEvict = !shared.evictIdle();
      continue;
    }
    UniqueFd accepted(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!accepted) {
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
    const int fd = accepted.get();
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    PeerAddress peer = peerAddress(fd);
    {
      std::lock_guard lock(shared.mu);
      shared.highestFd = std::max(shared.highestFd, fd);
    }
    Socket socket(shared.loops[shared.nextLoop++ % shared.loops.size()]->get_executor());
    beast::error_code ec;
    socket.assign(peer.text.find(':') == std::string::npos ? tcp::v4() : tcp::v6(), fd, ec);
    if (ec) {
      logLine(fmt::format("http: cannot take a connection: {}", ec.message()));
      continue;
    }
    accepted.release();
    auto connection = std::make_shared<Connection>(shared, std::move(socket), std::move(peer));
    if (shared.stopping) break;
    connection->waitForRequest();
  }

  std::lock_guard lock(shared.mu);
  shared.serving = false;
  shared.listenFd.reset();
  shared.changed.notify_all();
  return result;
}

void HttpServer::close() {
  auto& shared = impl_->shared;
  shared.closing = true;
  shared.stopping = true;
  std::lock_guard lock(shared.mu);
  shared.wake();
  if (!shared.serving) shared.listenFd.reset();
  for (Connection* connection : shared.connections) connection->cut();
}

bool HttpServer::shutdown(std::chrono::milliseconds deadline) {
  auto& shared = impl_->shared;
  shared.stopping = true;
  std::unique_lock lock(shared.mu);
  shared.wake();
  if (!shared.serving) shared.listenFd.reset();
  for (Connection* connection : shared.connections) {
    if (connection->state() == Connection::State::kIdle) connection->cut();
  }
  bool finished =
      shared.changed.wait_for(lock, deadline, [&] { return shared.connections.empty(); });
  for (Connection* connection : shared.connections) connection->cut();
  return finished;
}

}  // namespace ostik
