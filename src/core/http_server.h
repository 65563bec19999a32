// A small HTTP/1.1 server for ostik's long-running commands.
//
// Connections are read and written event-driven on a small fixed set of I/O
// threads, so an idle or slow connection costs no thread. A request's
// headers and then its body are read there, the body into memory up to its
// route's limit; only then does its handler run, on a bounded pool of
// workers, where it may block for seconds on peers. A client that sends
// slowly thus holds no worker. When every worker and the short backlog
// behind them are taken, the request is answered 503 at once. The answer a
// handler gives is written by the I/O threads again, as the client reads
// it. The listening socket is opened without SO_REUSEPORT: a busy port fails
// at once with the system's reason. Accepted sockets get TCP_NODELAY;
// keep-alive and pipelining are supported.
//
// A route may also have a quick handler, for answers that need no waiting:
// it runs on the I/O thread once the body is in (when the whole body is at
// most quickBodyLimit), and either answers there or leaves the request to
// the handler on a worker. A request answered that way costs no thread hop.
//
// A handler that would otherwise wait (on a peer, on a look-up another
// request started) may defer its answer instead: it takes a DeferredAnswer
// from the request, returns at once, and so frees its worker (or I/O
// thread). Whatever it waits for later completes the answer from any
// thread, or resumes it: hands a continuation back to a worker, whose
// response is then sent. A deferred request is still in progress: shutdown
// waits for it like any other (and cuts it at its deadline), and a
// connection's next request is read only after it was answered. An answer
// deferred and then dropped without completing is answered 503, so a
// forgotten answer never holds the connection.
//
// Handlers see the method, the path (query string removed), the headers, the
// peer's address, and take the body with readBody(limit). Each route has a
// body limit (HttpServerOptions::bodyLimit unless the route sets its own):
// a body longer than that is read up to the limit and one byte more, the
// handler sees it as truncated whatever limit it asks for, and the rest is
// discarded (up to 4 MiB; past that the connection is closed after the
// answer) before the next request on the connection is read. A client that
// sent "Expect: 100-continue" is sent "100 Continue" before its body is
// read.
//
// Every buffer has a maximum: the request line and headers together (431
// past it), each chunk-size line with its extensions and the trailers (the
// body read fails past it), the body (the route's limit). A request's
// headers must be complete within a deadline from its first byte; a body
// must keep arriving (at least once per ioTimeout) and be complete within a
// deadline from the end of its headers, or the connection is closed without
// an answer; a connection idle between requests is closed after 2 minutes.
//
// Memory is bounded by a budget, not by connections times limits: the
// buffers of requests still arriving (headers, bodies) and of answers not
// yet sent count against memoryBudget, past each connection's first 16 KiB,
// so small requests never count. When the budget is exceeded, the
// connection holding the most is closed at once, then the next, until the
// rest fits: a flood costs its senders their connections, and the memory
// goes back as they close. A buffer a request grew does not outlive it.
//
// Descriptors are kept for the rest of the process: at listen() the soft
// open-file limit is raised to the hard one, and accepting pauses while open
// connections reach their cap or free descriptors fall below a reserve. At
// either bound the connection idle the longest is closed to make room.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http_client.h"

namespace ostik {

class ServerResponse;

// An answer given after its handler returned; see above. Safe to use from
// any thread; only the first complete() or resume() counts, later calls do
// nothing. The request it came from must not be used once its handler has
// returned: a deferring handler copies what it needs of it first.
class DeferredAnswer {
 public:
  virtual ~DeferredAnswer() = default;
  // Sends `response` on the request's connection.
  virtual void complete(ServerResponse response) = 0;
  // Runs `work` on one of the server's workers with an empty response, and
  // sends what it wrote there (500 if it throws). When every worker and the
  // backlog are taken, or the server is shutting down and the work has not
  // started, the request is answered 503 instead and `work` never runs.
  virtual void resume(std::function<void(ServerResponse&)> work) = 0;
};

class ServerRequest {
 public:
  virtual ~ServerRequest() = default;

  virtual const std::string& method() const = 0;
  virtual const std::string& target() const = 0;                // as sent, query included
  virtual const std::string& path() const = 0;                  // target without the query string
  virtual std::string header(std::string_view name) const = 0;  // case-insensitive, "" if absent
  virtual HttpHeaders headers() const = 0;                      // all of them, in order
  virtual const std::string& remoteAddress() const = 0;         // e.g. "127.0.0.1"
  virtual bool remoteIsLoopback() const = 0;
  // The connection's socket, for questions the headers cannot answer (who
  // owns the other end); -1 when there is none.
  virtual int socketDescriptor() const { return -1; }

  // The body, at most `limit` bytes of it; a second call goes on where the
  // first stopped. A read error ended the body early: what was read is
  // returned. `truncated`, when given, is set to true if more bytes than
  // `limit` were offered, or more than the route's body limit.
  virtual std::string readBody(std::size_t limit, bool* truncated = nullptr) = 0;

