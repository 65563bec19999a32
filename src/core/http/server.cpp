// The server itself: opening the port, accepting, and ending.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/http/common.h"
#include "core/http/connection.h"
#include "core/http/descriptors.h"
#include "core/http/peer_address.h"
#include "core/http/server_state.h"
#include "core/http_server.h"
#include "core/log.h"
#include "core/system_error.h"
#include "core/unique_fd.h"

namespace ostik {

using namespace http_detail;

// What stands behind HttpServer: the address asked for, the port bound, and the Shared state
// through which the accept loop, the I/O threads and the callers of close and shutdown meet.
struct HttpServer::Impl {
  Impl(std::string address, int port, Handler handler, QuickHandler quick, BodyLimit bodyLimit,
       HttpServerOptions options)
      : address(std::move(address)),
        port(port),
        shared(std::move(handler), std::move(quick), std::move(bodyLimit), options) {
    // Set before serve starts the I/O threads, whose allocations it is to govern.
    shareMallocArenas();
  }

  std::string address;
  int port = 0;
  // Stays 0 until listen succeeds, and differs from port when that is 0 and the kernel picks one.
  // Guarded by shared.mu.
  int boundPort = 0;
  Shared shared;
};

// Without a router there is no quick handler, and one body limit holds whatever the path.
HttpServer::HttpServer(std::string address, int port, Handler handler, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(
          std::move(address), port, std::move(handler), nullptr,
          [limit = options.bodyLimit](std::string_view) { return limit; }, options)) {}

HttpServer::HttpServer(std::string address, int port, Router router, HttpServerOptions options) {
  // The three callbacks share this one router, which lives as long as they do and is const, so
  // requests on several threads only read it.
  auto routes = std::make_shared<const Router>(std::move(router));
  impl_ = std::make_unique<Impl>(
      std::move(address), port,
      [routes](ServerRequest& request, ServerResponse& response) { (*routes)(request, response); },
      [routes](ServerRequest& request, ServerResponse& response) {
        return routes->answerQuickly(request, response);
      },
      [routes, limit = options.bodyLimit](std::string_view path) {
        return routes->bodyLimit(path, limit);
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
  // The loops stop only after the last connection has gone: a stopped loop would leave work posted
  // to it undone. The threads are joined before Shared is destroyed.
  for (auto& loop : shared.loops) loop->stop();
  for (auto& thread : shared.ioThreads) thread.join();
  shared.pool.stop();
}

// May be called ahead of serve, which calls it again and then finds the descriptor already there.
// The new socket stays in a local until the end, so a failure leaves listenFd empty and a later
// call can try again.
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
  // inet_pton takes no brackets, so "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // Literal addresses are tried first; only a name goes to the resolver.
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
    // Only the first address found is used, and the port is filled in afterwards because the
    // lookup was given no service.
    std::memcpy(&storage, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    ::freeaddrinfo(found);
    if (storage.ss_family == AF_INET)
      v4->sin_port = htons(static_cast<std::uint16_t>(port));
    else
      v6->sin6_port = htons(static_cast<std::uint16_t>(port));
  }
  // The brackets keep the port apart from an IPv6 address's own colons, as in [::1]:8080.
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
    // errno is copied before the message is built, since building it may change errno.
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
  // Read back from the socket because a requested port of 0 makes the kernel choose one.
  int boundPort = bound.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  std::lock_guard lock(shared.mu);
  // A close or shutdown that came during the lookup or the bind wins: the new socket is dropped,
  // and serve then finds no listenFd and returns.
  if (shared.stopping) return {};
  shared.listenFd = std::move(socketFd);
  impl_->boundPort = boundPort;
  return {};
}

int HttpServer::port() const {
  std::lock_guard lock(impl_->shared.mu);
  return impl_->boundPort;
}

// Runs the accept loop on the calling thread until the server is stopped or an error comes that
// waiting cannot cure. Being stopped is no error: the status returned is then the empty one.
Status HttpServer::serve() {
  Shared& shared = impl_->shared;
  if (shared.stopping) return {};
  if (Status listening = listen(); !listening) return listening;
  int listenFd;
  {
    std::lock_guard lock(shared.mu);
    if (shared.stopping || !shared.listenFd) return {};
    // While this is set, close and shutdown leave listenFd open and only wake the loop. Closing it
    // under them would let its number be reused while poll or accept still works with it.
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
    // After an eviction that found nothing to close, one round leaves the listener out; the
    // waiting client would otherwise make poll return at once, over and over. The exchange clears
    // the flag, so the following round looks again.
    const bool mayEvict = !room && !std::exchange(nothingToEvict, false) && shared.canEvict();
    // poll skips a negative descriptor, so the client stays in the backlog while only wakeFd is
    // watched.
    pollfd fds[2] = {{room || mayEvict ? listenFd : -1, POLLIN, 0},
                     {shared.wakeFd.get(), POLLIN, 0}};
    if (::poll(fds, 2, room ? -1 : 100) < 0) {
      if (errno == EINTR) continue;
      result = Error(fmt::format("accept: poll: {}", errnoText(errno)));
      break;
    }
    // The read takes the wake-up off wakeFd, which would otherwise keep poll returning at once.
    // Going round again rechecks stopping and the room.
    if (fds[1].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(shared.wakeFd.get(), &count, sizeof count);
      continue;
    }
    if (fds[0].revents == 0) continue;
    if (!room) {
      // The eviction is settled later on the connection's own loop, so nothing is accepted in this
      // round.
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
        // The waits run 5, 10, 20 and so on up to 640 ms, then stay at 1 s until an accept
        // succeeds.
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
        continue;
      }
      result = Error(fmt::format("accept: {}", errnoText(error)));
      break;
    }
    backoff = 5ms;
    const int fd = accepted.get();
    // With TCP_NODELAY a small write goes out without waiting for earlier data to be acknowledged.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    PeerAddress peer = peerAddress(fd);
    {
      std::lock_guard lock(shared.mu);
      // The kernel hands out the lowest free number, so a high one hints at many open descriptors;
      // roomForConnection uses it to decide when a real count is worth its cost.
      shared.highestFd = std::max(shared.highestFd, fd);
    }
    // Connections go to the loops in turn: with 4 loops, 0, 1, 2, 3, then 0 again.
    Socket socket(shared.loops[shared.nextLoop++ % shared.loops.size()]->get_executor());
    beast::error_code ec;
    socket.assign(peer.text.find(':') == std::string::npos ? tcp::v4() : tcp::v6(), fd, ec);
    if (ec) {
      logLine(fmt::format("http: cannot take a connection: {}", ec.message()));
      continue;
    }
    // Given up only once the socket has taken the descriptor; after a failed assign, accepted
    // still owns it.
    accepted.release();
    auto connection = std::make_shared<Connection>(shared, std::move(socket), std::move(peer));
    // Stopping may have come since the loop's own check; the connection is then let go without
    // waiting for a request.
    if (shared.stopping) break;
    connection->waitForRequest();
  }

  // However the loop ended, the listener is closed here, and the destructor, which waits for
  // serving to clear, is notified.
  std::lock_guard lock(shared.mu);
  shared.serving = false;
  shared.listenFd.reset();
  shared.changed.notify_all();
  return result;
}

// Cuts every connection, even one in the middle of a request, and returns without waiting for them
// to end; the destructor does that. The flags are set before the wake-up, so the accept loop finds
// them when it wakes.
void HttpServer::close() {
  auto& shared = impl_->shared;
  shared.closing = true;
  shared.stopping = true;
  std::lock_guard lock(shared.mu);
  shared.wake();
  if (!shared.serving) shared.listenFd.reset();
  for (Connection* connection : shared.connections) connection->cut();
}

// Lets requests already started finish within the deadline, while idle connections are cut at
// once. True means that every connection was gone in time; after false the remaining ones have
// been cut but may still be closing.
bool HttpServer::shutdown(std::chrono::milliseconds deadline) {
  auto& shared = impl_->shared;
  shared.stopping = true;
  // Requests still waiting for a worker are never started: they are answered
  // 503 at once, and the client may send them again.
  for (Job& waiting : shared.pool.takeWaiting()) waiting.connection->refuseOnLoop();
  std::unique_lock lock(shared.mu);
  shared.wake();
  if (!shared.serving) shared.listenFd.reset();
  for (Connection* connection : shared.connections) {
    if (connection->phase().state == Connection::State::kIdle) connection->cut();
  }
  bool finished =
      shared.changed.wait_for(lock, deadline, [&] { return shared.connections.empty(); });
  for (Connection* connection : shared.connections) connection->cut();
  return finished;
}

}  // namespace ostik
