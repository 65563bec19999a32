// Catching up with what was said while the dispatcher did not listen.
// Forgejo keeps every comment, so it is the log: at start and then every
// few minutes, the comments of each watched repository updated since the
// catch-up last read them are listed, and every /claude comment not handled
// yet is handled exactly as if the relay had delivered it (the author's
// access, routing, the queue, the comments), oldest first. A comment older
// than the look-back is not acted on: it is recorded as expired and its
// author told once to comment again. A relay delivery and the catch-up that
// find the same comment act once between them (handled_ids.h).
//
// How far each repository was read is kept in the state file with the
// handled ids: the newest updated time seen, held back to the first comment
// that is to be tried again (Forgejo could not tell the author's access, the
// slot was unreachable, the dispatcher was stopping). The first pass of a
// dispatcher that never read a repository looks back the whole look-back,
// unless it restored an older state file, whose last change marks where
// the relay's deliveries were still acted on.
//
// Thread: one background thread runs the passes; stop() (and the
// destructor) ends it, cutting nothing itself: the Forgejo client's own
// cancellation ends a call in progress.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/http_client.h"
#include "core/time.h"
#include "dispatcher/dispatcher.h"

namespace ostik::dispatcher {

// At most this many pages of comments are read per repository and pass.
inline constexpr int kCatchUpMaxPages = 200;

struct CatchUpOptions {
  std::chrono::seconds lookBack{std::chrono::hours(24)};  // --catch-up; 0 turns catching up off
  std::chrono::seconds every{std::chrono::minutes(3)};    // --catch-up-every
  std::vector<std::string> repos;                         // the watched repositories
  std::string forgejoUrl;
  std::string token;
  std::shared_ptr<const HttpClient> client;
  // Where a repository never read starts instead of the whole look-back
  // (an older state file's last change); nullopt: the whole look-back.
  std::optional<Timestamp> firstSince;
};

// "24h", "90m", "2h30m", "45s", "1d" or "0"; else
// `invalid --<flag> "<text>": want a span such as 24h, 90m or 0`.
Result<std::chrono::seconds> parseSpan(std::string_view flag, std::string_view text);

// The answer to a /claude comment found too late, for a look-back of `span`.
std::string expiredComment(std::chrono::seconds span);

class CatchUp {
 public:
  CatchUp(Dispatcher& dispatcher, CatchUpOptions options);
  ~CatchUp();
  CatchUp(const CatchUp&) = delete;
  CatchUp& operator=(const CatchUp&) = delete;

  // One pass over every repository, now, on the caller's thread.
  void runPass();
  // Runs a pass at once and then every `every` on a background thread.
  void start();
  // Ends the background thread after the pass in progress.
  void stop();

 private:
  void passOver(const std::string& repo);

  Dispatcher& d_;
  const CatchUpOptions options_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace ostik::dispatcher
