#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/http_server.h"

namespace ostik::http_detail {

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// What a worker does: run the connection's handler, or, for a deferred
// answer resumed, the continuation it was given.
struct Job {
  ConnectionPtr connection;
  std::function<void(ServerResponse&)> continuation;  // empty: the handler
  bool keepAlive = false;                             // a continuation's
};

// A fixed number of workers, started as they are first needed, and a short
// queue in front of them.
class WorkerPool {
 public:
  WorkerPool(int workers, int backlog) : maxWorkers_(workers), backlog_(backlog) {}
  ~WorkerPool() { stop(); }

  // Queues the job, or refuses when every worker is busy and the backlog is
  // full.
  bool trySubmit(Job job);

  // Takes the jobs still waiting for a worker off the queue.
  std::deque<Job> takeWaiting();

  // Ends the workers once the queue is empty and waits for them.
  void stop();

 private:
  void run();

  const int maxWorkers_;
  const int backlog_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  int idle_ = 0;  // workers waiting for a request
  bool stopping_ = false;
};

}  // namespace ostik::http_detail
