// ForgejoClient: the read-only Forgejo Actions client of the `ci` commands.
//
// Requests go to "https://" + host + "/api/v1/" with the token and
// "Accept: application/json". Any status below 400 is success; otherwise the
// call fails with "HTTP %d: %s" and the answer as received. Transport
// failures are handed back unchanged. No call has a time-out of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// A Forgejo release as GET /version names it ("15.0.3+gitea-1.22.0"): the
// major number, 0 when the text does not start with one. Releases before v7
// were numbered 1.x and read as 1.
int forgejoMajorVersion(std::string_view version);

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

  // The server's version text from GET /version, asked once per client.
  Result<std::string> serverVersion() const;
  // Succeeds when the server is at least Forgejo v<major>; otherwise fails
  // with "<what> needs Forgejo v<major> or later; this server runs <version>".
  Status requireVersion(int major, std::string_view what) const;

  // The latest 20 runs of refs/heads/<branch> (page 1 of 20: without a page
  // Forgejo ignores the limit). Needs Forgejo v15: older servers list runs
  // from v12 on but ignore the ref filter, which would pass off every
  // branch's runs as this one's.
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

  // The workflow files Forgejo runs: those of the first of .forgejo/workflows,
  // .gitea/workflows and .github/workflows that exists (even when it holds
  // none), its subdirectories included, only names ending in .yml or .yaml.
  Result<std::vector<WorkflowFile>> listWorkflows() const;
  // The status of task `taskId` from the newest pages of the task list, or ""
  // when it is not among them.
  Result<std::string> taskStatus(int64_t taskId) const;
  // Starts a workflow_dispatch run of `file` on `ref`.
  Status dispatchWorkflow(const std::string& file, const std::string& ref) const;

 private:
  Result<std::string> getBody(const std::string& path) const;

  Result<std::vector<WorkflowFile>> listWorkflowDir(const std::string& dir, int depth) const;

  std::string host_;
  std::string repo_;
  std::string token_;
  HttpClient httpClient_;
  mutable std::optional<std::string> version_;
};

// application/x-www-form-urlencoded escaping of one query value.
std::string queryEscape(std::string_view value);

}  // namespace ostik::forgejo
