#include "core/http/connection.h"

#include <array>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "core/http/answer.h"
#include "core/http/server_state.h"
#include "core/http/socket_stream.h"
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
  // Once stopping, no handler starts: the client may send the request again.
  if (shared_.stopping || !shared_.pool.trySubmit(shared_from_this())) refuse(kUnavailable);
}

void Connection::refuseOnLoop() {
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->refuse(kUnavailable); });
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
  // What the request logged is written before its answer leaves: a client
  // that reads the answer and acts on it finds the line already there.
  writeHeldLogLines();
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
  if (shared_.stopping) {
    refuseOnLoop();
    return;
  }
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

}  // namespace ostik::http_detail
