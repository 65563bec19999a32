/*
 * Talks to a server on the loopback address over one TCP socket and keeps what arrives in a
 * buffer. fill() does the receiving: it waits until a deadline and appends one chunk. read() cuts
 * one response off the front of the buffer and leaves the rest for the next call, so pipelined
 * answers come out in order.
 */
#include "support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <utility>

namespace ostik::testing {

RawConnection::RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool RawConnection::send(std::string_view data) {
  while (!data.empty()) {
    // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer
    // a false result instead of a SIGPIPE.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::finishSending() { ::shutdown(fd_.get(), SHUT_WR); }

int RawConnection::Response::status() const {
  // In "HTTP/1.1 200" the code starts at offset 9; a head too short to hold it gives 0.
  return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
}

bool RawConnection::Response::closes() const {
  return head.find("Connection: close") != std::string::npos;
}

RawConnection::Response RawConnection::read(std::chrono::milliseconds timeout, bool answersHead) {
  Response response;
  auto until = Clock::now() + timeout;
  std::size_t headEnd;
  while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(until)) return response;
  }
  // Keeps the line end of the last header, while the erase also removes the blank line.
  response.head = buffer_.substr(0, headEnd + 2);
  buffer_.erase(0, headEnd + 4);
  std::size_t length = 0;
  if (auto at = response.head.find("Content-Length: "); at != std::string::npos) {
    length = std::stoul(response.head.substr(at + 16));
  }
  // Neither answer carries a body, even if a HEAD answer announces a length, so the bytes left
  // belong to the next response.
  if (response.status() == 100 || answersHead) {
    response.complete = true;
    return response;
  }
  while (buffer_.size() < length) {
    if (!fill(until)) return response;
  }
  response.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  response.complete = true;
  return response;
}

std::string RawConnection::readUntilClosed(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (fill(until)) {
  }
  return std::exchange(buffer_, {});
}

bool RawConnection::closedByPeer(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    // fill() fails on time-out as well as on close, and eof_ tells the two apart.
    if (!fill(until)) return eof_;
  }
  return false;
}

bool RawConnection::fill(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  // Also keeps a negative time from poll(), which would wait without end.
  if (left.count() <= 0) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

}  // namespace ostik::testing
