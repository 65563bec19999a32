#include "core/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "support/captured_stderr.h"
#include "support/raw_connection.h"

namespace ostik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server on 127.0.0.1 at a free port, served from a thread of its own.
class RunningServer {
 public:
  explicit RunningServer(Handler handler, HttpServerOptions options = {})
      : server_("127.0.0.1", 0, std::move(handler), options) {
    start();
  }
  // With the router's quick handlers.
  explicit RunningServer(Router router, HttpServerOptions options = {})
      : server_("127.0.0.1", 0, std::move(router), options) {
    start();
  }
  ~RunningServer() {
    server_.close();
    if (served_.valid()) served_.wait();
  }

  HttpServer& server() { return server_; }
  int port() const { return server_.port(); }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  // serve()'s result, once it has returned within `timeout`.
  std::optional<Status> served(std::chrono::milliseconds timeout) {
    if (served_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return served_.get();
  }

 private:
  void start() {
    Status listening = server_.listen();
    EXPECT_TRUE(listening.ok()) << listening.error().message();
    served_ = std::async(std::launch::async, [this] { return server_.serve(); });
  }

  HttpServer server_;
  std::future<Status> served_;
};

using ostik::testing::RawConnection;

std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

// Opens when released; lets a test hold a handler in progress.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  void markEntered() {
    std::lock_guard lock(mu_);
    entered_ = true;
    changed_.notify_all();
  }
  bool waitEntered(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return entered_; });
  }
  void waitOpen(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  bool entered_ = false;
};

TEST(RouterTest, MatchesExactPathsAndIgnoresTheQuery) {
  Router router;
  router.route("/wakeup", [](ServerRequest& request, ServerResponse& response) {
    response.body = "wakeup " + request.method() + " " + request.target();
  });
  router.route("/healthz", [](ServerRequest&, ServerResponse&) {});
  RunningServer running(router);
  HttpClient client(5s);

  auto hit = client.get(running.url("/wakeup?x=1&y=2"));
  ASSERT_TRUE(hit.ok()) << hit.error().message();
  EXPECT_EQ(hit->status, 200);
  EXPECT_EQ(hit->body, "wakeup GET /wakeup?x=1&y=2");

  auto health = client.get(running.url("/healthz"));
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "");
  EXPECT_EQ(health->header("Content-Type"), "");
  EXPECT_EQ(health->header("Content-Length"), "0");

  for (const char* path : {"/wakeup/", "/", "/WAKEUP", "/wakeupx", "/healthz/x"}) {
    SCOPED_TRACE(path);
    auto missing = client.get(running.url(path));
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "404 page not found\n");
    EXPECT_EQ(missing->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(missing->header("X-Content-Type-Options"), "nosniff");
  }
}

TEST(HttpServerTest, ResponseHeadersDefaultsAndHead) {
  RunningServer running([](ServerRequest& request, ServerResponse& response) {
    if (request.path() == "/json") {
      response.setHeader("Content-Type", "application/json");
      response.body = "{}\n";
    } else if (request.path() == "/error") {
      writeError(response, 405, "method not allowed");
    } else {
      response.body = "plain";
    }
  });
  HttpClient client(5s);

  auto plain = client.get(running.url("/plain"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(plain->header("Content-Length"), "5");

  auto json = client.get(running.url("/json"));
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->header("Content-Type"), "application/json");
  EXPECT_EQ(json->body, "{}\n");

  auto error = client.get(running.url("/error"));
  ASSERT_TRUE(error.ok());
  EXPECT_EQ(error->status, 405);
  EXPECT_EQ(error->body, "method not allowed\n");
  EXPECT_EQ(error->header("X-Content-Type-Options"), "nosniff");

  RawConnection raw(running.port());
  ASSERT_TRUE(
      raw.send("HEAD /plain HTTP/1.1\r\nHost: x\r\n\r\nGET /plain HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = raw.read(5s, true);
  ASSERT_TRUE(head.complete);
  EXPECT_NE(head.head.find("Content-Length: 5"), std::string::npos) << head.head;
  // The next answer on the connection follows the head directly: HEAD sent no body.
  auto get = raw.read();
  ASSERT_TRUE(get.complete);
  EXPECT_EQ(get.status(), 200);
  EXPECT_EQ(get.body, "plain");
}

TEST(HttpServerTest, PeerAddressIsReported) {
  RunningServer running([](ServerRequest& request, ServerResponse& response) {
    response.body =
        request.remoteAddress() + (request.remoteIsLoopback() ? " loopback" : " remote");
  });
  auto answer = HttpClient(5s).get(running.url("/"));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->body, "127.0.0.1 loopback");
}

// A request, and what its handler should see of its body.
struct BodyCase {
  std::string request;
  std::string body;
  bool truncated;
};

// Sends every case on one connection at once, expects each answered "ok"
// with the connection kept open, and each handler to have seen, in order,
// its case's body (`seen`, guarded by `mu`, holds body and truncation).
void expectBodiesSeen(int port, const std::vector<BodyCase>& cases, std::mutex& mu,
                      const std::vector<std::pair<std::string, bool>>& seen) {
  RawConnection raw(port);
  for (const auto& c : cases) ASSERT_TRUE(raw.send(c.request));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto response = raw.read();
    ASSERT_TRUE(response.complete) << "answer " << i;
    EXPECT_EQ(response.body, "ok");
    EXPECT_FALSE(response.closes());
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i].first, cases[i].body) << "request " << i;
    EXPECT_EQ(seen[i].second, cases[i].truncated) << "request " << i;
  }
}

