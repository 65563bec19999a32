#pragma once

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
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

// One accepted connection. Between requests, while a request's headers and
// body arrive, and while its answer goes out, it waits on the I/O threads;
// only while its handler runs does it belong to one worker, which hands the
// answer back to the connection's loop. A request its route answers quickly
// is answered on the I/O thread instead.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class State { kIdle, kHeader, kBody, kHandling, kAnswering, kClosing };

  Connection(Shared& shared, Socket socket, PeerAddress peer);
  ~Connection();

  void waitForRequest();
  void handle();  // on a worker
  // A deferred answer's continuation, on a worker.
  void resumeOnWorker(const std::function<void(ServerResponse&)>& work, bool keepAlive);
  // Hands a deferred answer's continuation to a worker; false when the pool
  // refuses it.
  bool resumeLater(std::function<void(ServerResponse&)> work, bool keepAlive);
  // Sends a handler's answer from any thread: it goes out from the
  // connection's own loop.
  void answerLater(ServerResponse response, bool keepAlive);
  // What a handler that defers its answer is given.
  std::shared_ptr<Deferred> makeDeferred();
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
    cut_ = true;
    std::uint64_t now = phase_.load();
    while (!phase_.compare_exchange_weak(now, pack({unpack(now).state, kNever}))) {
    }
    ::shutdown(fd_, SHUT_RDWR);
  }

  // What the connection holds of the memory budget.
  std::size_t charged() const { return charged_.load(); }
  // Gives up its charge, as it is about to be cut; returns what it was.
  std::size_t dropCharge();

  // Runs on the connection's own loop, under Shared::mu: ends the wait of a
  // connection chosen to make room, or spares it when its next request came
  // first.
  void settleEviction();

  std::list<Connection*>::iterator entry;  // in Shared::connections
  std::atomic<bool> evicted = false;       // written under Shared::mu

 private:
  void onIdleRead(beast::error_code ec, std::size_t n);
  void beginRequest(bool parseAtOnce);
  void onHeaderBytes();
  void readHeader();
  bool parseHeaderAtOnce(beast::error_code& ec);
  // Charges what the buffers hold now against the memory budget.
  void account();
  void onHeader(beast::error_code ec);
  void startBody();
  void readBody();
  void onBodyRead(beast::error_code ec, std::size_t had, std::size_t offered);
  void keepReadingBody();
  void dispatch();
  bool refusedForStopping() const;
  bool answerQuickly();
  void finish(ServerResponse response, bool keepAlive);
  void discardRest();
  void onDiscarded(beast::error_code ec);
  // What follows once the answer is written.
  enum class After { kNextRequest, kClose, kLinger };
  void respond(const ServerResponse& response, bool keepAlive, After after);
  void sendAnswer(After after);
  void writeRest(std::size_t sent, After after);
  void endRequest();
  void linger();
  void drain();
  void setState(State state, std::chrono::milliseconds timeout) {
    phase_.store(pack({state, ticks(Clock::now() + timeout)}));
  }
  void setPhase(State state, long long deadline) { phase_.store(pack({state, deadline})); }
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
  LoadedBody body_;
  std::size_t bodyLimit_ = 0;        // the request's route's
  long long bodyDeadline_ = kNever;  // in ticks()
  std::uint64_t discarded_ = 0;      // of a body past its limit
  ServerResponse held_;              // a worker's answer, while the body's rest is discarded
  bool heldKeepAlive_ = false;
  bool begunBeforeStop_ = false;  // its body was arriving when stopping began
  std::string answer_;            // an answer on its way out
  std::atomic<std::uint64_t> phase_{pack({State::kIdle, kNever})};
  std::atomic<bool> cut_{false};
  std::atomic<std::size_t> charged_{0};
};

// The answer of a request whose handler deferred it. Holds the connection
// until it is answered, so the connection cannot end (nor the server be
// destroyed) with the request unanswered. Only the thread that claimed the
// answer touches the connection afterwards.
class Deferred final : public DeferredAnswer {
 public:
  Deferred(std::shared_ptr<Connection> connection, bool keepAlive)
      : connection_(std::move(connection)), keepAlive_(keepAlive) {}
  // Dropped unanswered: 503, and the connection closes.
  ~Deferred() override;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

  void complete(ServerResponse response) override;
  void resume(std::function<void(ServerResponse&)> work) override;
  // Takes the right to answer; false when an answer was given already.
  bool claim() { return !answered_.exchange(true); }

 private:
  std::shared_ptr<Connection> connection_;
  const bool keepAlive_;
  std::atomic<bool> answered_{false};
};

}  // namespace ostik::http_detail
