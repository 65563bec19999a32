/*
 * Waits in poll() for a non-blocking socket, starting over when a signal interrupts.
 */
#include "core/http/socket_stream.h"

#include <poll.h>

#include <cerrno>

namespace ostik::http_detail {

bool waitReady(int fd, short events, std::chrono::milliseconds timeout, beast::error_code& ec) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // POLLERR and POLLHUP end the wait here too; the caller's next recvmsg or sendmsg reports
    // them.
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

}  // namespace ostik::http_detail
