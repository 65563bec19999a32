#include "forgejo/forgejo_client.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/peer_call.h"
#include "core/text.h"
#include "forgejo/credentials.h"

namespace ostik::forgejo {
namespace {

struct RunList {
  std::vector<WorkflowRun> workflowRuns;

  static const json::Record<RunList>& jsonRecord() {
    static const auto kR = json::Record<RunList>().field("workflow_runs", &RunList::workflowRuns);
    return kR;
  }
};

// The task list arrives under the same key as the run list.
struct TaskList {
  std::vector<CiTask> workflowRuns;

  static const json::Record<TaskList>& jsonRecord() {
    static const auto kR = json::Record<TaskList>().field("workflow_runs", &TaskList::workflowRuns);
    return kR;
  }
};

struct PrHead {
  std::string ref;

  static const json::Record<PrHead>& jsonRecord() {
    static const auto kR = json::Record<PrHead>().field("ref", &PrHead::ref);
    return kR;
  }
};

struct PrResponse {
  PrHead head;

  static const json::Record<PrResponse>& jsonRecord() {
    static const auto kR = json::Record<PrResponse>().field("head", &PrResponse::head);
    return kR;
  }
};

constexpr int kTasksPerPage = 50;
constexpr int kMaxTaskPages = 10;
// Task IDs grow with run numbers, so once a page reaches runs this far below
// the wanted one, later (older) pages cannot hold its tasks.
constexpr int64_t kRunNumberSlack = 100;

// The ci commands' reads accept whatever was not refused, redirects not
// followed included, and quote a refusal as received.
constexpr Peer kCiPeer{.refusedFrom = 400, .trimBody = false};

// Rounds nanoseconds to whole seconds, halves away from zero, saturating at
// the ends of the range.
int64_t roundToSeconds(int64_t ns) {
  constexpr int64_t kSecond = 1'000'000'000;
  auto lessThanHalf = [](int64_t x) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(kSecond);
  };
  int64_t r = ns % kSecond;
  if (ns < 0) {
    r = -r;
    if (lessThanHalf(r)) return (ns + r) / kSecond;
    if (ns >= std::numeric_limits<int64_t>::min() + kSecond - r)
      return (ns - kSecond + r) / kSecond;
    return std::numeric_limits<int64_t>::min() / kSecond;
  }
  if (lessThanHalf(r)) return (ns - r) / kSecond;
  if (ns <= std::numeric_limits<int64_t>::max() - kSecond + r) return (ns + kSecond - r) / kSecond;
  return std::numeric_limits<int64_t>::max() / kSecond;
}

}  // namespace

std::string queryEscape(std::string_view value) {
  return text::percentEncode(value, text::kUnreservedMarks, text::SpaceAs::kPlus);
}

std::string WorkflowRun::duration() const {
  if (created.isZero() || updated.isZero() || created.sameInstant(updated)) return "-";
  __int128 ns =
      static_cast<__int128>(updated.unixSeconds() - created.unixSeconds()) * 1'000'000'000 +
      (updated.nanos() - created.nanos());
  ns = std::clamp<__int128>(ns, std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max());
  int64_t seconds = roundToSeconds(static_cast<int64_t>(ns));
  if (seconds < 0) return "-";
  int64_t h = seconds / 3600;
  int64_t m = seconds / 60 % 60;
  int64_t s = seconds % 60;
  if (h > 0) return fmt::format("{}h{:02}m{:02}s", h, m, s);
  if (m > 0) return fmt::format("{}m{:02}s", m, s);
  return fmt::format("{}s", s);
}

const json::Record<WorkflowRun>& WorkflowRun::jsonRecord() {
  static const auto kR = json::Record<WorkflowRun>()
                             .field("id", &WorkflowRun::id)
                             .field("index_in_repo", &WorkflowRun::indexInRepo)
                             .field("prettyref", &WorkflowRun::prettyRef)
                             .field("title", &WorkflowRun::title)
                             .field("status", &WorkflowRun::status)
                             .field("event", &WorkflowRun::event)
                             .field("html_url", &WorkflowRun::htmlUrl)
                             .field("created", &WorkflowRun::created)
                             .field("updated", &WorkflowRun::updated);
  return kR;
}

const json::Record<CiTask>& CiTask::jsonRecord() {
  static const auto kR = json::Record<CiTask>()
                             .field("id", &CiTask::id)
                             .field("name", &CiTask::name)
                             .field("run_number", &CiTask::runNumber)
                             .field("head_branch", &CiTask::headBranch)
                             .field("status", &CiTask::status)
                             .field("display_title", &CiTask::displayTitle);
  return kR;
}

