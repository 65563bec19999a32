/*
 * Prints runs and tasks as fixed-width text tables, where each row repeats the padding widths of
 * its heading, so the two must change together.
 */
#include "forgejo/ci_tables.h"

#include <ostream>

#include <fmt/format.h>

#include "core/text.h"

namespace ostik::forgejo {

using text::padRight;

// `maxBytes` must be at least 1, since maxBytes - 1 is unsigned. For example, "feature/very-long"
// (17 bytes) with 14 becomes "feature/very-…": 13 bytes plus one character, which exactly fills a
// 14-wide column.
std::string truncateBytes(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  return std::string(s.substr(0, maxBytes - 1)) + "\u2026";
}

void printRuns(std::ostream& out, const std::vector<WorkflowRun>& runs) {
  out << fmt::format("{} {} {} {} {} {}\n", padRight("INDEX", 6), padRight("STATUS", 12),
                     padRight("DURATION", 9), padRight("REF", 14), padRight("EVENT", 10), "TITLE");
  // The columns take 51, the spaces between them 5 and the title at most 40, so a row whose values
  // fit is at most 96 wide.
  out << std::string(100, '-') << "\n";
  for (const WorkflowRun& run : runs) {
    out << fmt::format("{} {} {} {} {} {}\n", padRight(std::to_string(run.indexInRepo), 6),
                       padRight(run.status, 12), padRight(run.duration(), 9),
                       padRight(truncateBytes(run.prettyRef, 14), 14), padRight(run.event, 10),
                       truncateBytes(run.title, 40));
  }
}

void printTaskList(std::ostream& out, const std::vector<CiTask>& tasks) {
  out << fmt::format("{} {} {}\n", padRight("TASK_ID", 8), padRight("STATUS", 12), "NAME");
  out << std::string(60, '-') << "\n";
  for (const CiTask& task : tasks) {
    out << fmt::format("{} {} {}\n", padRight(std::to_string(task.id), 8),
                       padRight(task.status, 12), task.name);
  }
}

}  // namespace ostik::forgejo
