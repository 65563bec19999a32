// The figures /metrics gives that an alert reads, from a state built by hand.
#include "dispatcher/service_metrics.h"

#include <gtest/gtest.h>

#include <vector>

#include "dispatcher/dispatcher.h"
#include "support/prometheus_text.h"

namespace ostik::dispatcher {
namespace {

TEST(ServiceMetrics, OldestQueuedRequestsWait) {
  const Timestamp now(1'800'000'000, 500'000'000, 0);
  // By default the entry keeps the half second of now, so the wait comes out in whole seconds. The
  // third argument is 3600 against 0 in now, and the expected waits do not change with it.
  auto queuedAgo = [&](int64_t seconds, int32_t nanos = 500'000'000) {
    return QueueEntry{.queuedAt = Timestamp(now.unixSeconds() - seconds, nanos, 3600)};
  };
  struct Case {
    const char* name;
    std::vector<QueueEntry> queue;
    double want;
  };
  // For the fractional case, now ends in .5 and the entry, 3 seconds earlier, in .0, so the wait
  // is 3.5. An entry 30 seconds ahead of now must give 0, not -30.
  const Case cases[] = {
      {"no queue", {}, 0},
      {"the oldest of several, in any order", {queuedAgo(60), queuedAgo(7200), queuedAgo(5)}, 7200},
      {"an entry being offered still waits", {QueueEntry{.offered = true, .queuedAt = now}}, 0},
      {"fractions of a second", {queuedAgo(3, 0)}, 3.5},
      {"an entry without a time is left out", {QueueEntry{}, queuedAgo(10)}, 10},
      {"a clock that went back counts no wait", {queuedAgo(-30)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatcherSnapshot snapshot;
    snapshot.queue = c.queue;
    const testing::Exposition m =
        testing::parsePrometheusText(ServiceMetrics().render(snapshot, now));
    ASSERT_TRUE(m.problems.empty()) << ::testing::PrintToString(m.problems);
    const double* oldest = m.value("ostik_queue_oldest_seconds");
    // An empty queue must still export a sample of 0. A missing one ends the whole test here,
    // before the dereference below.
    ASSERT_NE(oldest, nullptr);
    EXPECT_DOUBLE_EQ(*oldest, c.want);
    EXPECT_EQ(m.family("ostik_queue_oldest_seconds")->type, "gauge");
  }
}

}  // namespace
}  // namespace ostik::dispatcher