const json::Record<WorkflowFile>& WorkflowFile::jsonRecord() {
  static const auto kR = json::Record<WorkflowFile>()
                             .field("name", &WorkflowFile::name)
                             .field("path", &WorkflowFile::path);
  return kR;
}

ForgejoClient::ForgejoClient(std::string host, std::string repo, std::string token)
    : host_(std::move(host)), repo_(std::move(repo)), token_(std::move(token)) {}

Result<std::string> ForgejoClient::getBody(const std::string& path) const {
  std::string_view relative = path;
  if (relative.starts_with("/")) relative.remove_prefix(1);
  HttpRequest request;
  request.url = "https://" + host_ + "/api/v1/" + std::string(relative);
  request.headers = {{"Authorization", "token " + token_}, {"Accept", "application/json"}};
  auto response = callPeer(httpClient_, request, kCiPeer);
  if (!response) return std::move(response).error();
  return std::move(response->body);
}

Result<std::vector<WorkflowRun>> ForgejoClient::runsForBranch(const std::string& branch) const {
  auto list = get<RunList>(fmt::format("repos/{}/actions/runs?ref={}&limit=20", repo_,
                                       queryEscape("refs/heads/" + branch)));
  if (!list) return std::move(list).error();
  return std::move(list->workflowRuns);
}

Result<std::vector<WorkflowRun>> ForgejoClient::runsForPr(int64_t pr,
                                                          const std::string& branch) const {
  auto runs = runsForBranch(branch);
  if (!runs) return runs;
  // Runs triggered by pull-request events carry the PR as their ref, not the
  // branch, so they only show up among the repository's latest runs.
  auto latest = get<RunList>(fmt::format("repos/{}/actions/runs?limit=50", repo_));
  if (!latest) return std::move(latest).error();
  std::set<int64_t> seen;
  for (const WorkflowRun& run : *runs) seen.insert(run.id);
  const std::string prRef = fmt::format("#{}", pr);
  for (WorkflowRun& run : latest->workflowRuns) {
    if (run.prettyRef == prRef && seen.insert(run.id).second) runs->push_back(std::move(run));
  }
  return runs;
}

Result<WorkflowRun> ForgejoClient::runByIndex(int64_t run) const {
  auto list = get<RunList>(fmt::format("repos/{}/actions/runs?run_number={}&limit=1", repo_, run));
  if (!list) return std::move(list).error();
  if (list->workflowRuns.empty()) return Error(fmt::format("run {} not found", run));
  return std::move(list->workflowRuns.front());
}

Result<std::vector<CiTask>> ForgejoClient::tasksForRun(int64_t run) const {
  std::vector<CiTask> tasks;
  for (int page = 1; page <= kMaxTaskPages; ++page) {
    auto list = get<TaskList>(
        fmt::format("repos/{}/actions/tasks?limit={}&page={}", repo_, kTasksPerPage, page));
    if (!list) return std::move(list).error();
    const std::vector<CiTask>& pageTasks = list->workflowRuns;
    for (const CiTask& task : pageTasks) {
      if (task.runNumber == run) tasks.push_back(task);
    }
    // Wrapping subtraction: a run number near the bottom of the range must not
    // make the bound undefined.
    const auto oldestWanted =
        static_cast<int64_t>(static_cast<uint64_t>(run) - static_cast<uint64_t>(kRunNumberSlack));
    if (pageTasks.empty() || pageTasks.back().runNumber < oldestWanted ||
        pageTasks.size() < static_cast<std::size_t>(kTasksPerPage)) {
      break;
    }
  }
  return tasks;
}

Result<std::string> ForgejoClient::prBranch(int64_t pr) const {
  auto response = get<PrResponse>(fmt::format("repos/{}/pulls/{}", repo_, pr));
  if (!response) return std::move(response).error();
  return std::move(response->head.ref);
}

Result<std::vector<WorkflowFile>> ForgejoClient::listWorkflows() const {
  return get<std::vector<WorkflowFile>>(fmt::format("repos/{}/contents/.forgejo/workflows", repo_));
}

Status ForgejoClient::dispatchWorkflow(const std::string& file, const std::string& ref) const {
  json::Writer body;
  body.beginObject();
  body.key("ref");
  body.string(ref);
  body.endObject();
  auto request = newPostRequest(
      fmt::format("https://{}/api/v1/repos/{}/actions/workflows/{}/dispatches", host_, repo_, file),
      token_, body.take());
  if (!request) return std::move(request).error();
  auto response = callPeer(httpClient_, *request, kCiPeer);
  if (!response) return std::move(response).error();
  return {};
}

}  // namespace ostik::forgejo
