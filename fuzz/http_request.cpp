// The HTTP server's request reading, fed raw bytes through its real code
// path: the program's server listens on 127.0.0.1, the input is sent on one
// connection whose sending side is then closed, the answer is read to the
// end, and the server is closed. The handler reads each body with a limit
// chosen by the input's first byte, so cut, leftover and discarded bodies
// all occur, under the server's real header, body and discard limits. Some
// paths are quick routes, answered on the I/O thread; /wakeup's quick half
// reads the body and leaves bodies of odd length to the worker, which must
// read them again from their start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "core/io.h"
#include "support.h"

using namespace ostik;

namespace {

std::atomic<std::size_t> gLimit = 0;
std::atomic<int> gHandled = 0;

void handle(ServerRequest& request, ServerResponse& response) {
  ++gHandled;
  const std::size_t limit = gLimit;
  bool truncated = false;
  const std::string body = request.readBody(limit, &truncated);
  FUZZ_CHECK(body.size() <= limit, request.target());
  if (truncated) FUZZ_CHECK(body.size() == limit, request.target());
  // What was cut off is still there for a second read.
  const std::string rest = request.readBody(limit, &truncated);
  FUZZ_CHECK(rest.size() <= limit, request.target());
  FUZZ_CHECK(!request.method().empty(), request.target());
  FUZZ_CHECK(request.path().find('?') == std::string::npos, request.path());
  for (const auto& [name, value] : request.headers()) FUZZ_CHECK(!name.empty(), value);
  response.status = 200;
  response.body = "ok";
}

// What /wakeup's quick half read of a body it left to the worker; only one
// request is in progress at a time.
std::string gDeclinedBody;
std::atomic<bool> gDeclined = false;

bool answerWakeupQuickly(ServerRequest& request, ServerResponse& response) {
  const std::string body = request.readBody(gLimit);
  FUZZ_CHECK(body.size() <= gLimit, request.target());
  if (body.size() % 2 == 1) {
    gDeclinedBody = body;
    gDeclined = true;
    return false;
  }
  ++gHandled;
  response.body = "ok";
  return true;
}

// The worker half: a body the quick half left is read again from its start.
void handleWakeup(ServerRequest& request, ServerResponse& response) {
  if (!gDeclined.exchange(false)) {
    handle(request, response);
    return;
  }
  const std::string body = request.readBody(gLimit);
  FUZZ_CHECK(body == gDeclinedBody, body);
  ++gHandled;
  response.body = "ok";
}

Router routes() {
  Router router;
  router.route("/wakeup", handleWakeup, answerWakeupQuickly)
      .quickRoute("/slot/free", handle)
      .quickRoute("/pending", handle)
      .route("/", handle)
      .route("/slots", handle);
  return router;
}

struct Server {
  Server() : server("127.0.0.1", 0, routes()) {
    if (!server.listen()) std::abort();
    served = std::async(std::launch::async, [this] { return server.serve(); });
  }
  ~Server() {
    server.close();
    served.wait();
  }
  HttpServer server;
  std::future<Status> served;
};

std::size_t count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A server per input: its destructor waits for the connection's thread, so
  // nothing of one input is still running (or allocated) in the next.
  Server server;
  gLimit = static_cast<std::size_t>(data[0]) * 16;
  gHandled = 0;
  const std::string_view bytes = fuzz::asText(data + 1, size - 1);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::abort();
  }
  (void)writeAll(fd, bytes);  // the server may close early: a refused request
  ::shutdown(fd, SHUT_WR);

  // Every input ends in bounded time: the sending side is closed, so the
  // server sees the end of every request it waits for.
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    FUZZ_CHECK(left.count() > 0, bytes);
    // libFuzzer's own alarm signal, which watches for slow units, interrupts
    // the wait and the read now and then.
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    FUZZ_CHECK(ready > 0, bytes);
    char chunk[4096];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);

  // Nothing but HTTP answers comes back, at least one per handled request.
  FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1."), answer);
  FUZZ_CHECK(count(answer, "HTTP/1.") >= static_cast<std::size_t>(gHandled.load()), answer);
  return 0;
}
