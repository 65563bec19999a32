/*
 * Answers HTTP requests from a script and keeps a record of them for the test to inspect.
 * HttpServer's callback copies each request into a RecordedRequest, respond() stores it and picks
 * an answer, and the callback copies that answer into the response. Rules, default handler, record
 * and cancel flag share one mutex, and one condition variable announces both new requests and
 * cancellation. The constructor listens before it starts the serving thread; the destructor stops,
 * joins and only then frees the server.
 */
#include "support/fake_http_server.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

namespace ostik::testing {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal reads as many characters from b as a has. The
  // casts keep bytes above 127 from reaching std::tolower as negative values, which is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

constexpr std::size_t kBodyLimit = 64 << 20;

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return "";
}

void FakeServerBase::on(std::string method, std::string path, FakeAnswer answer) {
  on(std::move(method), std::move(path), [answer](const RecordedRequest&) { return answer; });
}

void FakeServerBase::on(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(mu_);
  rules_.push_back({std::move(method), std::move(path), std::move(handler)});
}

void FakeServerBase::setDefault(FakeAnswer answer) {
  setDefault([answer](const RecordedRequest&) { return answer; });
}

void FakeServerBase::setDefault(FakeHandler handler) {
  std::lock_guard lock(mu_);
  default_ = std::move(handler);
}

std::vector<RecordedRequest> FakeServerBase::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeServerBase::requestsTo(std::string_view path,
                                                        std::string_view method) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> matching;
  for (const auto& request : requests_) {
    if (request.path == path && (method.empty() || request.method == method)) {
      matching.push_back(request);
    }
  }
  return matching;
}

std::size_t FakeServerBase::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakeServerBase::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The wait releases mu_, so respond() can go on recording. It counts what is in the record now,
  // so after clearRequests() the count starts again from zero.
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeServerBase::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

FakeAnswer FakeServerBase::respond(RecordedRequest request) {
  FakeHandler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    recorded_.notify_all();
    // Searching from the back lets the newest rule win: after on("*", "*", a) and then on("GET",
    // "/x", b), GET /x gets b and POST /x gets a.
    for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
      bool methodMatches = rule->method == "*" || rule->method == request.method;
      bool pathMatches = rule->path == "*" || rule->path == request.path;
      if (methodMatches && pathMatches) {
        // Copied out because on() may reallocate rules_ while the handler runs unlocked.
        handler = rule->handler;
        break;
      }
    }
    if (!handler) handler = default_;
  }
  // The handler runs without the lock: it may block, or look at requests().
  FakeAnswer answer = handler ? handler(request) : FakeAnswer{};
  if (answer.delay.count() > 0) {
    std::unique_lock lock(mu_);
    // Each newly recorded request also wakes this wait, but only cancelled_ ends it early. The
    // flag is never reset, so later delays return at once.
    recorded_.wait_for(lock, answer.delay, [&] { return cancelled_; });
  }
  return answer;
}

void FakeServerBase::cancelDelays() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  recorded_.notify_all();
}

FakeHttpServer::FakeHttpServer() {
  server_ = std::make_unique<HttpServer>(
      "127.0.0.1", 0,
      [this](ServerRequest& request, ServerResponse& response) {
        RecordedRequest recorded;
        recorded.method = request.method();
        recorded.target = request.target();
        recorded.path = request.path();
        recorded.headers = request.headers();
        recorded.remoteAddress = request.remoteAddress();
        recorded.body = request.readBody(kBodyLimit);
        FakeAnswer answer = respond(std::move(recorded));
        response.status = answer.status;
        response.headers = std::move(answer.headers);
        response.body = std::move(answer.body);
      },
      HttpServerOptions{.bodyLimit = kBodyLimit});
  // Listening happens on the constructing thread, so a failure can be thrown to the test before a
  // thread exists, and the port chosen for 0 can be read afterwards.
  if (Status listening = server_->listen(); !listening) {
    throw std::runtime_error("fake HTTP server: " + listening.error().message());
  }
  port_ = server_->port();
  thread_ = std::thread([this] { (void)server_->serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  stop();
  // The thread is inside serve() on *server_, so it has to end before the server is freed.
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

void FakeHttpServer::stop() {
  // Wakes callbacks still sleeping in respond(), which would otherwise sit out their whole delay.
  cancelDelays();
  server_->close();
}

std::string FakeHttpServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string FakeHttpServer::host() const { return fmt::format("127.0.0.1:{}", port_); }

}  // namespace ostik::testing
