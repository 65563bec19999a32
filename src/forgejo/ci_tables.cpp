#include "forgejo/ci_tables.h"

#include <ostream>

#include <fmt/format.h>

#include "core/text.h"

namespace ostik::forgejo {

using text::padRight;

std::string truncateBytes(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  return std::string(s.substr(0, maxBytes - 1)) + "\u2026";
}

void printRuns(std::ostream& out, const std::vector<workflowRun>& runs) {
  out << fmt::format("{} {} {} {} {} {}\n", padRight("INDEX", 6), padRight("STATUS", 12),
                     padRight("DURATION", 9), padRight("REF", 14), padRight("EVENT", 10), "TITLE");
  out << std::string(100, '-') << "\n";
  for (const workflowRun& run : runs) {
    out << fmt::format("{} {} {} {} {} {}\n", padRight(std::to_string(run.IndexInRepo), 6),
                       padRight(run.Status, 12), padRight(run.duration(), 9),
                       padRight(truncateBytes(run.PrettyRef, 14), 14), padRight(run.Event, 10),
                       truncateBytes(run.Title, 40));
  }
}

void printTaskList(std::ostream& out, const std::vector<ciTask>& tasks) {
  out << fmt::format("{} {} {}\n", padRight("TASK_ID", 8), padRight("STATUS", 12), "NAME");
  out << std::string(60, '-') << "\n";
  for (const ciTask& task : tasks) {
    out << fmt::format("{} {} {}\n", padRight(std::to_string(task.ID), 8), padRight(task.Status, 12),
                       task.Name);
  }
}

}  // namespace ostik::forgejo
