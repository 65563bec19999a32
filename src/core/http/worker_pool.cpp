/*
 * Runs jobs on threads started on demand: trySubmit queues under mu_, run takes the oldest job and
 * works on it unlocked, and stop lets the queue drain before joining.
 */
#include "core/http/worker_pool.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/http/connection.h"
#include "core/log.h"

namespace ostik::http_detail {

std::deque<Job> WorkerPool::takeWaiting() {
  std::lock_guard lock(mu_);
  return std::exchange(queue_, {});
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

bool WorkerPool::trySubmit(Job job) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  const int queued = static_cast<int>(queue_.size());
  if (queued >= idle_ + backlog_ && static_cast<int>(threads_.size()) >= maxWorkers_) return false;
  queue_.push_back(std::move(job));
  // Jobs already queued have claimed the idle workers: with 1 idle and 1 queued, this job starts
  // another thread.
  if (queued >= idle_ && static_cast<int>(threads_.size()) < maxWorkers_) {
    try {
      threads_.emplace_back([this] { run(); });
      ++idle_;
    } catch (const std::system_error& e) {
      logLine(fmt::format("http: cannot start a worker: {}", e.what()));
      // With no worker at all the job would wait forever; otherwise a running one takes it later.
      if (threads_.empty()) {
        queue_.pop_back();
        return false;
      }
    }
  }
  lock.unlock();
  changed_.notify_one();
  return true;
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    lock.unlock();
    if (job.continuation) {
      job.connection->resumeOnWorker(job.continuation, job.keepAlive);
    } else {
      job.connection->handle();
    }
    // Releases the connection before mu_ is retaken, so a destructor this triggers runs unlocked.
    job = {};
    lock.lock();
    ++idle_;
  }
}

}  // namespace ostik::http_detail
