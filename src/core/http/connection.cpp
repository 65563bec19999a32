#include "core/http/connection.h"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "core/http/answer.h"
#include "core/http/server_state.h"
#include "core/log.h"
#include "core/text.h"

namespace ostik::http_detail {

Connection::Connection(Shared& shared, Socket socket, PeerAddress peer)
    : shared_(shared),
      socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      peer_(std::move(peer)) {
  shared_.add(this);
}

Connection::~Connection() {
  dropCharge();
  shared_.remove(this);
}

std::size_t Connection::dropCharge() {
  const std::size_t was = charged_.exchange(0);
  shared_.held -= static_cast<long long>(was);
  return was;
}

void Connection::account() {
  const std::size_t holding = buffer_.capacity() + body_.data.capacity() + answer_.capacity();
  const std::size_t charge = holding > kKeptBuffer ? holding - kKeptBuffer : 0;
  const std::size_t was = charged_.exchange(charge);
  if (charge == was) return;
  const long long change = static_cast<long long>(charge) - static_cast<long long>(was);
  if (shared_.held.fetch_add(change) + change >
      static_cast<long long>(shared_.options.memoryBudget)) {
    shared_.keepToBudget();
  }
}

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
  account();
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
  if (phase().state == State::kIdle && !requestWaiting()) {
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
  if (!parseAtOnce) {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->onHeaderBytes(); });
    return;
  }
  onHeaderBytes();
}

// The headers are read piece by piece, each piece charged against the
// memory budget as it comes.
void Connection::onHeaderBytes() {
  if (beast::error_code ec; parseHeaderAtOnce(ec)) {
    onHeader(ec);
    return;
  }
  account();
  readHeader();
}

void Connection::readHeader() {
  const std::size_t room = beast::read_size(buffer_, kChunk);
  if (room == 0) {
    refuse(kHeadersTooLarge);
    return;
  }
  socket_.async_read_some(buffer_.prepare(room),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (ec) return;  // the peer left, or the connection was cut
                            self->buffer_.commit(n);
                            self->onHeaderBytes();
                          });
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
  if (parser_->is_done()) {
    body_.complete = true;
    dispatch();
    return;
  }
  startBody();
}

// The body is read here, on the loop, into memory, before any handler runs:
// a client that sends it slowly holds no worker.
void Connection::startBody() {
  const HttpServerOptions& options = shared_.options;
  const auto& message = parser_->get();
  bodyLimit_ = std::min(shared_.bodyLimit(targetPath(message.target())), kMaxBodyLimit);
  // Past the headers, the buffer holds at most one chunk-size line with its
  // extensions, or the trailers, beside what is already in it.
  buffer_.max_size(std::max(options.framingLimit, buffer_.size()));
  bodyDeadline_ = ticks(Clock::now() + options.bodyTimeout);
  // A request whose body was arriving when stopping began was in progress,
  // as if its handler had been reading it: it is still handled.
  begunBeforeStop_ = !shared_.stopping;
  keepReadingBody();
  // A client that already sends its body has stopped waiting for leave.
  const bool expectsContinue =
      message.version() >= 11 && text::equalFoldAscii(message[http::field::expect], "100-continue");
  if (expectsContinue && buffer_.size() == 0) {
    net::async_write(socket_, net::const_buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->readBody();
                     });
    return;
  }
  readBody();
}

// Reads what arrives of the body, up to the route's limit and one byte more,
// to learn whether the body went past it. The body's memory grows with what
// arrived, not with what was announced. Each read offers at most one chunk,
// and no more than an announced length still lets arrive: the string's
// capacity grows geometrically by itself, and only the offered room is
// filled before the read, so a large body costs linear time and a small one
// no more than its size.
void Connection::readBody() {
  std::string& data = body_.data;
  const std::size_t had = data.size();
  std::size_t offered = std::min(bodyLimit_ + 1 - had, kChunk);
  if (const auto announced = parser_->content_length(); announced && *announced > had) {
    offered = static_cast<std::size_t>(std::min<uint64_t>(offered, *announced - had));
  }
  data.resize(had + offered);
  auto& body = parser_->get().body();
  body.data = data.data() + had;
  body.size = offered;
  account();
  http::async_read_some(
      socket_, buffer_, *parser_,
      [self = shared_from_this(), had, offered](beast::error_code ec, std::size_t) {
        self->onBodyRead(ec, had, offered);
      });
}

