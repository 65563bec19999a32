// One client connection to 127.0.0.1 spoken to byte by byte, for tests that
// need what an HTTP client hides: partial requests, pipelining, a request
// held open, the exact bytes of an answer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/unique_fd.h"

namespace ostik::testing {

class RawConnection {
 public:
  explicit RawConnection(int port);

  bool connected() const { return connected_; }
  bool send(std::string_view data);
  // Ends the request side: the server sees the end of the stream.
  void finishSending();

  struct Response {
    std::string head;  // status line and headers
    std::string body;
    bool complete = false;
    int status() const;
    bool closes() const;
  };

  // Reads one response framed by Content-Length (unless it answers a HEAD),
  // waiting at most `timeout`.
  Response read(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                bool answersHead = false);

  // Everything that arrives until the server closes, within `timeout`.
  std::string readUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // True when the server closed the connection within `timeout`.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(3));

 private:
  using Clock = std::chrono::steady_clock;
  bool fill(Clock::time_point until);

  UniqueFd fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

}  // namespace ostik::testing
