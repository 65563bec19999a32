// A scriptable HTTP peer on 127.0.0.1 for tests.
//
//   FakeHttpServer relay;                                  // listening at once
//   relay.on("POST", "/register", {201, "ok"});
//   relay.on("GET", "/slow", {.status = 200, .delay = 300ms});
//   relay.on("POST", "/count", [&](const RecordedRequest& r) {
//     return FakeAnswer{200, std::to_string(++calls)};
//   });
//   ... point the code under test at relay.url() ...
//   ASSERT_TRUE(relay.waitForRequests(1, 2s));
//   EXPECT_EQ(relay.requests()[0].body, R"({"repo":"o/r"})");
//
// Every request is recorded (method, target, path, headers, whole body)
// before it is answered, so a test may inspect it while a delayed answer is
// still pending. Requests without a matching rule get the default answer
// (200, empty body, unless setDefault() says otherwise).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "core/http_server.h"

namespace ostik::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // without the query
  HttpHeaders headers;
  std::string body;
  std::string remoteAddress;

  // First header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

struct FakeAnswer {
  int status = 200;
  std::string body;
  HttpHeaders headers;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  // TlsFakeServer only: the head announces the whole body, then only its
  // first half is sent before the connection is dropped.
  bool cutShort = false;
};

using FakeHandler = std::function<FakeAnswer(const RecordedRequest&)>;

// The script and the record, shared by the plain and the TLS fake.
class FakeServerBase {
 public:
  virtual ~FakeServerBase() = default;

  // Rules: the most recently added rule that matches wins. Method "*" matches
  // any method; path "*" matches any path.
  void on(std::string method, std::string path, FakeAnswer answer);
  void on(std::string method, std::string path, FakeHandler handler);
  void setDefault(FakeAnswer answer);
  void setDefault(FakeHandler handler);

  std::vector<RecordedRequest> requests() const;
  // Only those with this path (and this method, unless empty).
  std::vector<RecordedRequest> requestsTo(std::string_view path,
                                          std::string_view method = "") const;
  std::size_t requestCount() const;
  // Waits until at least n requests were recorded; false on time-out.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  void clearRequests();

 protected:
  // Records the request, finds its answer and sleeps the answer's delay.
  FakeAnswer respond(RecordedRequest request);
  // Ends the delays in progress at once and skips later ones (on stop).
  void cancelDelays();

 private:
  struct Rule {
    std::string method;
    std::string path;
    FakeHandler handler;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable recorded_;
  std::vector<RecordedRequest> requests_;
  std::vector<Rule> rules_;
  FakeHandler default_;
  bool cancelled_ = false;
};

class FakeHttpServer : public FakeServerBase {
 public:
  FakeHttpServer();  // listens on 127.0.0.1 at a free port and serves at once
  ~FakeHttpServer() override;
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const;   // "http://127.0.0.1:PORT"
  std::string host() const;  // "127.0.0.1:PORT"

  // Closes the listener and every connection; later requests are refused.
  void stop();

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace ostik::testing
