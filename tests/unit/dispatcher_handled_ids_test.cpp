/*
 * Checks how repeated deliveries of one comment are recognised, and how threads that receive the
 * same comment at once settle who acts on it. The first three tests fill a HandledIds with keys at
 * chosen times, then ask it about later deliveries, directly or after a round trip through the
 * state file's JSON. The last one races threads on a RequestClaims, which is given a predicate
 * telling whether a key was already handled; here that predicate reads a HandledIds under a mutex.
 * Handling times are passed in, not read from a clock, so the age limits are tested to the second.
 */
#include "dispatcher/handled_ids.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "dispatcher/dispatcher.h"

namespace ostik::dispatcher {
namespace {

using namespace std::chrono_literals;

Timestamp at(int64_t seconds) { return Timestamp(1'800'000'000 + seconds, 0, 0); }

// Repository and issue are fixed here, so cases that vary them call RequestKey::of themselves. Id
// 0 is a delivery that brought no id.
RequestKey comment(int64_t id, std::string_view text = "/claude fix it",
                   std::string_view user = "mira") {
  return RequestKey::of(id, "quillfen/ostik", 42, user, text);
}

TEST(HandledIds, WhichDeliveriesAreTheSameRequest) {
  struct Case {
    const char* name;
    RequestKey handled;
    int64_t handledAt;
    RequestKey delivered;
    int64_t deliveredAt;
    bool same;
  };
  // Text matches for less than ten minutes: 599 s after handling still counts, 600 s does not. An
  // id still matches after 29 days, and two different nonzero ids are two requests even when their
  // text is equal.
  const std::vector<Case> cases = {
      {"same id, a month later", comment(7), 0, comment(7), 29 * 86400, true},
      {"same id, text edited since", comment(7), 0, comment(7, "/claude other"), 60, true},
      {"other id, same text", comment(7), 0, comment(8), 1, false},
      {"no id, same text within minutes", comment(0), 0, comment(0), 599, true},
      {"no id, same text later", comment(0), 0, comment(0), 600, false},
      {"no id, other text", comment(0), 0, comment(0, "/claude other"), 1, false},
      {"no id, other user", comment(0), 0, comment(0, "/claude fix it", "ana"), 1, false},
      {"no id, user in other letter case", comment(0), 0, comment(0, "/claude fix it", "MIRA"), 1,
       true},
      {"no id, repository in other letter case", comment(0), 0,
       RequestKey::of(0, "Quillfen/Ostik", 42, "mira", "/claude fix it"), 1, true},
      {"no id, other issue", comment(0), 0,
       RequestKey::of(0, "quillfen/ostik", 43, "mira", "/claude fix it"), 1, false},
      // A comment the relay brought without id and the catch-up found by id.
      {"handled without id, found by id", comment(0), 0, comment(7), 60, true},
      {"handled by id, delivered without id", comment(7), 0, comment(0), 60, true},
      {"handled by id, delivered without id much later", comment(7), 0, comment(0), 601, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandledIds handled;
    handled.add(c.handled, at(c.handledAt));
    EXPECT_EQ(handled.contains(c.delivered, at(c.deliveredAt)), c.same);
  }
}

// Ids are kept 30 days and 10,000 at most, the newest; each bound holds
// whichever is smaller.
TEST(HandledIds, KeepsTheNewestTenThousandWithinThirtyDays) {
  HandledIds handled;
  handled.add(comment(1), at(0));
  handled.add(comment(2), at(86400));
  handled.add(comment(3), at(30 * 86400));  // the first is now 30 days old
  // At exactly 30 days an entry is out, while the second, at 29 days, stays. The third has the
  // same text and was just added, but its different id keeps it from vouching for the first.
  EXPECT_FALSE(handled.contains(comment(1), at(30 * 86400)));
  EXPECT_TRUE(handled.contains(comment(2), at(30 * 86400)));

  HandledIds many;
  // Five more than the limit go in, one second apart, so ids 1 to 5 must drop out and 6 is the
  // oldest left. At 20,000 s the age limit is far off, so only the count can have removed them.
  for (int64_t id = 1; id <= static_cast<int64_t>(kHandledLimit) + 5; ++id) {
    many.add(RequestKey{id, ""}, at(id));
  }
  EXPECT_EQ(many.size(), kHandledLimit);
  for (int64_t id = 1; id <= 5; ++id) EXPECT_FALSE(many.contains(RequestKey{id, ""}, at(20000)));
  EXPECT_TRUE(many.contains(RequestKey{6, ""}, at(20000)));
  EXPECT_TRUE(many.contains(RequestKey{static_cast<int64_t>(kHandledLimit) + 5, ""}, at(20000)));
}

// Through the state file and back; a file written before these were kept
// loads with none.
TEST(HandledIds, TravelInTheStateFile) {
  HandledIds handled;
  handled.add(comment(7), at(0));
  handled.add(comment(0, "/claude no id"), at(10));
  handled.setCaughtUpTo("Quillfen/Ostik", at(5));

  DispatcherState state;
  state.handled = handled.comments();
  state.recentDeliveries = handled.recent();
  state.caughtUp = handled.caughtUp();
  Result<DispatcherState> decoded = json::decode<DispatcherState>(encodeState(state));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  // Restored at 20 s, when the delivery without id is 10 s old and still inside its text window.
  const HandledIds restored(decoded->handled, decoded->recentDeliveries, decoded->caughtUp, at(20));
  EXPECT_TRUE(restored.contains(comment(7), at(20)));
  EXPECT_TRUE(restored.contains(comment(0, "/claude no id"), at(20)));
  EXPECT_FALSE(restored.contains(comment(8), at(20)));
  // Stored as "Quillfen/Ostik" and asked for in lower case: letter case must not matter here
  // either.
  ASSERT_TRUE(restored.caughtUpTo("quillfen/ostik").has_value());
  EXPECT_TRUE(restored.caughtUpTo("quillfen/ostik")->sameInstant(at(5)));

  Result<DispatcherState> older = json::decode<DispatcherState>(
      R"({"slots":{"ostik-slot-1":{"status":"free","assigned_at":"0001-01-01T00:00:00Z"}},)"
      R"("queue":null})");
  ASSERT_TRUE(older.ok());
  EXPECT_TRUE(older->handled.empty());
  EXPECT_TRUE(older->caughtUp.empty());
  // And a state with none writes none of the new keys.
  EXPECT_EQ(encodeState(*older).find("handled"), std::string::npos);
}

// Concurrent claims of one request: exactly one acts. One who waits learns
// whether the other handled it, or acts itself when the other gave up.
TEST(RequestClaims, OneOfManyConcurrentClaimsActsAndTheOthersLearnTheOutcome) {
  using Outcome = RequestClaims::Outcome;
  RequestClaims claims;
  HandledIds handled;
  std::mutex handledMu;
  // The claiming threads may call this at the same time, and the holder below writes to the same
  // record, so both sides take the mutex.
  auto isHandled = [&](const RequestKey& key) {
    std::lock_guard lock(handledMu);
    return handled.contains(key, at(0));
  };
  std::atomic<int> won{0}, busy{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Half know the id, half only the text: all name one comment.
      const Outcome outcome = claims.claim(comment(i % 2 == 0 ? 7 : 0), isHandled, 0ms);
      (outcome == Outcome::kClaimed ? won : busy)++;
    });
  }
  for (std::thread& t : threads) t.join();
  // Nobody releases before the join and the wait is 0 ms, so the seven losers return at once and
  // cannot win later.
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(busy.load(), 7);
  // Which form of the key won is not known, so both are released.
  claims.release(comment(7));
  claims.release(comment(0));

  struct Case {
    const char* name;
    bool marked;  // the holder handled it before releasing
    Outcome waiter;
  };
  for (const Case& c :
       {Case{"handled", true, Outcome::kHandled}, Case{"given up", false, Outcome::kClaimed}}) {
    SCOPED_TRACE(c.name);
    // A different id per case, or the first case's handled entry would answer for the second.
    const RequestKey key = comment(c.marked ? 20 : 21);
    ASSERT_EQ(claims.claim(key, isHandled, 0ms), Outcome::kClaimed);
    std::thread holder([&] {
      std::this_thread::sleep_for(100ms);
      // Marking comes before releasing; the other way round, the waiter could wake, find nothing
      // handled and act a second time.
      if (c.marked) {
        std::lock_guard lock(handledMu);
        handled.add(key, at(0));
      }
      claims.release(key);
    });
    EXPECT_EQ(claims.claim(key, isHandled, 10s), c.waiter);
    holder.join();
    claims.release(key);
  }
  // Same text as the handled comment 20, but another id, so it is still free to claim.
  EXPECT_EQ(claims.claim(comment(8), isHandled, 0ms), Outcome::kClaimed);
}

}  // namespace
}  // namespace ostik::dispatcher
