// The run and task tables of `ostik ci logs`.
//
// Columns are padded by code points; a value wider than its column is
// printed whole and pushes the rest of the line right. The ref and title
// columns are cut by bytes (to 13 and 39, then "…") so that one long branch
// name or commit subject does not wreck the whole table.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "forgejo/forgejo_client.h"

namespace ostik::forgejo {

// `s` whole when it has at most `maxBytes` bytes, else its first
// maxBytes - 1 bytes followed by "…".
std::string truncateBytes(std::string_view s, std::size_t maxBytes);

void printRuns(std::ostream& out, const std::vector<WorkflowRun>& runs);
void printTaskList(std::ostream& out, const std::vector<CiTask>& tasks);

}  // namespace ostik::forgejo