void Connection::onBodyRead(beast::error_code ec, std::size_t had, std::size_t offered) {
  body_.data.resize(had + offered - parser_->get().body().size);
  if (ec == http::error::need_buffer) ec = {};
  if (ec) {
    if (cut_) return;  // past its time, or the server is closing
    // The client left or broke the framing: the handler learns it from
    // bodyReadFailed(), with what arrived.
    body_.failed = true;
    dispatch();
    return;
  }
  keepReadingBody();
  if (body_.data.size() > bodyLimit_) {
    // More was offered than the route takes: the handler sees the body cut
    // at the limit, and the rest is discarded once it has answered.
    body_.data.resize(bodyLimit_);
    dispatch();
  } else if (parser_->is_done()) {
    body_.complete = true;
    dispatch();
  } else {
    readBody();
  }
}

// The body must keep arriving, and arrive whole within its time.
void Connection::keepReadingBody() {
  setPhase(State::kBody, std::min(bodyDeadline_, ticks(Clock::now() + shared_.options.ioTimeout)));
}

// The request is all in: its quick handler answers it here, or it waits for
// a worker.
void Connection::dispatch() {
  setState(State::kHandling, {});
  if (shared_.closing) return;
  if (shared_.quick && answerQuickly()) return;
  writeHeldLogLines();  // what this loop logged comes before what the worker logs
  // Once stopping, no handler starts: the client may send the request again.
  if (refusedForStopping() || !shared_.pool.trySubmit(Job{.connection = shared_from_this()})) {
    refuse(kUnavailable);
  }
}

bool Connection::refusedForStopping() const { return shared_.stopping && !begunBeforeStop_; }

void Connection::refuseOnLoop() {
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->refuse(kUnavailable); });
}

// Runs the quick handler; false when the request is left to a worker.
bool Connection::answerQuickly() {
  if (!body_.complete || body_.data.size() > shared_.options.quickBodyLimit) return false;
  Request request(*this, *parser_, peer_.text, peer_.loopback, fd_, body_);
  ServerResponse response;
  bool keepAlive = parser_->get().keep_alive();
  try {
    if (!shared_.quick(request, response)) {
      // A quick handler that deferred and then left the request to a worker
      // would answer twice: its answer wins.
      return request.deferred() != nullptr;
    }
  } catch (const std::exception& e) {
    answerFailure(request, peer_.text, e, response);
    keepAlive = false;
    // A deferred answer that was already given stands.
    if (request.deferred() && !request.deferred()->claim()) return true;
    respond(response, keepAlive, After::kNextRequest);
    return true;
  }
  if (request.deferred()) return true;  // answered later, from another thread
  respond(response, keepAlive, After::kNextRequest);
  return true;
}

// A worker's answer, back on the connection's loop. A body longer than its
// route's limit is read off to its end first, so that the connection can
// carry the next request.
void Connection::finish(ServerResponse response, bool keepAlive) {
  if (shared_.closing) return;
  if (body_.failed) {
    respond(response, false, After::kLinger);
  } else if (!parser_->is_done()) {
    held_ = std::move(response);
    heldKeepAlive_ = keepAlive;
    discarded_ = 0;
    bodyDeadline_ = ticks(Clock::now() + shared_.options.bodyTimeout);
    discardRest();
  } else {
    respond(response, keepAlive, After::kNextRequest);
  }
}

void Connection::discardRest() {
  if (discarded_ > kDiscardLimit) {
    respond(held_, false, After::kLinger);
    return;
  }
  keepReadingBody();
  body_.data.resize(kChunk);
  auto& body = parser_->get().body();
  body.data = body_.data.data();
  body.size = body_.data.size();
  http::async_read_some(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onDiscarded(ec); });
}

void Connection::onDiscarded(beast::error_code ec) {
  discarded_ += kChunk - parser_->get().body().size;
  if (ec == http::error::need_buffer) ec = {};
  if (ec) {
    if (!cut_) respond(held_, false, After::kLinger);
  } else if (parser_->is_done()) {
    respond(held_, heldKeepAlive_, After::kNextRequest);
  } else {
    discardRest();
  }
}

// Puts the answer on its way and forgets the request. What the request
// logged is written before its answer leaves: a client that reads the
// answer and acts on it finds the line already there.
void Connection::respond(const ServerResponse& response, bool keepAlive, After after) {
  if (shared_.stopping) keepAlive = false;
  if (!keepAlive && after == After::kNextRequest) after = After::kClose;
  answer_ = answerHead(response, parser_->get().version(), keepAlive);
  if (answerHasBody(std::string(parser_->get().method_string()), answerStatus(response))) {
    answer_ += response.body;
  }
  endRequest();
  writeHeldLogLines();
  sendAnswer(after);
}