// Each handler takes what it asked for; the rest is read off the connection
// so the next request on it is understood.
TEST(HttpServerTest, ReadBodyCapsTheBodyAndKeepsTheConnectionUsable) {
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> seen;  // body, truncated
  RunningServer running([&](ServerRequest& request, ServerResponse& response) {
    bool truncated = false;
    std::string body = request.readBody(10, &truncated);
    std::lock_guard lock(mu);
    seen.emplace_back(body, truncated);
    response.body = "ok";
  });

  const std::vector<BodyCase> cases = {
      {post("/a", "0123456789"), "0123456789", false},
      {post("/b", "0123456789X"), "0123456789", true},
      {post("/c", std::string(200000, 'z')), std::string(10, 'z'), true},
      {post("/d", ""), "", false},
      {"POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nabcde\r\n8\r\nfghijklm\r\n0\r\n\r\n",
       "abcdefghij", true},
      {"POST /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "abc", false},
  };
  expectBodiesSeen(running.port(), cases, mu, seen);
}

TEST(HttpServerTest, RepeatedReadsContinueWhereTheLastStopped) {
  RunningServer running([](ServerRequest& request, ServerResponse& response) {
    bool truncated = false;
    std::string first = request.readBody(4, &truncated);
    std::string rest = request.readBody(100);
    response.body = first + "|" + rest + "|" + (truncated ? "cut" : "whole");
  });
  RawConnection raw(running.port());
  ASSERT_TRUE(raw.send(post("/", "abcdefgh")));
  EXPECT_EQ(raw.read().body, "abcd|efgh|cut");
}

TEST(HttpServerTest, ABodyCutShortIsReportedWithWhatArrived) {
  struct Case {
    std::string request;  // the client then sends nothing more
    std::string body;
    bool failed;
  };
  const std::vector<Case> cases = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"a\":1}", "{\"a\":1}", true},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n", "abc",
       true},
      // Only the byte past the limit is missing: the limit was reached.
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", "0123456789", false},
      {post("/", "whole"), "whole", false},
  };
  for (const Case& c : cases) {
    std::promise<std::pair<std::string, bool>> seen;
    RunningServer running([&](ServerRequest& request, ServerResponse&) {
      std::string body = request.readBody(10);
      seen.set_value({body, request.bodyReadFailed()});
    });
    RawConnection raw(running.port());
    ASSERT_TRUE(raw.send(c.request));
    raw.finishSending();
    auto result = seen.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << c.request;
    const auto [body, failed] = result.get();
    EXPECT_EQ(body, c.body) << c.request;
    EXPECT_EQ(failed, c.failed) << c.request;
  }
}

TEST(HttpServerTest, HugeUnreadBodyClosesTheConnectionAfterTheAnswer) {
  RunningServer running([](ServerRequest&, ServerResponse& response) { response.body = "early"; });
  RawConnection raw(running.port());
  // Announce far more than is discarded; send only part of it.
  ASSERT_TRUE(raw.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n"));
  std::string part(5 << 20, 'y');
  std::thread sender([&] { raw.send(part); });
  auto response = raw.read();
  sender.join();
  ASSERT_TRUE(response.complete);
  EXPECT_EQ(response.body, "early");
  EXPECT_TRUE(response.closes());
  EXPECT_TRUE(raw.closedByPeer());
}

// The body is read before any handler runs, so a client waiting with
// "Expect: 100-continue" is told to send it at once; one that sends its body
// without waiting gets no interim answer.
TEST(HttpServerTest, ContinueIsSentBeforeTheBodyIsRead) {
  RunningServer running([](ServerRequest& request, ServerResponse& response) {
    response.body = request.path() == "/read" ? "got " + request.readBody(100) : "skipped";
  });
  for (const char* path : {"/read", "/skip"}) {
    SCOPED_TRACE(path);
    RawConnection raw(running.port());
    ASSERT_TRUE(raw.send(std::string("POST ") + path +
                         " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                         "Expect: 100-continue\r\n\r\n"));
    auto interim = raw.read();
    ASSERT_TRUE(interim.complete);
    EXPECT_EQ(interim.status(), 100);
    ASSERT_TRUE(raw.send("hello"));
    auto final = raw.read();
    EXPECT_EQ(final.status(), 200);
    EXPECT_EQ(final.body, path == std::string("/read") ? "got hello" : "skipped");
    EXPECT_FALSE(final.closes());

    ASSERT_TRUE(raw.send(post(path, "again", "Expect: 100-continue\r\n")));
    auto direct = raw.read();
    EXPECT_EQ(direct.status(), 200);
    EXPECT_EQ(direct.body, path == std::string("/read") ? "got again" : "skipped");
  }
}

TEST(HttpServerTest, MalformedRequestGets400) {
  RunningServer running([](ServerRequest&, ServerResponse&) {});
  RawConnection raw(running.port());
  ASSERT_TRUE(raw.send("THIS IS NOT HTTP\r\n\r\n"));
  auto response = raw.read();
  EXPECT_EQ(response.status(), 400);
  EXPECT_TRUE(raw.closedByPeer());
}

TEST(HttpServerTest, ListenFailsAtOnceOnABusyOrInvalidPort) {
  RunningServer first([](ServerRequest&, ServerResponse&) {});
  HttpServer second("127.0.0.1", first.port(), [](ServerRequest&, ServerResponse&) {});
  Status busy = second.serve();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                                        ": bind: address already in use");

  for (int port : {-1, 65536, 70000}) {
    HttpServer invalid("0.0.0.0", port, [](ServerRequest&, ServerResponse&) {});
    Status status = invalid.listen();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(),
              "listen tcp: address " + std::to_string(port) + ": invalid port");
  }
}

TEST(HttpServerTest, ASlowHandlerDoesNotDelayOthers) {
  RunningServer running([](ServerRequest& request, ServerResponse& response) {
    if (request.path() == "/slow") std::this_thread::sleep_for(2s);
    response.body = request.path();
  });
  HttpClient client(10s);
  auto slow = std::async(std::launch::async, [&] { return client.get(running.url("/slow")); });
  std::this_thread::sleep_for(100ms);
  auto started = Clock::now();
  auto fast = client.get(running.url("/fast"));
  EXPECT_LT(Clock::now() - started, 1s);
  ASSERT_TRUE(fast.ok());
  EXPECT_EQ(fast->body, "/fast");
  auto slowAnswer = slow.get();
  ASSERT_TRUE(slowAnswer.ok());
  EXPECT_EQ(slowAnswer->body, "/slow");
}

TEST(HttpServerTest, CloseEndsServingAndEveryConnectionAtOnce) {
  Gate gate;
  RunningServer running([&](ServerRequest&, ServerResponse& response) {
    gate.markEntered();
    gate.waitOpen(5s);
    response.body = "late";
  });

  RawConnection idle(running.port());
  RawConnection busy(running.port());
  ASSERT_TRUE(busy.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.waitEntered(3s));

  auto started = Clock::now();
  running.server().close();
  auto served = running.served(2s);
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->ok());
  EXPECT_TRUE(idle.closedByPeer(2s));
  EXPECT_TRUE(busy.closedByPeer(2s));
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_FALSE(RawConnection(running.port()).connected());
  running.server().close();  // again: harmless
  gate.open();
}

