/*
 * Converts between Unix seconds and calendar dates to write and read RFC 3339 texts, and turns
 * spans of time into words and back from flag values. A Timestamp holds UTC seconds plus a zone
 * offset: format() and clockTime() add the offset before splitting the sum into days and seconds
 * of the day, and parse() subtracts it again. The calendar arithmetic is done here without the C
 * library, which only supplies the local offset in now(). Divisions of values that may be negative
 * go through floorDiv, so times before 1970 fall on the right day.
 */
#include "core/time.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "core/text.h"

namespace ostik {
namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end; January and February
  // belong to the year before. 1970-01-01 thus becomes year 1969, era 4, year 369 of the era and
  // day 306 of the year.
  y -= m <= 2;
  // Eras are 400 years, or 146097 days, long. Taking 399 off a negative year rounds the division
  // down, so `yoe` stays within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * month + 2) / 5 gives the days before a month counted from March: 0 for March, 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01; for the latter the first two terms
  // add up to exactly that and the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of daysFromCivil, through the same March-based eras. Day 0 becomes 719468: era 4,
// day 135080 of the era, year 369, day 306, which is January 1.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days already passed, so that dividing by 365 gives the year: for day
  // 135080, (135080 - 92 + 3 - 0) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Division rounded down instead of towards zero: one second before the epoch is day -1, not day 0,
// which leaves 86399 as its second of the day. `b` must not be 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Timestamp Timestamp::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Rounding down keeps `nanos` within 0..999999999 even for a clock set before 1970.
  const int64_t secs = floorDiv(ns, 1000000000);
  const auto nanos = static_cast<int32_t>(ns - secs * 1000000000);
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm local{};
  localtime_r(&t, &local);
  // The offset is the one in force at this very instant, daylight saving time included.
  return Timestamp(secs, nanos, static_cast<int32_t>(local.tm_gmtoff));
}

std::string Timestamp::format() const {
  const int64_t local = seconds_ + offset_;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secOfDay = local - days * 86400;
  const Civil c = civilFromDays(days);

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60);
  if (nanos_ != 0) {
    // Padding to nine digits comes before the zeros are dropped, since leading zeros carry the
    // value: 5000000 ns is "005000000" and ends up as ".005".
    std::string frac = fmt::format("{:09}", nanos_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // The sign is written apart because both quotients would otherwise carry it: -5400 is to read
    // "-01:30".
    const int32_t abs = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  }
  return out;
}

Result<Timestamp> Timestamp::parse(std::string_view text) {
  const Error bad(fmt::format("parsing time {} as RFC 3339: invalid format", text::quote(text)));
  std::size_t pos = 0;
  // Reads exactly `n` digits and moves `pos` only when all of them are there.
  auto digits = [&](std::size_t n, int64_t& value) {
    if (pos + n > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char ch = text[pos + i];
      if (ch < '0' || ch > '9') return false;
      value = value * 10 + (ch - '0');
    }
    pos += n;
    return true;
  };
  auto expect = [&](char want) {
    if (pos >= text.size() || (text[pos] != want && !(want == 'T' && text[pos] == 't')))
      return false;
    ++pos;
    return true;
  };

  int64_t year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day) ||
      !expect('T') || !digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') ||
      !digits(2, second)) {
    return bad;
  }
  // Only a coarse check of the day; the length of the month is tested below. A second of 60 is
  // refused, so leap seconds do not parse.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return bad;
  }
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are read but dropped, not rounded.
      if (n < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad;
    // Scales a short fraction up to nanoseconds: ".5" is 5 with n = 1, and eight rounds make it
    // 500000000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    int64_t oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return bad;
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return bad;
  }
  if (pos != text.size()) return bad;

  const int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const Civil check = civilFromDays(days);
  // A day past the end of its month rolls over into the next one, so comparing the day is enough:
  // 2026-02-30 comes back as March 2.
  if (check.day != day) return bad;  // e.g. February 30
  const int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  return Timestamp(local - offset, static_cast<int32_t>(nanos), static_cast<int32_t>(offset));
}

std::string durationInWords(std::chrono::seconds span) {
  const int64_t total = std::max<int64_t>(span.count(), 0);
  const int64_t days = total / 86400;
  const int64_t hours = total % 86400 / 3600;
  const int64_t minutes = total % 3600 / 60;
  // Smaller units are dropped, not rounded: 2 d 3 h 5 min reads "2 d 3 h", and 90 seconds read "1
  // min".
  if (days > 0)
    return hours > 0 ? fmt::format("{} d {} h", days, hours) : fmt::format("{} d", days);
  if (hours > 0) {
    return minutes > 0 ? fmt::format("{} h {} min", hours, minutes) : fmt::format("{} h", hours);
  }
  if (minutes > 0) return fmt::format("{} min", minutes);
  return fmt::format("{} s", total);
}

Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  const auto invalid = [&] { return Error(fmt::format("invalid duration {}", text::quote(text))); };
  if (text == "0") return std::chrono::milliseconds(0);
  if (text.empty()) return invalid();
  constexpr double kMostMillis = 100.0 * 86400 * 1000;
  struct Unit {
    std::string_view name;
    double millis;
  };
  // "ms" before "m", so that the longer name is tried first.
  constexpr Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}};
  double total = 0;
  std::string_view rest = text;
  // Each round takes one number and its unit and adds them up: "1h30m" gives 3600000 + 1800000 ms.
  // Units may come in any order and repeat.
  while (!rest.empty()) {
    std::size_t digits = 0;
    double whole = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      whole = whole * 10 + (rest[digits] - '0');
      ++digits;
    }
    std::size_t end = digits;
    double fraction = 0;
    if (end < rest.size() && rest[end] == '.') {
      double scale = 0.1;
      ++end;
      for (; end < rest.size() && rest[end] >= '0' && rest[end] <= '9'; ++end) {
        fraction += (rest[end] - '0') * scale;
        scale /= 10;
      }
      if (end == digits + 1 && digits == 0) return invalid();  // a lone "."
    }
    // Neither a digit nor a point at this place, as in "-5s" or "h". Digits on one side of the
    // point are enough: ".5s" and "5.s" both pass.
    if (end == 0) return invalid();
    rest.remove_prefix(end);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (rest.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return invalid();
    rest.remove_prefix(unit->name.size());
    total += (whole + fraction) * unit->millis;
    // Checked in each round, so the cast below stays far within int64_t; a number too long for a
    // double becomes infinite and is refused here too.
    if (total > kMostMillis) return invalid();
  }
  return std::chrono::milliseconds(static_cast<int64_t>(total));
}

std::string clockTime(const Timestamp& t) {
  const int64_t local = t.unixSeconds() + t.offsetSeconds();
  const int64_t secOfDay = local - floorDiv(local, 86400) * 86400;
  return fmt::format("{:02}:{:02}:{:02}", secOfDay / 3600, secOfDay % 3600 / 60, secOfDay % 60);
}

}  // namespace ostik