  // Whether a readBody call ended early on a read error (the client went
  // away mid-body, a malformed chunked body) before reaching its limit.
  virtual bool bodyReadFailed() const { return false; }

  // Takes the answer out of the handler's hands: whatever the handler writes
  // to its response is then ignored, and the request is answered through
  // the returned object. A second call returns the same object. Null when
  // this request cannot be answered later (a request made in memory): the
  // handler then answers as usual.
  virtual std::shared_ptr<DeferredAnswer> defer() { return nullptr; }
};

class ServerResponse {
 public:
  int status = 200;
  HttpHeaders headers;
  std::string body;

  void setHeader(std::string name, std::string value);
};

// The plain-text error answer: status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and message + "\n".
void writeError(ServerResponse& response, int status, std::string_view message);
// The JSON answer: 200, "application/json", and `json` + "\n".
void writeJson(ServerResponse& response, std::string json);

using Handler = std::function<void(ServerRequest&, ServerResponse&)>;

// Runs on an I/O thread and must not block: no peer call, no disk, no lock
// that is held across either. It answers (or defers the answer) and returns
// true, or returns false
// with the response untouched, and the request's Handler runs on a worker
// as usual, reading the body again from its start.
using QuickHandler = std::function<bool(ServerRequest&, ServerResponse&)>;

// What a route may set beside its handlers.
struct RouteOptions {
  // The most of a body read into memory for the route's handler; unset, the
  // server's HttpServerOptions::bodyLimit.
  std::optional<std::size_t> bodyLimit;
};

// Exact-path routing: the query string plays no part, and any path without a
// route is answered 404 "404 page not found".
class Router {
 public:
  Router& route(std::string path, Handler handler, RouteOptions options = {});
  // A route whose requests `quick` answers when it can; `handler` takes the rest.
  Router& route(std::string path, Handler handler, QuickHandler quick, RouteOptions options = {});
  // A route whose handler never waits: all of it is answered on the I/O thread.
  Router& quickRoute(std::string path, Handler handler, RouteOptions options = {});

  void operator()(ServerRequest& request, ServerResponse& response) const;
  // The quick half: a path without a route is answered 404 here as well.
  bool answerQuickly(ServerRequest& request, ServerResponse& response) const;
  // The body limit of the route at `path`; `fallback` when it sets none or
  // there is no such route.
  std::size_t bodyLimit(std::string_view path, std::size_t fallback) const;

 private:
  struct Route {
    Handler handler;
    QuickHandler quick;
    RouteOptions options;
  };
  std::map<std::string, Route, std::less<>> routes_;
};

struct HttpServerOptions {
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};  // from a request's first byte
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(2)};     // between requests
  std::chrono::milliseconds ioTimeout{
      std::chrono::minutes(1)};  // without progress on a body or answer
  std::chrono::milliseconds bodyTimeout{
      std::chrono::minutes(1)};           // a whole body, from the end of its headers
  std::size_t headerLimit = 1 << 20;      // request line and headers together
  std::size_t framingLimit = 64 << 10;    // a chunk-size line with its extensions; the trailers
  std::size_t bodyLimit = 64 << 10;       // a body in memory, unless its route sets another
  std::size_t quickBodyLimit = 64 << 10;  // larger bodies always go to a worker
  std::size_t memoryBudget = 64 << 20;    // held by requests arriving and answers unsent
  int ioThreads = 2;
  int workers = 32;  // handlers running at once
  int backlog = 64;  // requests waiting for a worker before 503
  int maxConnections = 4096;
  int descriptorReserve = 256;  // free descriptors kept for the rest of the process
};

class HttpServer {
 public:
  // address: e.g. "0.0.0.0" or "127.0.0.1"; port 0 picks a free port.
  HttpServer(std::string address, int port, Handler handler, HttpServerOptions options = {});
  // Serves the router's routes, quick handlers included.
  HttpServer(std::string address, int port, Router router, HttpServerOptions options = {});
  // Closes if still running, then waits for handlers still running: they may
  // use whatever the handler refers to.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket. Fails with the system's reason, e.g.
  // "listen tcp 0.0.0.0:18081: bind: address already in use".
  Status listen();

  // The bound port (after listen()).
  int port() const;

  // Serves until close() or shutdown(); calls listen() first if needed.
  // Returns success when serving ended because close() or shutdown() was
  // called, otherwise the error that ended it.
  Status serve();

  // Closes the listener and every open connection at once; requests in
  // progress are not waited for. Safe from any thread, more than once.
  void close();

  // Stops accepting at once, closes idle connections, answers 503 to the
  // requests still waiting for a worker (their handlers never run), waits for
  // requests in progress (those whose body is still arriving among them) to
  // finish for at most `deadline`, then closes what is left. Returns true when everything finished
  // in time. Safe from any thread.
  bool shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostik
