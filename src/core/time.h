// Points in time with the zone offset they were taken in, written and read
// as RFC 3339 texts with nanoseconds ("2026-12-15T03:21:19.5+01:00").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ostik {

class Timestamp {
 public:
  // The zero time, midnight UTC at the start of year 1.
  Timestamp() = default;

  // seconds since the Unix epoch, nanoseconds within the second (0..999999999)
  // and the zone's offset from UTC in seconds.
  Timestamp(int64_t unixSeconds, int32_t nanos, int32_t offsetSeconds)
      : seconds_(unixSeconds), nanos_(nanos), offset_(offsetSeconds) {}

  // Now, in the local zone.
  static Timestamp now();

  bool isZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  int64_t unixSeconds() const { return seconds_; }
  int32_t nanos() const { return nanos_; }
  int32_t offsetSeconds() const { return offset_; }

  // RFC 3339 with the fraction of a second to nanoseconds, trailing zeros
  // dropped (no fraction when zero), and the numeric offset, "Z" for UTC.
  std::string format() const;

  // Parses an RFC 3339 text (fraction optional, "Z" or "+hh:mm"/"-hh:mm").
  static Result<Timestamp> parse(std::string_view text);

  // Same instant (the zone plays no part).
  bool sameInstant(const Timestamp& other) const {
    return seconds_ == other.seconds_ && nanos_ == other.nanos_;
  }
  // Same instant and same zone offset.
  bool operator==(const Timestamp& other) const = default;

 private:
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t seconds_ = kZeroSeconds;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// A span of time as a person says it, in at most two units: "45 s",
// "12 min", "3 h 5 min", "2 d 4 h". Negative spans read as "0 s".
std::string durationInWords(std::chrono::seconds span);

// A span of time as flags take it: one or more numbers, each with its unit
// ("ms", "s", "m", "h"), as in "30s", "10m", "1h30m", "1.5h" or "250ms";
// "0" alone is zero. Rounded down to the millisecond. Errors: "invalid
// duration %q" (no number, no or an unknown unit, a negative sign, or more
// than 100 days: nothing the program waits for is that long).
Result<std::chrono::milliseconds> parseDuration(std::string_view text);

// The local wall-clock time of `t` in its own zone, "HH:MM:SS".
std::string clockTime(const Timestamp& t);

}  // namespace ostik
