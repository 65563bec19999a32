// Counting what a service does and showing it to a scraper in the
// Prometheus text exposition format, version 0.0.4.
//
// The values (Counter, LabeledCounter, Histogram) are safe to update from
// any thread. The Writer renders families one after another: each starts
// with its HELP and TYPE lines, followed by its samples; label values and
// help texts are escaped as the format requires. Names are the caller's
// constants; isMetricName and isLabelName say whether one is valid.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostik::metrics {

// The Content-Type of an answer in this format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A count that only rises.
class Counter {
 public:
  void add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Counts by the value of one label. A label value once seen stays, so its
// series never vanishes between scrapes; callers keep the set of values
// small and fixed.
class LabeledCounter {
 public:
  // The values in `known` are counted without a lock, for counts taken on
  // every request; any other value is counted as well, under one.
  explicit LabeledCounter(const std::vector<std::string_view>& known = {});

  void add(std::string_view labelValue, uint64_t n = 1);
  // By label value, in ascending byte order.
  std::vector<std::pair<std::string, uint64_t>> values() const;

 private:
  struct Known {
    std::string value;
    std::atomic<uint64_t> count{0};
    std::atomic<bool> seen{false};
  };
  std::vector<Known> known_;  // never resized after construction
  mutable std::mutex mu_;
  std::map<std::string, uint64_t, std::less<>> others_;
};

// A histogram's state at one moment: `cumulative[i]` observations were at
// most `bounds[i]`; `count` is all of them (the +Inf bucket).
struct HistogramValues {
  std::vector<double> bounds;
  std::vector<uint64_t> cumulative;
  uint64_t count = 0;
  double sum = 0;
};

class Histogram {
 public:
  // Upper bounds in ascending order, without +Inf (always added).
  explicit Histogram(std::vector<double> upperBounds);
  void observe(double value);
  HistogramValues values() const;

 private:
  mutable std::mutex mu_;
  const std::vector<double> bounds_;
  std::vector<uint64_t> buckets_;  // per bound, not cumulative
  uint64_t count_ = 0;
  double sum_ = 0;
};

enum class Type { kCounter, kGauge, kHistogram };

using Labels = std::vector<std::pair<std::string, std::string>>;

class Writer {
 public:
  // Starts a family: "# HELP name help" and "# TYPE name type".
  void family(std::string_view name, std::string_view help, Type type);
  // One sample line: name{labels} value.
  void sample(std::string_view name, const Labels& labels, double value);
  void sample(std::string_view name, const Labels& labels, uint64_t value);

  // A whole family of one unlabelled sample.
  void counter(std::string_view name, std::string_view help, uint64_t value);
  void gauge(std::string_view name, std::string_view help, double value);
  // A counter family with one series per value of `label`.
  void counter(std::string_view name, std::string_view help, std::string_view label,
               const std::vector<std::pair<std::string, uint64_t>>& values);
  // name_bucket{le="..."} per bound and +Inf, then name_sum and name_count.
  void histogram(std::string_view name, std::string_view help, const HistogramValues& values);

  // The text so far; every line ends in a line feed.
  std::string take() { return std::move(out_); }

 private:
  void appendSample(std::string_view name, const Labels& labels, std::string_view value);
  std::string out_;
};

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool isMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, and not starting with "__" (reserved).
bool isLabelName(std::string_view name);

// A sample value: the shortest text that reads back as `value`; "+Inf",
// "-Inf" and "NaN" for the special values.
std::string formatValue(double value);
// Inside the double quotes of a label value: \ " and line feed escaped.
std::string escapeLabelValue(std::string_view value);
// A HELP text: \ and line feed escaped.
std::string escapeHelp(std::string_view help);

}  // namespace ostik::metrics
