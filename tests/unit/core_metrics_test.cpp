/*
 * Checks the text a Writer produces, both character for character and by reading it back through
 * the test parser, along with the counters and histograms that supply its values. A Histogram
 * takes its observations first, values() goes to Writer::histogram, and take() hands over the
 * accumulated text. The parser is itself run on broken input, so that an empty problem list from
 * it means something. The remaining cases cover name rules, number formatting and updates from
 * several threads.
 */
#include "core/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "support/prometheus_text.h"

namespace ostik::metrics {
namespace {

TEST(MetricsWriter, FamiliesStartWithHelpAndTypeAndEscapeLikeTheFormat) {
  Writer w;
  // In help text and label values alike, a line feed becomes a backslash and an n, and a backslash
  // is doubled. A quote inside a label value needs a backslash too, or it would end the value
  // early. A count of 0 still gets its line.
  w.counter("app_events_total", "Events by type.\nA second \\ line.", "type",
            {{"a\"b", 2}, {"back\\slash", 1}, {"new\nline", 3}, {"plain", 0}});
  w.gauge("app_queue_length", "Waiting requests.", 4);
  w.counter("app_saves_total", "Saves.", 7);
  EXPECT_EQ(w.take(),
            "# HELP app_events_total Events by type.\\nA second \\\\ line.\n"
            "# TYPE app_events_total counter\n"
            "app_events_total{type=\"a\\\"b\"} 2\n"
            "app_events_total{type=\"back\\\\slash\"} 1\n"
            "app_events_total{type=\"new\\nline\"} 3\n"
            "app_events_total{type=\"plain\"} 0\n"
            "# HELP app_queue_length Waiting requests.\n"
            "# TYPE app_queue_length gauge\n"
            "app_queue_length 4\n"
            "# HELP app_saves_total Saves.\n"
            "# TYPE app_saves_total counter\n"
            "app_saves_total 7\n");
}

TEST(MetricsWriter, HistogramBucketsAreCumulativeAndEndInInf) {
  // The +Inf bucket is not among the bounds but is written all the same. 0.125 and 0.25 count at
  // 0.25, 0.5 joins at 1, 2 joins at 10 and 100 only at +Inf, so the running counts are 2, 3, 4
  // and 5.
  Histogram h({0.25, 1, 10});
  // These values are exact in binary, so their sum is exactly 102.875 and can be compared as text.
  for (double v : {0.125, 0.25, 0.5, 2.0, 100.0}) h.observe(v);
  Writer w;
  w.histogram("app_duration_seconds", "Durations.", h.values());
  EXPECT_EQ(w.take(),
            "# HELP app_duration_seconds Durations.\n"
            "# TYPE app_duration_seconds histogram\n"
            // An observation on a bound counts in that bucket.
            "app_duration_seconds_bucket{le=\"0.25\"} 2\n"
            "app_duration_seconds_bucket{le=\"1\"} 3\n"
            "app_duration_seconds_bucket{le=\"10\"} 4\n"
            "app_duration_seconds_bucket{le=\"+Inf\"} 5\n"
            "app_duration_seconds_sum 102.875\n"
            "app_duration_seconds_count 5\n");
}

TEST(MetricsWriter, WhatItWritesReadsBackUnderTheFormatsRules) {
  Histogram h({0.005, 0.5, 60});
  h.observe(0.2);
  Writer w;
  w.counter("ostik_events_received_total", "By type.", "type",
            {{"issue_comment", 3}, {"odd \"quoted\" \\ name\n", 1}});
  w.gauge("ostik_slots_busy", "Busy.", 1);
  w.histogram("ostik_dispatch_duration_seconds", "Durations.", h.values());
  const testing::Exposition parsed = testing::parsePrometheusText(w.take());
  EXPECT_TRUE(parsed.problems.empty()) << ::testing::PrintToString(parsed.problems);
  ASSERT_EQ(parsed.families.size(), 3u);
  // Looking the sample up by its raw label value shows that the writer's escaping and the reader's
  // unescaping cancel out.
  const double* odd =
      parsed.value("ostik_events_received_total", {{"type", "odd \"quoted\" \\ name\n"}});
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(*odd, 1);
  // Four buckets (0.005, 0.5, 60 and +Inf), the sum and the count make six samples.
  EXPECT_EQ(parsed.family("ostik_dispatch_duration_seconds")->samples.size(), 6u);
}

// The reader the tests use must itself catch what a scraper refuses.
TEST(PrometheusTextReader, RefusesBrokenExpositions) {
  // The last text breaks the rule that buckets are cumulative: its count falls from 2 at le="1" to
  // 1 at +Inf.
  const char* broken[] = {
      "a_total 1\n# TYPE a_total counter\n",                             // sample before TYPE
      "# TYPE a counter\na 1\n",                                         // counter without _total
      "# TYPE a gauge\na{x=\"1} 2\n",                                    // unterminated label
      "# TYPE a gauge\na{x=\"\\t\"} 2\n",                                // unknown escape
      "# TYPE a gauge\na one\n",                                         // value not a number
      "# TYPE a gauge\na 1",                                             // no final line feed
      "# TYPE a gauge\n# TYPE b gauge\na 1\nb 1\na 2\n",                 // family split up
      "# TYPE a gauge\na 1\n# HELP a late\n",                            // HELP after samples
      "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_sum 1\nh_count 2\n",  // no +Inf bucket
      "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",
  };
  for (const char* text : broken) {
    EXPECT_FALSE(testing::parsePrometheusText(text).problems.empty()) << text;
  }
}

TEST(MetricsNames, FollowTheFormat) {
  EXPECT_TRUE(isMetricName("ostik_events_received_total"));
  EXPECT_TRUE(isMetricName("job:rate:5m"));
  EXPECT_FALSE(isMetricName(""));
  EXPECT_FALSE(isMetricName("1abc"));
  EXPECT_FALSE(isMetricName("with-dash"));
  EXPECT_TRUE(isLabelName("type"));
  // A label name may not start with two underscores, nor hold the colon that a metric name may.
  EXPECT_FALSE(isLabelName("__name__"));
  EXPECT_FALSE(isLabelName("a:b"));
}

TEST(MetricsValues, SpecialValuesAndShortestText) {
  EXPECT_EQ(formatValue(HUGE_VAL), "+Inf");
  EXPECT_EQ(formatValue(-HUGE_VAL), "-Inf");
  EXPECT_EQ(formatValue(std::nan("")), "NaN");
  EXPECT_EQ(formatValue(0.005), "0.005");
  EXPECT_EQ(formatValue(60), "60");
}

TEST(MetricsValues, LabeledCounterShowsSeenValuesKnownOrNotInByteOrder) {
  // Names given to the constructor are not reported until add() is called for them, so the list
  // starts empty and issue_comment stays absent to the end.
  LabeledCounter byType({"issue_comment", "other", "action_run"});
  EXPECT_TRUE(byType.values().empty());
  byType.add("other");
  byType.add("zebra", 2);
  byType.add("action_run");
  byType.add("other");
  // Adding 0 is enough to make a value appear, with a count of 0.
  byType.add("apple", 0);
  EXPECT_EQ(byType.values(), (std::vector<std::pair<std::string, uint64_t>>{
                                 {"action_run", 1}, {"apple", 0}, {"other", 2}, {"zebra", 2}}));
}

TEST(MetricsValues, CountersAndHistogramsTakeConcurrentUpdates) {
  Counter c;
  LabeledCounter byType({"known"});
  Histogram h({1});
  std::vector<std::thread> threads;
  // Four threads of 1000 rounds must give 4000 everywhere; a lost update would leave less. The
  // label x is not known beforehand, so the threads also compete to create its entry.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        c.add();
        byType.add("x");
        byType.add("known");
        h.observe(0.5);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.value(), 4000u);
  EXPECT_EQ(byType.values(),
            (std::vector<std::pair<std::string, uint64_t>>{{"known", 4000}, {"x", 4000}}));
  EXPECT_EQ(h.values().count, 4000u);
  EXPECT_EQ(h.values().cumulative[0], 4000u);
}

}  // namespace
}  // namespace ostik::metrics
