#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "core/http/common.h"

namespace ostik::http_detail {

// Waits until fd is ready for `events`; false on time-out or poll failure.
bool waitReady(int fd, short events, std::chrono::milliseconds timeout, beast::error_code& ec);

// A connected non-blocking socket as a synchronous Beast stream, for the
// worker that runs a request's handler. Each read or write waits at most
// `timeout` for progress and never past the deadline. Another thread may
// ::shutdown() the socket to end a blocked read or write at once.
class SocketStream {
 public:
  SocketStream(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}

  int descriptor() const { return fd_; }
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

}  // namespace ostik::http_detail