// Most answers fit the socket's buffer whole; the rest goes out as the peer
// reads it, each write within the I/O time-out.
void Connection::sendAnswer(After after) {
  ssize_t sent = ::send(fd_, answer_.data(), answer_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;  // the peer is gone
    sent = 0;
  }
  writeRest(static_cast<std::size_t>(sent), after);
}

void Connection::writeRest(std::size_t sent, After after) {
  if (sent == answer_.size()) {
    clearKept(answer_);
    if (after == After::kNextRequest) waitForRequest();
    if (after == After::kLinger) linger();
    return;
  }
  setState(State::kAnswering, shared_.options.ioTimeout);
  account();
  socket_.async_write_some(
      net::const_buffer(answer_.data() + sent, answer_.size() - sent),
      [self = shared_from_this(), sent, after](beast::error_code ec, std::size_t n) {
        if (!ec) self->writeRest(sent + n, after);
      });
}

// Forgets the request once answered; the body's memory goes if it was large.
void Connection::endRequest() {
  parser_.reset();
  clearKept(body_.data);
  body_.complete = false;
  body_.failed = false;
  begunBeforeStop_ = false;
  held_ = {};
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
  buffer_.shrink_to_fit();
  buffer_.max_size(kChunk);
  account();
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
  if (refusedForStopping()) {
    refuseOnLoop();
    return;
  }
  ServerResponse response;
  bool keepAlive = parser_->get().keep_alive();
  {
    Request request(*this, *parser_, peer_.text, peer_.loopback, fd_, body_);
    try {
      shared_.handler(request, response);
      if (request.deferred()) return;  // answered later, from another thread
    } catch (const std::exception& e) {
      answerFailure(request, peer_.text, e, response);
      keepAlive = false;
      // A deferred answer that was already given stands.
      if (request.deferred() && !request.deferred()->claim()) return;
    }
  }
  answerLater(std::move(response), keepAlive);
}

// The answer goes out from the loop, as the client reads it: a client that
// does not read holds no worker.
void Connection::answerLater(ServerResponse response, bool keepAlive) {
  net::post(socket_.get_executor(),
            [self = shared_from_this(), response = std::move(response), keepAlive]() mutable {
              self->finish(std::move(response), keepAlive);
            });
}

std::shared_ptr<Deferred> Connection::makeDeferred() {
  return std::make_shared<Deferred>(shared_from_this(), parser_->get().keep_alive());
}

bool Connection::resumeLater(std::function<void(ServerResponse&)> work, bool keepAlive) {
  return shared_.pool.trySubmit(Job{
      .connection = shared_from_this(), .continuation = std::move(work), .keepAlive = keepAlive});
}

void Connection::resumeOnWorker(const std::function<void(ServerResponse&)>& work, bool keepAlive) {
  if (shared_.closing) return;
  ServerResponse response;
  try {
    work(response);
  } catch (const std::exception& e) {
    logLine(fmt::format("http: deferred answer to {} failed: {}", peer_.text, e.what()));
    response = ServerResponse{};
    writeError(response, 500, "Internal Server Error");
    keepAlive = false;
  }
  answerLater(std::move(response), keepAlive);
}

std::shared_ptr<DeferredAnswer> Request::defer() {
  if (!deferred_) deferred_ = connection_.makeDeferred();
  return deferred_;
}

// Once answered, the connection is left to its loop (or its worker): an
// answer kept after it was given does not hold the connection.
Deferred::~Deferred() {
  if (!claim()) return;
  ServerResponse response;
  writeError(response, 503, "Service Unavailable");
  connection_->answerLater(std::move(response), false);
}

void Deferred::complete(ServerResponse response) {
  if (!claim()) return;
  std::exchange(connection_, nullptr)->answerLater(std::move(response), keepAlive_);
}

void Deferred::resume(std::function<void(ServerResponse&)> work) {
  if (!claim()) return;
  const std::shared_ptr<Connection> connection = std::exchange(connection_, nullptr);
  if (connection->resumeLater(std::move(work), keepAlive_)) return;
  ServerResponse response;
  writeError(response, 503, "Service Unavailable");
  connection->answerLater(std::move(response), false);
}

}  // namespace ostik::http_detail