TEST(HttpServerTest, ShutdownLetsRequestsInProgressFinish) {
  Gate gate;
  RunningServer running([&](ServerRequest&, ServerResponse& response) {
    gate.markEntered();
    std::this_thread::sleep_for(300ms);
    response.body = "finished";
  });
  RawConnection idle(running.port());
  RawConnection busy(running.port());
  ASSERT_TRUE(busy.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.waitEntered(3s));

  auto shutdown = std::async(std::launch::async, [&] { return running.server().shutdown(3s); });
  // Serving ends at once, before the request in progress is done.
  auto served = running.served(200ms);
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->ok());
  EXPECT_TRUE(idle.closedByPeer(1s));

  auto answer = busy.read();
  ASSERT_TRUE(answer.complete);
  EXPECT_EQ(answer.body, "finished");
  EXPECT_TRUE(answer.closes());
  EXPECT_TRUE(shutdown.get());
  EXPECT_FALSE(RawConnection(running.port()).connected());
}

// A request still waiting for a worker when shutting down begins is never
// started: it is answered 503 at once, while the running one finishes.
TEST(HttpServerTest, ShutdownAnswers503ToRequestsWaitingForAWorker) {
  HttpServerOptions options;
  options.workers = 1;
  Gate gate;
  std::atomic<int> started = 0;
  RunningServer running(
      [&](ServerRequest& request, ServerResponse& response) {
        ++started;
        gate.markEntered();
        gate.waitOpen(5s);
        response.body = "done " + request.path();
      },
      options);
  RawConnection running1(running.port());
  ASSERT_TRUE(running1.send("GET /running HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.waitEntered(3s));
  RawConnection waiting(running.port());
  ASSERT_TRUE(waiting.send("GET /waiting HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(200ms);  // queued behind the one worker

  auto shutdown = std::async(std::launch::async, [&] { return running.server().shutdown(3s); });
  auto refused = waiting.read(1s);
  ASSERT_TRUE(refused.complete);
  EXPECT_EQ(refused.status(), 503);
  gate.open();
  EXPECT_EQ(running1.read().body, "done /running");
  EXPECT_TRUE(shutdown.get());
  EXPECT_EQ(started, 1);
}

TEST(HttpServerTest, ShutdownGivesUpAtTheDeadline) {
  Gate gate;
  RunningServer running([&](ServerRequest&, ServerResponse& response) {
    gate.markEntered();
    gate.waitOpen(10s);
    response.body = "too late";
  });
  RawConnection busy(running.port());
  ASSERT_TRUE(busy.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.waitEntered(3s));

  auto started = Clock::now();
  EXPECT_FALSE(running.server().shutdown(300ms));
  auto took = Clock::now() - started;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(busy.closedByPeer(2s));
  gate.open();
}

// Deferred answers handed over by handlers, kept until a test answers them.
class Parked {
 public:
  void park(std::shared_ptr<DeferredAnswer> answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
    changed_.notify_all();
  }
  // Whether `count` are parked, within 5 s.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return answers_.size() >= count; });
  }
  // The answers once `count` are parked, emptied; fewer when 5 s passed first.
  std::vector<std::shared_ptr<DeferredAnswer>> take(std::size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 5s, [&] { return answers_.size() >= count; });
    return std::exchange(answers_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<DeferredAnswer>> answers_;
};

ServerResponse answered(std::string body) {
  ServerResponse response;
  response.body = std::move(body);
  return response;
}

// A deferred answer holds no worker: with one worker, many requests wait at
// once and the server still answers others; each is answered when
// completed, from another thread, in any order, and its connection then
// carries the next request.
TEST(HttpServerTest, DeferredAnswersHoldNoWorkerAndAreSentWhenCompleted) {
  HttpServerOptions options;
  options.workers = 1;
  options.backlog = 1;  // the next request may come before the worker is back
  Parked parked;
  RunningServer running(
      [&](ServerRequest& request, ServerResponse& response) {
        if (request.path() == "/later") {
          parked.park(request.defer());
          response.body = "ignored";  // the deferred answer wins
          return;
        }
        response.body = "now " + request.path();
      },
      options);

  constexpr int kWaiting = 5;
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(running.port()));
    ASSERT_TRUE(waiting.back()->send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(parked.waitFor(i + 1));
  }
  auto answers = parked.take(kWaiting);
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kWaiting));
  auto other = HttpClient(2s).get(running.url("/other"));
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(other->body, "now /other");

  std::vector<std::thread> completing;
  for (int i = kWaiting - 1; i >= 0; --i) {
    completing.emplace_back([answer = answers[i], i] {
      answer->complete(answered("late " + std::to_string(i)));
      answer->complete(answered("twice"));  // only the first counts
    });
  }
  for (auto& thread : completing) thread.join();
  answers.clear();
  for (int i = 0; i < kWaiting; ++i) {
    auto answer = waiting[i]->read(2s);
    ASSERT_TRUE(answer.complete) << i;
    EXPECT_EQ(answer.body, "late " + std::to_string(i));
    EXPECT_FALSE(answer.closes());
  }
  ASSERT_TRUE(waiting[0]->send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(waiting[0]->read(2s).body, "now /again");
}

// resume() hands the rest of the work back to a worker; a continuation that
// throws is answered 500, and an answer dropped unanswered 503. A quick
// handler on the I/O thread may defer as well.
TEST(HttpServerTest, DeferredAnswersResumeOnAWorkerAndNeverGoUnanswered) {
  Parked parked;
  Router router;
  router.quickRoute("/quick",
                    [&](ServerRequest& request, ServerResponse&) { parked.park(request.defer()); });
  router.route("/slow",
               [&](ServerRequest& request, ServerResponse&) { parked.park(request.defer()); });
  router.route("/dropped", [](ServerRequest& request, ServerResponse&) { (void)request.defer(); });
  RunningServer running(std::move(router));

  RawConnection quick(running.port());
  ASSERT_TRUE(quick.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawConnection slow(running.port());
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answers = parked.take(2);
  ASSERT_EQ(answers.size(), 2u);
  std::promise<std::thread::id> ranOn;
  const auto caller = std::this_thread::get_id();
  answers[0]->resume([&](ServerResponse& response) {
    ranOn.set_value(std::this_thread::get_id());
    response.body = "resumed";
  });
  answers[1]->resume([](ServerResponse&) { throw std::runtime_error("broken"); });
  answers.clear();
  auto resumed = ranOn.get_future();
  ASSERT_EQ(resumed.wait_for(2s), std::future_status::ready);
  EXPECT_NE(resumed.get(), caller);

  // The two answers went to whichever connection parked first.
  std::vector<RawConnection::Response> got = {quick.read(2s), slow.read(2s)};
  std::sort(got.begin(), got.end(),
            [](const auto& a, const auto& b) { return a.status() < b.status(); });
  EXPECT_EQ(got[0].status(), 200);
  EXPECT_EQ(got[0].body, "resumed");
  EXPECT_EQ(got[1].status(), 500);
  EXPECT_TRUE(got[1].closes());

  RawConnection dropped(running.port());
  ASSERT_TRUE(dropped.send("GET /dropped HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto unanswered = dropped.read(2s);
  EXPECT_EQ(unanswered.status(), 503);
  EXPECT_TRUE(unanswered.closes());
}

// A deferred request is in progress: shutdown waits for its answer, and
// cuts it at the deadline when none comes.
TEST(HttpServerTest, ShutdownWaitsForDeferredAnswers) {
  for (const bool answerInTime : {true, false}) {
    SCOPED_TRACE(answerInTime ? "answered in time" : "never answered");
    Parked parked;
    RunningServer running(
        [&](ServerRequest& request, ServerResponse&) { parked.park(request.defer()); });
    RawConnection waiting(running.port());
    ASSERT_TRUE(waiting.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answers = parked.take(1);
    ASSERT_EQ(answers.size(), 1u);

    auto shutdown =
        std::async(std::launch::async, [&] { return running.server().shutdown(500ms); });
    std::this_thread::sleep_for(100ms);
    if (answerInTime) answers[0]->complete(answered("in time"));
    EXPECT_EQ(shutdown.get(), answerInTime);
    if (answerInTime) {
      auto answer = waiting.read(2s);
      EXPECT_EQ(answer.body, "in time");
      EXPECT_TRUE(answer.closes());
    } else {
      EXPECT_TRUE(waiting.closedByPeer(2s));
    }
    answers.clear();  // lets the server's destructor finish
  }
}

TEST(HttpServerTest, StoppedBeforeServingServesNothing) {
  HttpServer server("127.0.0.1", 0, [](ServerRequest&, ServerResponse&) {});
  ASSERT_TRUE(server.listen().ok());
  int port = server.port();
  EXPECT_TRUE(server.shutdown(100ms));
  Status served = server.serve();
  EXPECT_TRUE(served.ok());
  EXPECT_FALSE(RawConnection(port).connected());
}

// Past the request line and headers, and past one chunk-size line or the
// trailers, the server reads no further: the flood is answered and cut off.
TEST(HttpServerTest, BuffersHaveAMaximum) {
  HttpServerOptions options;
  options.headerLimit = 4096;
  options.framingLimit = 1024;
  RunningServer running(
      [](ServerRequest& request, ServerResponse& response) {
        std::string body = request.readBody(1 << 20);
        if (request.bodyReadFailed()) return writeError(response, 400, "failed to read body");
        response.body = "got " + body;
      },
      options);
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"headers", "GET / HTTP/1.1\r\nHost: x\r\nX-Flood: " + std::string(8000, 'a'), 431,
       "431 Request Header Fields Too Large"},
      {"headers within", "GET / HTTP/1.1\r\nX-Fine: " + std::string(3000, 'a') + "\r\n\r\n", 200,
       "got "},
      {"chunk extension", chunked + "1;" + std::string(8000, 'a'), 400, "failed to read body\n"},
      {"chunk extension within", chunked + "3;" + std::string(800, 'a') + "\r\nabc\r\n0\r\n\r\n",
       200, "got abc"},
      {"trailers", chunked + "3\r\nabc\r\n0\r\nX-Trailer: " + std::string(8000, 'a'), 400,
       "failed to read body\n"},
      {"trailers within",
       chunked + "3\r\nabc\r\n0\r\nX-Trailer: " + std::string(800, 'a') + "\r\n\r\n", 200,
       "got abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(running.port());
    ASSERT_TRUE(raw.send(c.request));
    auto response = raw.read();
    EXPECT_EQ(response.status(), c.status) << response.head;
    if (c.status == 200) {
      EXPECT_EQ(response.body, c.body);
      continue;
    }
    // The raw answers end with the connection.
    if (c.status == 431) {
      EXPECT_TRUE(raw.closedByPeer());
    } else {
      EXPECT_EQ(response.body, c.body);
      EXPECT_TRUE(response.closes());
      EXPECT_TRUE(raw.closedByPeer());
    }
  }
}

// The headers' time runs from the request's first byte, however steadily
// the bytes trickle; a connection that sends nothing is closed when idle.
// Sends `byte` once per `wait` until the server closes the connection, at
// most `tries` times; whether it closed.
bool trickleUntilClosed(RawConnection& connection, char byte, int tries,
                        std::chrono::milliseconds wait) {
  for (int i = 0; i < tries; ++i) {
    connection.send(std::string(1, byte));
    if (connection.closedByPeer(wait)) return true;
  }
  return false;
}

TEST(HttpServerTest, SlowHeadersAndIdleConnectionsAreClosed) {
  HttpServerOptions options;
  options.headerTimeout = 300ms;
  options.idleTimeout = 300ms;
  RunningServer running([](ServerRequest&, ServerResponse&) {}, options);

  RawConnection slow(running.port());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\n"));
  auto started = Clock::now();
  EXPECT_TRUE(trickleUntilClosed(slow, 'X', 30, 100ms));
  EXPECT_LT(Clock::now() - started, 1500ms);

  RawConnection idle(running.port());
  ASSERT_TRUE(idle.connected());
  EXPECT_TRUE(idle.closedByPeer(2s));
}

// Gives a test a gate-held handler: every request waits for the gate.
Handler heldUntil(Gate& gate) {
  return [&gate](ServerRequest& request, ServerResponse& response) {
    gate.markEntered();
    gate.waitOpen(5s);
    response.body = "done " + request.path();
  };
}

TEST(HttpServerTest, BusyWorkersAndAFullBacklogAnswer503AtOnce) {
  HttpServerOptions options;
  options.workers = 1;
  options.backlog = 1;
  Gate gate;
  RunningServer running(heldUntil(gate), options);

  RawConnection working(running.port());
  ASSERT_TRUE(working.send("GET /working HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.waitEntered(3s));
  RawConnection waiting(running.port());
  ASSERT_TRUE(waiting.send("GET /waiting HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(100ms);

  RawConnection refused(running.port());
  auto started = Clock::now();
  ASSERT_TRUE(refused.send("GET /refused HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = refused.read(2s);
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_EQ(answer.status(), 503);
  EXPECT_TRUE(answer.closes());
  EXPECT_TRUE(refused.closedByPeer());

  gate.open();
  EXPECT_EQ(working.read().body, "done /working");
  EXPECT_EQ(waiting.read().body, "done /waiting");
}

// A body is read on the I/O threads, however slowly it comes: clients that
// send part of one and wait take no worker from the others.
TEST(HttpServerTest, BodiesArrivingSlowlyHoldNoWorker) {
  HttpServerOptions options;
  options.workers = 2;
  options.backlog = 2;
  RunningServer running(
      [](ServerRequest& request, ServerResponse& response) {
        response.body = request.method() + " " + request.readBody(1024);
      },
      options);
  constexpr int kSlow = 12;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConnection>(running.port()));
    ASSERT_TRUE(slow.back()->send(
        i % 2 == 0 ? "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"
                   : "POST /slow HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n"));
  }
  std::this_thread::sleep_for(200ms);

  RawConnection poster(running.port());
  ASSERT_TRUE(poster.send(post("/", "hello")));
  auto posted = poster.read(5s);
  EXPECT_EQ(posted.status(), 200);
  EXPECT_EQ(posted.body, "POST hello");
  RawConnection getter(running.port());
  ASSERT_TRUE(getter.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(getter.read(5s).body, "GET ");

  // Each slow body, once whole, is handled as usual.
  for (int i = 0; i < kSlow; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(slow[i]->send(i % 2 == 0 ? "defghij" : "7\r\ndefghij\r\n0\r\n\r\n"));
    auto answer = slow[i]->read(5s);
    EXPECT_EQ(answer.status(), 200);
    EXPECT_EQ(answer.body, "POST abcdefghij");
  }
}

// A body must keep arriving and be whole within its time; past either, the
// connection is closed and no handler runs.
TEST(HttpServerTest, ABodyMustKeepArrivingAndEndInTime) {
  HttpServerOptions options;
  options.bodyTimeout = 400ms;
  options.ioTimeout = 200ms;
  std::atomic<int> handled = 0;
  RunningServer running(
      [&](ServerRequest& request, ServerResponse&) {
        ++handled;
        request.readBody(1 << 20);
      },
      options);

  RawConnection trickling(running.port());
  ASSERT_TRUE(trickling.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
  const auto started = Clock::now();
  EXPECT_TRUE(trickleUntilClosed(trickling, 'x', 60, 50ms));
  EXPECT_LT(Clock::now() - started, 3s);

  RawConnection stalled(running.port());
  ASSERT_TRUE(stalled.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc"));
  EXPECT_TRUE(stalled.closedByPeer(3s));
  EXPECT_EQ(handled, 0);
}

// Each route reads a body up to its own limit, or the server's; a handler
// that asks for more still learns that the body was cut, and the connection
// carries on once the rest is read off.
TEST(HttpServerTest, EachRouteReadsItsBodyUpToItsLimit) {
  HttpServerOptions options;
  options.bodyLimit = 16;
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> seen;  // body, truncated
  Handler record = [&](ServerRequest& request, ServerResponse& response) {
    bool truncated = false;
    std::string body = request.readBody(1000, &truncated);
    std::lock_guard lock(mu);
    seen.emplace_back(body, truncated);
    response.body = "ok";
  };
  Router router;
  router.route("/small", record, RouteOptions{.bodyLimit = 8}).route("/default", record);
  RunningServer running(std::move(router), options);

  const std::vector<BodyCase> cases = {
      {post("/small", "12345678"), "12345678", false},
      {post("/small", "123456789"), "12345678", true},
      {"POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nabcde\r\n5\r\nfghij\r\n0\r\n\r\n",
       "abcdefgh", true},
      {post("/default", std::string(16, 'd')), std::string(16, 'd'), false},
      {post("/default", std::string(17, 'd')), std::string(16, 'd'), true},
      {post("/default", std::string(300000, 'e')), std::string(16, 'e'), true},
      {post("/small", "last"), "last", false},
  };
  expectBodiesSeen(running.port(), cases, mu, seen);
}

// An answer goes out from the I/O threads as the client reads it: a client
// that never reads holds no worker.
TEST(HttpServerTest, AnAnswerTheClientDoesNotReadHoldsNoWorker) {
  HttpServerOptions options;
  options.workers = 1;
  options.backlog = 0;
  RunningServer running(
      [](ServerRequest& request, ServerResponse& response) {
        response.body = request.path() == "/big" ? std::string(32 << 20, 'b') : "small";
      },
      options);
  RawConnection reader(running.port());
  RawConnection neverReads(running.port());
  ASSERT_TRUE(neverReads.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(reader.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = reader.read(5s);
  EXPECT_EQ(answer.status(), 200);
  EXPECT_EQ(answer.body, "small");
}

// What unfinished requests hold is bounded by the memory budget, not by
// connections times the header limit: past it the largest holders are
// closed, and small requests are still answered.
TEST(HttpServerTest, TheMemoryBudgetClosesTheLargestHolders) {
  HttpServerOptions options;
  options.memoryBudget = 256 << 10;
  RunningServer running([](ServerRequest&, ServerResponse& response) { response.body = "ok"; },
                        options);
  constexpr int kFlooders = 8;
  std::vector<std::unique_ptr<RawConnection>> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.push_back(std::make_unique<RawConnection>(running.port()));
    flooders.back()->send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200 << 10, 'b'));
  }
  int closed = 0;
  for (auto& flooder : flooders) closed += flooder->closedByPeer(2s) ? 1 : 0;
  EXPECT_GE(closed, kFlooders - 2);

  RawConnection small(running.port());
  ASSERT_TRUE(small.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(small.read().body, "ok");
}

// A router whose quick handlers the tests below exercise: "/held" waits for
// the gate on a worker; "/echo" is answered whole on the I/O thread;
// "/maybe" answers there only a body of "quick" and leaves the rest to its
// worker handler, which reads the body in two parts; "/big" answers 4 MiB;
// "/throws" fails.
Router quickRouter(Gate& gate) {
  Router router;
  router.route("/held", heldUntil(gate))
      .quickRoute("/echo",
                  [](ServerRequest& request, ServerResponse& response) {
                    response.body = "echo " + request.method() + " " + request.readBody(1024);
                  })
      .route(
          "/maybe",
          [](ServerRequest& request, ServerResponse& response) {
            std::string first = request.readBody(2);
            response.body = "worker " + first + "|" + request.readBody(1024);
          },
          [](ServerRequest& request, ServerResponse& response) {
            if (request.readBody(1024) != "quick") return false;
            response.body = "quick";
            return true;
          })
      .quickRoute("/big",
                  [](ServerRequest&, ServerResponse& response) {
                    response.body = std::string(4 << 20, 'b');
                  })
      .quickRoute("/throws", [](ServerRequest&, ServerResponse&) -> void {
        throw std::runtime_error("broken");
      });
  return router;
}

TEST(HttpServerTest, QuickRoutesAnswerWhileEveryWorkerIsBusy) {
  HttpServerOptions options;
  options.workers = 1;
  options.backlog = 0;
  Gate gate;
  RunningServer running(quickRouter(gate), options);
  RawConnection holding(running.port());
  ASSERT_TRUE(holding.send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.waitEntered(3s));

  // Pipelined on one connection, answered in order, none by a worker.
  RawConnection quick(running.port());
  ASSERT_TRUE(quick.send(post("/echo", "hello") + "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n" +
                         post("/maybe", "quick") + "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(quick.read(2s).body, "echo POST hello");
  EXPECT_EQ(quick.read(2s).body, "echo GET ");
  EXPECT_EQ(quick.read(2s).body, "quick");
  auto missing = quick.read(2s);
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  // Declined: it needs a worker, and none is free.
  RawConnection declined(running.port());
  ASSERT_TRUE(declined.send(post("/maybe", "slow")));
  EXPECT_EQ(declined.read(2s).status(), 503);

  gate.open();
  EXPECT_EQ(holding.read().body, "done /held");
}

TEST(HttpServerTest, QuickRoutesGiveWhatTheyCannotAnswerToTheWorkerWhole) {
  Gate gate;
  gate.open();
  RunningServer running(quickRouter(gate));

  // Declined after reading the body: the worker reads it again from its start.
  RawConnection declined(running.port());
  ASSERT_TRUE(declined.send(post("/maybe", "declined")));
  EXPECT_EQ(declined.read().body, "worker de|clined");

  // A body that has not arrived with the headers is read on a worker, as it
  // comes; so is a chunked one.
  RawConnection split(running.port());
  ASSERT_TRUE(split.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhe"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(split.send("llo"));
  EXPECT_EQ(split.read().body, "echo POST hello");
  ASSERT_TRUE(
      split.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "3\r\nabc\r\n0\r\n\r\n"));
  EXPECT_EQ(split.read().body, "echo POST abc");

  // An answer larger than the socket takes at once goes out as it is read,
  // and the connection carries on.
  RawConnection big(running.port());
  ASSERT_TRUE(
      big.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\nHEAD /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = big.read(10s);
  ASSERT_TRUE(answer.complete);
  EXPECT_EQ(answer.body, std::string(4 << 20, 'b'));
  auto head = big.read(2s, true);
  ASSERT_TRUE(head.complete);
  EXPECT_NE(head.head.find("Content-Length: 4194304"), std::string::npos) << head.head;

  // A quick handler that fails is answered 500, and the connection closed.
  RawConnection failing(running.port());
  ASSERT_TRUE(failing.send("GET /throws HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto failed = failing.read();
  EXPECT_EQ(failed.status(), 500);
  EXPECT_TRUE(failed.closes());
  EXPECT_TRUE(failing.closedByPeer());
}

long openDescriptorCount() {
  long count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count - 1;  // the listing's own
}

// At the cap of open connections, or with fewer free descriptors than the
// reserve, accepting waits; a connection that closes, or the connection idle
// the longest, makes room.
TEST(HttpServerTest, LinesLoggedOnTheIoThreadGoOutAfterTheAnswerInOrder) {
  testing::CapturedStderr captured;
  Router router;
  router.quickRoute("/quick", [](ServerRequest& request, ServerResponse&) {
    logLine("quick " + request.readBody(64));
  });
  router.route("/worker", [](ServerRequest&, ServerResponse&) { logLine("worker"); });
  RunningServer running(std::move(router));

  // One request alone: its line is written without further traffic.
  RawConnection alone(running.port());
  ASSERT_TRUE(alone.send(post("/quick", "alone")));
  EXPECT_EQ(alone.read().status(), 200);
  std::string written = captured.waitForLines(1);
  EXPECT_NE(written.find(" quick alone\n"), std::string::npos) << written;

  // Pipelined: the quick lines come before the worker's.
  RawConnection pipelined(running.port());
  ASSERT_TRUE(pipelined.send(post("/quick", "1") + post("/quick", "2") + post("/worker", "")));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pipelined.read().status(), 200);
  written = captured.waitForLines(4);
  const auto first = written.find(" quick 1\n");
  const auto second = written.find(" quick 2\n");
  const auto worker = written.find(" worker\n");
  ASSERT_NE(worker, std::string::npos) << written;
  EXPECT_LT(first, second) << written;
  EXPECT_LT(second, worker) << written;
}

// A client that has its answer and then sends the next request finds the
// first request's line written before the second's, whichever thread logs.
TEST(HttpServerTest, ALineIsWrittenBeforeItsAnswerLeaves) {
  testing::CapturedStderr captured;
  Router router;
  router.quickRoute("/quick", [](ServerRequest& request, ServerResponse&) {
    logLine("quick " + request.readBody(64));
  });
  router.route("/worker", [](ServerRequest& request, ServerResponse&) {
    logLine("worker " + request.readBody(64));
  });
  RunningServer running(std::move(router));
  RawConnection client(running.port());
  constexpr int kRounds = 50;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(client.send(post("/quick", std::to_string(i))));
    ASSERT_EQ(client.read().status(), 200);
    ASSERT_TRUE(client.send(post("/worker", std::to_string(i))));
    ASSERT_EQ(client.read().status(), 200);
  }
  const std::string written = captured.waitForLines(2 * kRounds);
  for (int i = 0; i < kRounds; ++i) {
    const auto quick = written.find(" quick " + std::to_string(i) + "\n");
    const auto worker = written.find(" worker " + std::to_string(i) + "\n");
    ASSERT_NE(quick, std::string::npos) << i;
    EXPECT_LT(quick, worker) << i;
  }
}

// Requests that arrive together are answered one after the other, however
// many there are, without the stack growing with their number.
TEST(HttpServerTest, ALongPipelinedStreamIsAnsweredInFull) {
  Router router;
  router.quickRoute("/quick",
                    [](ServerRequest&, ServerResponse& response) { response.body = "ok"; });
  RunningServer running(std::move(router));
  RawConnection raw(running.port());
  constexpr int kRequests = 50000;
  std::string stream;
  for (int i = 0; i < kRequests; ++i) stream += "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n";
  std::thread sender([&] { raw.send(stream); });
  int answered = 0;
  while (answered < kRequests && raw.read().status() == 200) ++answered;
  raw.finishSending();  // a sender still blocked, should the server stall, fails at once
  sender.join();
  EXPECT_EQ(answered, kRequests);
}

TEST(HttpServerTest, AcceptingWaitsAtTheConnectionCap) {
  HttpServerOptions options;
  options.maxConnections = 2;
  Gate gate;
  RunningServer running(heldUntil(gate), options);
  RawConnection first(running.port());
  ASSERT_TRUE(first.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.waitEntered(3s));
  RawConnection second(running.port());
  ASSERT_TRUE(second.send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawConnection third(running.port());
  ASSERT_TRUE(third.send("GET /third HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(third.read(300ms).complete);

  gate.open();
  EXPECT_EQ(first.read().body, "done /first");
  EXPECT_EQ(second.read().body, "done /second");
  // Both wait idle for their next request now: one of them makes room.
  auto answer = third.read();
  EXPECT_EQ(answer.body, "done /third");
  const bool firstClosed = first.closedByPeer(1s);
  EXPECT_NE(firstClosed, second.closedByPeer(1s));
}

// The connection idle the longest is chosen to make room, but whether it
// closes is settled on its own loop: a request that reaches it first is
// answered, and another idle connection goes instead.
TEST(HttpServerTest, ARequestThatComesBeforeItsEvictionIsCarriedOutIsAnswered) {
  HttpServerOptions options;
  options.maxConnections = 3;
  options.ioThreads = 1;
  Gate gate;
  Router router;
  router.quickRoute("/a", [](ServerRequest&, ServerResponse& response) { response.body = "a"; });
  // Holds the one I/O loop, as a slow turn of it would.
  router.quickRoute("/hold", [&gate](ServerRequest&, ServerResponse&) {
    gate.markEntered();
    gate.waitOpen(5s);
  });
  RunningServer running(std::move(router), options);
  const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";

  RawConnection oldest(running.port());
  ASSERT_TRUE(oldest.send(request));
  ASSERT_EQ(oldest.read().body, "a");
  RawConnection younger(running.port());
  ASSERT_TRUE(younger.send(request));
  ASSERT_EQ(younger.read().body, "a");
  RawConnection holding(running.port());
  ASSERT_TRUE(holding.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.waitEntered(3s));

  // At the cap: the oldest idle connection is chosen while the loop is held,
  // and its next request arrives before the loop can carry that out.
  RawConnection waiting(running.port());
  ASSERT_TRUE(waiting.send(request));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(oldest.send(request));
  gate.open();

  EXPECT_EQ(holding.read().status(), 200);
  EXPECT_EQ(oldest.read().body, "a");
  EXPECT_TRUE(younger.closedByPeer());
  EXPECT_EQ(waiting.read().body, "a");
  EXPECT_FALSE(oldest.closedByPeer(300ms));
}

// Choosing whom to evict while the connections' own threads rewrite their
// deadlines: clients busy on keep-alive connections, a crowd of idle ones at
// the cap, and newcomers that each make one of them close.
TEST(HttpServerTest, EvictionUnderKeepAliveTrafficKeepsServing) {
  HttpServerOptions options;
  options.maxConnections = 256;
  Router router;
  router.quickRoute("/quick",
                    [](ServerRequest&, ServerResponse& response) { response.body = "ok"; });
  RunningServer running(std::move(router), options);
  const std::string request = "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n";

  std::atomic<bool> done = false;
  std::vector<std::thread> busy;
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([&] {
      RawConnection client(running.port());
      for (int n = 0; n < 200000 && !done; ++n) {
        if (!client.send(request) || client.read(2s).status() != 200) break;
      }
    });
  }
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < options.maxConnections; ++i) {
    idle.push_back(std::make_unique<RawConnection>(running.port()));
  }
  const auto until = Clock::now() + 3s;
  for (int n = 0; n < 20000 && Clock::now() < until; ++n) {
    auto newcomer = std::make_unique<RawConnection>(running.port());
    if (newcomer->send(request)) newcomer->read(2s);
    idle[static_cast<std::size_t>(n) % idle.size()] = std::move(newcomer);
  }
  done = true;
  for (auto& thread : busy) thread.join();

  RawConnection last(running.port());
  ASSERT_TRUE(last.send(request));
  EXPECT_EQ(last.read().body, "ok");
}

TEST(HttpServerTest, AcceptingWaitsForTheDescriptorReserve) {
  rlimit limits{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
  const long before = openDescriptorCount();
  long serverOwn;
  {
    RunningServer probe([](ServerRequest&, ServerResponse&) {});
    std::this_thread::sleep_for(50ms);
    serverOwn = openDescriptorCount() - before;
  }
  std::vector<UniqueFd> spare;
  for (int i = 0; i < 8; ++i) spare.emplace_back(::dup(0));
  HttpServerOptions options;
  // Every free descriptor is reserved once the server is up.
  options.descriptorReserve =
      static_cast<int>(static_cast<long>(limits.rlim_cur) - openDescriptorCount() - serverOwn);
  RunningServer running([](ServerRequest&, ServerResponse& response) { response.body = "in"; },
                        options);
  RawConnection client(running.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(client.read(300ms).complete);
  spare.clear();
  EXPECT_EQ(client.read().body, "in");
}

}  // namespace
}  // namespace ostik
