// ForgejoClient: the read-only Forgejo Actions client of the `ci` commands.
//
// Requests go to "https://" + host + "/api/v1/" with the token and
// "Accept: application/json". Any status below 400 is success; otherwise the
// call fails with "HTTP %d: %s" and the answer as received. Transport
// failures are handed back unchanged. No call has a time-out of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/time.h"

namespace ostik::forgejo {

struct WorkflowRun {
  int64_t id = 0;
  int64_t indexInRepo = 0;  // the run number users see
  std::string prettyRef;    // "#42" for the runs of pull request 42
  std::string title;
  std::string status;
  std::string event;
  std::string htmlUrl;
  Timestamp created;
  Timestamp updated;

  // "45s", "3m07s", "1h02m03s"; "-" when a time is missing or the run has
  // no positive length.
  std::string duration() const;

  static const json::Record<WorkflowRun>& jsonRecord();
};

struct CiTask {
  int64_t id = 0;
  std::string name;
  int64_t runNumber = 0;
  std::string headBranch;
  std::string status;
  std::string displayTitle;

  static const json::Record<CiTask>& jsonRecord();
};

struct WorkflowFile {
  std::string name;
  std::string path;

  static const json::Record<WorkflowFile>& jsonRecord();
};

class ForgejoClient {
 public:
  ForgejoClient(std::string host, std::string repo, std::string token);

  // GET of `path` (relative to the API root, one leading "/" ignored) decoded
  // into T.
  template <typename T>
  Result<T> get(const std::string& path) const {
    auto body = getBody(path);
    if (!body) return std::move(body).error();
    return json::decode<T>(*body);
  }

  // The latest 20 runs of refs/heads/<branch>.
  Result<std::vector<WorkflowRun>> runsForBranch(const std::string& branch) const;
  // The branch's runs, then those of the latest 50 runs of the repository
  // that belong to the pull request and are not listed yet.
  Result<std::vector<WorkflowRun>> runsForPr(int64_t pr, const std::string& branch) const;
  // "run %d not found" when the number names no run.
  Result<WorkflowRun> runByIndex(int64_t run) const;
  // The run's tasks from the newest pages of the task list (at most 10 pages
  // of 50): older pages cannot hold them once the run numbers fall well
  // below the one wanted.
  Result<std::vector<CiTask>> tasksForRun(int64_t run) const;
  // The head branch of a pull request.
  Result<std::string> prBranch(int64_t pr) const;

  // The entries of .forgejo/workflows.
  Result<std::vector<WorkflowFile>> listWorkflows() const;
  // Starts a workflow_dispatch run of `file` on `ref`.
  Status dispatchWorkflow(const std::string& file, const std::string& ref) const;

 private:
  Result<std::string> getBody(const std::string& path) const;

  std::string host_;
  std::string repo_;
  std::string token_;
  HttpClient httpClient_;
};

// application/x-www-form-urlencoded escaping of one query value.
std::string queryEscape(std::string_view value);

}  // namespace ostik::forgejo
