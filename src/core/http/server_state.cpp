#include "core/http/server_state.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>

#include "core/http/connection.h"
#include "core/http/descriptors.h"
#include "core/log.h"

#include <fmt/format.h>

namespace ostik::http_detail {

// Freed memory worth handing back: what a few hundred connections' buffers
// or a handful of large answers hold.
constexpr std::size_t kWorthReturning = 16 << 20;
// How often the allocator is asked what it holds free (it walks its lists).
constexpr auto kFreeAskPeriod = 1s;
// The malloc arenas a serving process's threads share.
constexpr int kMallocArenas = 4;
// Blocks from this size up are mapped on their own.
constexpr int kOwnMapping = 128 * 1024;

// A sanitizer brings an allocator of its own. The C library's heaps then
// hold nothing, and asking them what they hold reads an arena that was
// never set up.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLibcAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kLibcAllocator = false;
#else
constexpr bool kLibcAllocator = true;
#endif
#else
constexpr bool kLibcAllocator = true;
#endif

void Shared::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd.get(), &one, sizeof one);
}

void Shared::startIo() {
  if (!ioThreads.empty()) return;
  sweep();
  for (auto& loop : loops) {
    keepLooping.push_back(net::make_work_guard(*loop));
    ioThreads.emplace_back([&loop = *loop] {
      // The lines logged while answering are written once per turn of
      // the loop, not once per request.
      holdLogLines([&loop] { net::post(loop, [] { writeHeldLogLines(); }); });
      loop.run();
      writeHeldLogLines();
    });
  }
}

std::chrono::milliseconds Shared::sweepPeriod() const {
  auto shortest = std::min({options.headerTimeout, options.idleTimeout, kLinger});
  return std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
}

void Shared::sweep() {
  {
    std::lock_guard lock(mu);
    const long long now = ticks(Clock::now());
    for (Connection* connection : connections) {
      const Connection::Phase phase = connection->phase();
      if (phase.state != Connection::State::kHandling && phase.deadline < now) {
        connection->cut();
      }
    }
  }
  returnFreedMemory();
  sweeper.expires_after(sweepPeriod());
  sweeper.async_wait([this](beast::error_code ec) {
    if (!ec) sweep();
  });
}

void Shared::returnFreedMemory() {
  if constexpr (!kLibcAllocator) return;
  const auto now = Clock::now();
  if (now - freeAsked < kFreeAskPeriod) return;
  freeAsked = now;
  // Without this, memory freed inside the allocator's heaps stays with the
  // process: only a free block at a heap's very top goes back by itself,
  // so a few live strings above a crowd's buffers pin all of them.
  const std::size_t free = ::mallinfo2().fordblks;
  leastFree = std::min(leastFree, free);
  if (free - leastFree < kWorthReturning) return;
  ::malloc_trim(0);
  // What was handed back still counts as free: from here on, only what is
  // freed after it counts.
  leastFree = free;
}

void shareMallocArenas() {
  // With an arena per thread, each worker keeps what a crowd once made it
  // allocate: memory freed inside an arena goes back to the system only
  // from its top, so a few live strings pin the rest. A handful of shared
  // arenas keeps a crowd's memory where the trim after it can return it.
  //
  // Large blocks (a header or an answer grown past kOwnMapping) get pages of
  // their own, which go back to the system the moment they are freed. By
  // default the allocator raises that threshold after each such block is
  // freed, up to 32 MiB, and a crowd's buffers then land in the heaps, where
  // only a trim finds them, and not even that when they make up the top of
  // a thread's heap. Fixing the threshold keeps them out.
  if constexpr (!kLibcAllocator) return;
  static const bool once =
      ::mallopt(M_ARENA_MAX, kMallocArenas) != 0 && ::mallopt(M_MMAP_THRESHOLD, kOwnMapping) != 0;
  (void)once;
}

bool Shared::roomForConnection() {
  std::lock_guard lock(mu);
  const long limit = openFileLimit();
  const long reserve = options.descriptorReserve;
  bool full = static_cast<long>(connections.size()) >= options.maxConnections;
  // Counting descriptors costs a directory listing: only near the limit.
  if (!full && (static_cast<long>(connections.size()) + 4 * reserve >= limit ||
                highestFd + reserve >= limit)) {
    long open = openDescriptors();
    full = open < 0 || open + reserve >= limit;
  }
  acceptPaused = full;
  return !full;
}

void Shared::keepToBudget() {
  const auto budget = static_cast<long long>(options.memoryBudget);
  std::lock_guard lock(mu);
  int closed = 0;
  long long freed = 0;
  while (held.load() > budget) {
    Connection* largest = nullptr;
    std::size_t most = 0;
    for (Connection* connection : connections) {
      if (std::size_t charged = connection->charged(); charged > most) {
        most = charged;
        largest = connection;
      }
    }
    if (largest == nullptr) break;
    freed += static_cast<long long>(largest->dropCharge());
    largest->cut();
    ++closed;
  }
  const auto now = Clock::now();
  if (closed > 0 && now - budgetNoted >= 10s) {
    budgetNoted = now;
    logLine(
        fmt::format("http: memory budget of {} MiB reached: closed {} connection(s) holding {} KiB",
                    options.memoryBudget >> 20, closed, freed >> 10));
  }
}

void Shared::add(Connection* connection) {
  std::lock_guard lock(mu);
  connection->entry = connections.insert(connections.end(), connection);
}

void Shared::remove(Connection* connection) {
  std::lock_guard lock(mu);
  connections.erase(connection->entry);
  if (connection->evicted) --evicting;
  if (acceptPaused) wake();
  changed.notify_all();
}

}  // namespace ostik::http_detail
