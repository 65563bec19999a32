#pragma once

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/common.h"
#include "core/http/peer_address.h"
#include "core/http/request.h"

namespace ostik::http_detail {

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
  // Answers 503 on the connection's own loop, from any thread: the request
  // was not started.
  void refuseOnLoop();

  int fd() const { return fd_; }
  // Whether bytes of a next request wait in the socket, not yet read.
  bool requestWaiting() const {
    int pending = 0;
    return ::ioctl(fd_, FIONREAD, &pending) == 0 && pending > 0;
  }
  Socket::executor_type executor() { return socket_.get_executor(); }
  // What the connection waits for and until when (in ticks()). Its own
  // thread rewrites both at any time without a lock, so a reader takes them
  // as one value, once, and decides from that copy.
  struct Phase {
    State state;
    long long deadline;
  };
  Phase phase() const { return unpack(phase_.load()); }
  // Ends whatever the connection waits for now; the connection then closes.
  void cut() {
    std::uint64_t now = phase_.load();
    while (!phase_.compare_exchange_weak(now, pack({unpack(now).state, kNever}))) {
    }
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
    phase_.store(pack({state, ticks(Clock::now() + timeout)}));
  }
  // A phase in one word: the deadline above the state's three bits.
  static std::uint64_t pack(Phase phase) {
    return (static_cast<std::uint64_t>(phase.deadline) << 3) |
           static_cast<std::uint64_t>(phase.state);
  }
  static Phase unpack(std::uint64_t word) {
    return {static_cast<State>(word & 7), static_cast<long long>(word >> 3)};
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
  std::atomic<std::uint64_t> phase_{pack({State::kIdle, kNever})};
};

}  // namespace ostik::http_detail
