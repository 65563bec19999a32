#pragma once

#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/http/common.h"
#include "core/http/worker_pool.h"
#include "core/http_server.h"
#include "core/unique_fd.h"

namespace ostik::http_detail {

// State shared by the accepting thread, the I/O threads, the workers and the
// HttpServer's own calls.
// Makes the process's threads share a few malloc arenas and gives large
// blocks pages of their own; once per process, before the first server's
// workers start.
void shareMallocArenas();

// The body limit of the route a request's path names.
using BodyLimit = std::function<std::size_t(std::string_view path)>;

struct Shared {
  Shared(Handler handler, QuickHandler quick, BodyLimit bodyLimit, HttpServerOptions options)
      : handler(std::move(handler)),
        quick(std::move(quick)),
        bodyLimit(std::move(bodyLimit)),
        options(options),
        loops(makeLoops(options.ioThreads)),
        pool(options.workers, options.backlog),
        sweeper(*loops.front()) {}

  // One event loop per I/O thread, each with its own epoll set: a connection
  // stays on the loop it was given, and the threads share no queue.
  static std::vector<std::unique_ptr<net::io_context>> makeLoops(int count) {
    std::vector<std::unique_ptr<net::io_context>> loops;
    for (int i = 0; i < std::max(1, count); ++i) {
      loops.push_back(std::make_unique<net::io_context>(1));
    }
    return loops;
  }

  Handler handler;
  QuickHandler quick;
  BodyLimit bodyLimit;
  const HttpServerOptions options;
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keepLooping;
  unsigned nextLoop = 0;  // the accepting thread's
  WorkerPool pool;
  net::steady_timer sweeper;
  std::vector<std::thread> ioThreads;

  std::mutex mu;
  std::condition_variable changed;
  std::atomic<bool> stopping{false};  // close() or shutdown() was called
  std::atomic<bool> closing{false};   // close(): requests not yet begun are dropped
  bool serving = false;
  UniqueFd listenFd;
  UniqueFd wakeFd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::list<Connection*> connections;
  int evicting = 0;  // evicted connections not yet closed
  bool acceptPaused = false;
  int highestFd = 0;
  // What the connections hold of the memory budget, in bytes.
  std::atomic<long long> held{0};
  Clock::time_point budgetNoted;  // when the budget was last reported reached
  // The sweep's handing back of freed memory: when it last asked the
  // allocator, and the least the allocator held free since it last trimmed.
  Clock::time_point freeAsked;
  std::size_t leastFree = std::numeric_limits<std::size_t>::max();

  // Wakes the accepting thread out of its wait.
  void wake();

  // Starts the I/O threads and the sweep, once.
  void startIo();

  // Closes the connections whose wait outlasted its time, on a tick fine
  // enough for the shortest of them.
  std::chrono::milliseconds sweepPeriod() const;
  void sweep();

  // Hands the memory the allocator keeps free back to the system once a
  // lot more is free than at the lowest since it last did: when a crowd's
  // buffers and answers have gone. Asks at most once a second.
  void returnFreedMemory();

  // Whether another connection may be accepted now.
  bool roomForConnection();

  // Whether a connection idle between requests could be closed to make room
  // for one that waits to be accepted (one at a time).
  bool canEvict();

  // Chooses the connection idle the longest to be closed; false if there is
  // none. One whose next request has begun to arrive is not idle, though it
  // has not been read yet. Whether it closes is settled on its own loop,
  // where its idle read runs: a request read there first spares it.
  bool evictIdle();

  // An evicted connection stays after all; accepting chooses again.
  void spareLocked(Connection* connection);
  void spare(Connection* connection);

  // Closes the connections that hold the most until what is held fits the
  // budget again.
  void keepToBudget();

  void add(Connection* connection);

  void remove(Connection* connection);
};

}  // namespace ostik::http_detail
