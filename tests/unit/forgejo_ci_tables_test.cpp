#include "forgejo/ci_tables.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace ostik::forgejo {
namespace {

Timestamp at(const char* text) {
  auto t = Timestamp::parse(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : Timestamp();
}

TEST(WorkflowRunDuration, RoundsToWholeSecondsAndPicksTheUnits) {
  struct Case {
    const char* created;  // nullptr: unset
    const char* updated;
    const char* want;
  };
  const Case cases[] = {
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:45Z", "45s"},
      {"2026-01-01T10:00:00Z", "2026-01-01T10:03:07Z", "3m07s"},
      {"2026-01-01T10:00:00Z", "2026-01-01T11:02:03Z", "1h02m03s"},
      {"2026-01-01T10:00:00Z", "2026-01-03T10:00:00Z", "48h00m00s"},
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:00.4Z", "0s"},
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:00.5Z", "1s"},
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:59.5Z", "1m00s"},
      {"2026-01-01T10:00:00.4Z", "2026-01-01T10:00:00Z", "0s"},    // -0.4 s rounds to zero
      {"2026-01-01T10:00:00.5Z", "2026-01-01T10:00:00Z", "-"},     // -0.5 s rounds away to -1 s
      {"2026-01-01T10:00:00Z", "2026-01-01T11:00:00+01:00", "-"},  // the same instant
      {"2026-01-01T10:00:00Z", nullptr, "-"},
      {nullptr, "2026-01-01T10:00:00Z", "-"},
      {"0001-01-01T00:00:00Z", "2026-01-01T10:00:00Z", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.created ? c.created : "unset") + " .. " +
                 (c.updated ? c.updated : "unset"));
    WorkflowRun run;
    if (c.created) run.created = at(c.created);
    if (c.updated) run.updated = at(c.updated);
    EXPECT_EQ(run.duration(), c.want);
  }
}

TEST(TruncateBytes, CutsByBytesAndMarksTheCut) {
  EXPECT_EQ(truncateBytes("abcdefghijklmn", 14), "abcdefghijklmn");
  EXPECT_EQ(truncateBytes("abcdefghijklmno", 14), "abcdefghijklm\u2026");
  EXPECT_EQ(truncateBytes("", 14), "");
  // Seven two-byte letters fit exactly; eight are cut inside the seventh.
  EXPECT_EQ(truncateBytes("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 14),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
  EXPECT_EQ(truncateBytes("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 14),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\xc3\u2026");
}

TEST(PrintRuns, PadsByCodePointsAndLetsLongValuesPush) {
  WorkflowRun run;
  run.indexInRepo = 1234567;
  run.status = "\u00e9t\u00e9";
  run.prettyRef = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  run.event = "workflow_dispatch";
  run.title = "short";
  std::ostringstream out;
  printRuns(out, {run});
  EXPECT_EQ(out.str(),
            "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                std::string(100, '-') +
                "\n"
                "1234567 \u00e9t\u00e9          -         "
                "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\xc3\u2026       workflow_dispatch short\n");
}

TEST(PrintTaskList, ListsTasksInOrder) {
  std::ostringstream out;
  printTaskList(
      out, {{1326, "build", 862, "main", "success", "t"}, {123456789, "a b", 862, "", "", ""}});
  EXPECT_EQ(out.str(), "TASK_ID  STATUS       NAME\n" + std::string(60, '-') +
                           "\n1326     success      build\n123456789              a b\n");
}

}  // namespace
}  // namespace ostik::forgejo
