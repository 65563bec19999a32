/*
 * Totals are gathered from running threads and rendered as text in two separate steps. The
 * counters and the histogram keep running totals, and their values() methods hand out plain
 * copies; Writer works on such copies and takes no lock itself. Within Writer, whole families are
 * built from family() for the header and sample() for the lines, which end in appendSample(),
 * where label values are escaped.
 */
#include "core/metrics.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace ostik::metrics {

// The vector gets its final size at once because a Known holds atomics and can be neither copied
// nor moved, as growing would require.
LabeledCounter::LabeledCounter(const std::vector<std::string_view>& known) : known_(known.size()) {
  for (std::size_t i = 0; i < known.size(); ++i) known_[i].value = known[i];
}

// Known values are found by a linear scan, which needs no lock since the list and its strings stay
// unchanged after construction. A value listed twice in the constructor is counted in its first
// entry alone.
void LabeledCounter::add(std::string_view labelValue, uint64_t n) {
  for (Known& k : known_) {
    if (k.value == labelValue) {
      k.count.fetch_add(n, std::memory_order_relaxed);
      k.seen.store(true, std::memory_order_relaxed);
      return;
    }
  }
  std::lock_guard lock(mu_);
  // The map's transparent comparator looks up the string_view as it is; a std::string is built
  // only for a label not yet in the map.
  auto it = others_.find(labelValue);
  if (it == others_.end()) it = others_.emplace(std::string(labelValue), 0).first;
  it->second += n;
}

std::vector<std::pair<std::string, uint64_t>> LabeledCounter::values() const {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const Known& k : known_) {
    // A known value that was never added to gives no series; an add() with n = 0 is enough to make
    // it appear.
    if (k.seen.load(std::memory_order_relaxed)) {
      out.emplace_back(k.value, k.count.load(std::memory_order_relaxed));
    }
  }
  {
    std::lock_guard lock(mu_);
    out.insert(out.end(), others_.begin(), others_.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// bounds_ is declared before buckets_, so it is already filled when buckets_ takes its size from
// it; the parameter has been moved from by then.
Histogram::Histogram(std::vector<double> upperBounds)
    : bounds_(std::move(upperBounds)), buckets_(bounds_.size(), 0) {}

void Histogram::observe(double value) {
  // The first bound at or above the value; past the last: only +Inf.
  const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value);
  std::lock_guard lock(mu_);
  // With bounds {1, 5}, a 1 lands in the first bucket, a 3 in the second and a 7 in none, raising
  // just count_ and sum_.
  if (at != bounds_.end()) ++buckets_[static_cast<std::size_t>(at - bounds_.begin())];
  ++count_;
  sum_ += value;
}

HistogramValues Histogram::values() const {
  HistogramValues out;
  out.bounds = bounds_;
  // bounds_ is const and is copied without the lock; buckets, count and sum are read under one
  // lock, so they describe the same observations. Buckets {2, 0, 1} become cumulative {2, 2, 3}.
  std::lock_guard lock(mu_);
  uint64_t running = 0;
  for (uint64_t n : buckets_) {
    running += n;
    out.cumulative.push_back(running);
  }
  out.count = count_;
  out.sum = sum_;
  return out;
}

namespace {

std::string_view typeText(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

bool isMetricName(std::string_view name) {
  if (name.empty() || !(isNameStart(name[0]) || name[0] == ':')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isNameChar(c) || c == ':'; });
}

bool isLabelName(std::string_view name) {
  if (name.empty() || !isNameStart(name[0]) || name.starts_with("__")) return false;
  return std::all_of(name.begin(), name.end(), isNameChar);
}

std::string formatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string escapeHelp(std::string_view help) {
  std::string out;
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void Writer::family(std::string_view name, std::string_view help, Type type) {
  out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escapeHelp(help), name, typeText(type));
}

void Writer::appendSample(std::string_view name, const Labels& labels, std::string_view value) {
  out_ += name;
  if (!labels.empty()) {
    out_ += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out_ += ',';
      out_ += fmt::format("{}=\"{}\"", labels[i].first, escapeLabelValue(labels[i].second));
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

void Writer::sample(std::string_view name, const Labels& labels, double value) {
  appendSample(name, labels, formatValue(value));
}

// Counts are printed as integers: passed through a double, values above 2^53 could lose their last
// digits.
void Writer::sample(std::string_view name, const Labels& labels, uint64_t value) {
  appendSample(name, labels, fmt::format("{}", value));
}

void Writer::counter(std::string_view name, std::string_view help, uint64_t value) {
  family(name, help, Type::kCounter);
  sample(name, {}, value);
}

void Writer::gauge(std::string_view name, std::string_view help, double value) {
  family(name, help, Type::kGauge);
  sample(name, {}, value);
}

void Writer::counter(std::string_view name, std::string_view help, std::string_view label,
                     const std::vector<std::pair<std::string, uint64_t>>& values) {
  family(name, help, Type::kCounter);
  for (const auto& [labelValue, count] : values) {
    sample(name, {{std::string(label), labelValue}}, count);
  }
}

void Writer::histogram(std::string_view name, std::string_view help,
                       const HistogramValues& values) {
  family(name, help, Type::kHistogram);
  const std::string bucket = fmt::format("{}_bucket", name);
  // bounds and cumulative must have the same length. With bounds {1, 5}, cumulative {2, 3} and
  // count 4, the lines read le="1" 2, le="5" 3 and le="+Inf" 4.
  for (std::size_t i = 0; i < values.bounds.size(); ++i) {
    sample(bucket, {{"le", formatValue(values.bounds[i])}}, values.cumulative[i]);
  }
  sample(bucket, {{"le", "+Inf"}}, values.count);
  sample(fmt::format("{}_sum", name), {}, values.sum);
  sample(fmt::format("{}_count", name), {}, values.count);
}

}  // namespace ostik::metrics
