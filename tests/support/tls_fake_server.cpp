/*
 * Serves HTTPS on a loopback port for tests, answering each request it parses with what respond()
 * returns. An acceptor thread polls the listener together with an eventfd and starts one thread
 * per connection, which does the handshake and then repeats read, respond, write. One mutex guards
 * the stopped flag, the open descriptors and the thread list, so stop() can reach connections
 * blocked in a read. The destructor stops first, then joins the acceptor, which is what adds
 * connection threads, and only then those threads.
 */
#include "support/tls_fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/process.h"

namespace ostik::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace fs = std::filesystem;

// Owns the temporary directory. `dir` stays empty until mkdtemp has succeeded, so destroying an
// unfilled object removes nothing.
struct Credentials {
  fs::path dir;
  // This and the two members below hold file paths, not PEM text.
  std::string caPem;
  std::string serverPem;
  std::string serverKey;

  ~Credentials() {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
};

// Throws unless the command succeeded. argv must not be empty, since the message names argv[0].
void mustRun(const std::vector<std::string>& argv) {
  ProcessOptions options;
  options.captureStderr = true;
  auto result = runProcess(argv, options);
  if (!result) {
    throw std::runtime_error(fmt::format("{} failed: {}", argv[0], result.error().message()));
  }
}

// One CA and one server certificate per process: key generation is the slow part.
const Credentials& credentials() {
  // Destroyed at normal process exit, which is when the directory is removed.
  static Credentials made;
  static std::once_flag once;
  // If a step throws, the flag stays unset and the next caller runs the steps again.
  std::call_once(once, [] {
    std::string pattern = (fs::temp_directory_path() / "ostik-tls-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    made.dir = pattern;
    auto path = [&](const char* name) { return (made.dir / name).string(); };
    const std::string ca = path("ca.pem"), caKey = path("ca.key"), csr = path("server.csr"),
                      server = path("server.pem"), serverKey = path("server.key"),
                      extensions = path("server.ext");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(extensions) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                 "basicConstraints=CA:FALSE\n"
                                 "keyUsage=digitalSignature,keyEncipherment\n"
                                 "extendedKeyUsage=serverAuth\n";
    // A self-signed CA. -nodes leaves the key unencrypted, so no passphrase is asked for.
    mustRun({"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-keyout",
             caKey,
             "-out",
             ca,
             "-days",
             "2",
             "-subj",
             "/CN=ostik test CA",
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    mustRun({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", serverKey, "-out", csr, "-subj", "/CN=localhost"});
    mustRun({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial",
             "-out", server, "-days", "2", "-extfile", extensions});
    made.caPem = ca;
    made.serverPem = server;
    made.serverKey = serverKey;
  });
  return made;
}

}  // namespace

struct TlsFakeServer::Impl {
  TlsFakeServer* owner = nullptr;
  // Needed to construct sockets but never run: all I/O here is synchronous.
  net::io_context io;
  ssl::context tls{ssl::context::tls_server};
  int listenFd = -1;
  // An eventfd written by stop() and never read, so once written it stays readable.
  int wakeFd = -1;
  int port = 0;
  std::thread acceptor;
  std::mutex mu;
  bool stopped = false;
  std::set<int> openFds;
  // Finished threads stay here too, until the destructor joins them.
  std::vector<std::thread> connections;

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Tested before the listener, so a connection arriving together with the wake-up is not
      // accepted.
      if (fds[1].revents != 0) {
        // Refuse whatever comes next instead of leaving it in the backlog.
        std::lock_guard lock(mu);
        ::close(listenFd);
        // Tells the destructor that the listener is already closed.
        listenFd = -1;
        return;
      }
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu);
      // stop() may have run since the poll. Its pass over openFds is then over, so this descriptor
      // has to be closed here.
      if (stopped) {
        ::close(fd);
        return;
      }
      // Added under the same lock as the check above: either stop() finds the descriptor or the
      // check finds `stopped`.
      openFds.insert(fd);
      connections.emplace_back([this, fd] { serveConnection(fd); });
    }
  }

  void serveConnection(int fd) {
    {
      net::ip::tcp::socket socket(io);
      socket.assign(net::ip::tcp::v4(), fd);
      // Holds the socket by reference, so the socket can still be closed directly at the end.
      ssl::stream<net::ip::tcp::socket&> stream(socket, tls);
      beast::error_code ec;
      // A failed handshake, as when the client rejects the certificate, sets ec and skips the
      // loop, so no request reaches respond().
      stream.handshake(ssl::stream_base::server, ec);
      // Lives across requests because a read may take in the first bytes of the next one.
      beast::flat_buffer buffer;
      while (!ec) {
        http::request_parser<http::string_body> parser;
        // 64 << 20 is 67108864 bytes (64 MiB), above Beast's 1 MiB default for requests. A larger
        // body ends the connection without an answer.
        parser.body_limit(64 << 20);
        http::read(stream, buffer, parser, ec);
        if (ec) break;
        auto& message = parser.get();
        RecordedRequest recorded;
        recorded.method = std::string(message.method_string());
        recorded.target = std::string(message.target());
        // "/a?b=1" gives "/a"; without a '?' find returns npos and the whole target is kept.
        recorded.path = recorded.target.substr(0, recorded.target.find('?'));
        for (const auto& field : message) {
          recorded.headers.emplace_back(std::string(field.name_string()),
                                        std::string(field.value()));
        }
        recorded.body = message.body();
        beast::error_code peerError;
        auto peer = socket.remote_endpoint(peerError);
        if (!peerError) recorded.remoteAddress = peer.address().to_string();
        FakeAnswer answer = owner->respond(std::move(recorded));

        http::response<http::string_body> response;
        response.version(message.version());
        response.result(static_cast<unsigned>(answer.status));
        // insert, unlike set, keeps repeated names, such as two Set-Cookie headers.
        for (const auto& [name, value] : answer.headers) response.insert(name, value);
        // A 1xx, 204 or 304 answer has no body; Beast refuses to frame one.
        const bool bodyAllowed =
            !(answer.status < 200 || answer.status == 204 || answer.status == 304);
        if (bodyAllowed) response.body() = std::move(answer.body);
        response.prepare_payload();
        response.keep_alive(message.keep_alive());
        // The header announces the full Content-Length but only half the body follows: 5 bytes of
        // 11. The client sees the connection end mid-body.
        if (answer.cutShort) {
          http::response_serializer<http::string_body> head(response);
          http::write_header(stream, head, ec);
          const std::string& body = response.body();
          net::write(stream, net::buffer(body.data(), body.size() / 2), ec);
          break;
        }
        http::write(stream, response, ec);
        if (!message.keep_alive()) break;
      }
      beast::error_code ignored;
      stream.shutdown(ignored);
      // Declared after `socket`, this lock is released before the socket's destructor runs, hence
      // the explicit close below.
      std::lock_guard lock(mu);
      openFds.erase(fd);
      // The socket (and so fd) closes at the end of this scope, under the
      // lock, so stop() never shuts down a reused descriptor.
      socket.close(ignored);
    }
  }
};

TlsFakeServer::TlsFakeServer() : impl_(std::make_unique<Impl>()) {
  const Credentials& made = credentials();
  impl_->owner = this;
  impl_->tls.use_certificate_chain_file(made.serverPem);
  impl_->tls.use_private_key_file(made.serverKey, ssl::context::pem);

  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed sin_port asks the kernel for a free port; getsockname reads back the one it chose.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listenFd, SOMAXCONN) != 0) {
    throw std::runtime_error("TLS fake server: cannot listen on 127.0.0.1");
  }
  socklen_t length = sizeof address;
  ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&address), &length);
  impl_->port = ntohs(address.sin_port);
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because the loop uses both descriptors at once.
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

TlsFakeServer::~TlsFakeServer() {
  stop();
  impl_->acceptor.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mu);
    // Moved out so that the joins run without the lock: each connection thread takes it to erase
    // its descriptor and would otherwise deadlock.
    connections.swap(impl_->connections);
  }
  for (auto& connection : connections) connection.join();
  // Still open when the acceptor left through its `stopped` check instead of the wake-up.
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
  ::close(impl_->wakeFd);
}

// May be called repeatedly. It does not join, so threads may still be finishing when it returns.
void TlsFakeServer::stop() {
  cancelDelays();
  std::lock_guard lock(impl_->mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wakeFd, &one, sizeof one);
  // shutdown wakes a blocked read but keeps the descriptor number taken; the connection's own
  // thread closes it.
  for (int fd : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
}

int TlsFakeServer::port() const { return impl_->port; }

std::string TlsFakeServer::url() const { return fmt::format("https://127.0.0.1:{}", impl_->port); }

std::string TlsFakeServer::host() const { return fmt::format("127.0.0.1:{}", impl_->port); }

// Needs no server instance: the first use makes the certificates.
std::string TlsFakeServer::caFile() { return credentials().caPem; }

}  // namespace ostik::testing
