#include "forgejo/forgejo_client.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "forgejo/credentials.h"

namespace ostik::forgejo {
namespace {

struct runList {
  std::vector<workflowRun> WorkflowRuns;

  static const json::Record<runList>& jsonRecord() {
    static const auto r = json::Record<runList>().field("workflow_runs", &runList::WorkflowRuns);
    return r;
  }
};

// The task list arrives under the same key as the run list.
struct taskList {
  std::vector<ciTask> WorkflowRuns;

  static const json::Record<taskList>& jsonRecord() {
    static const auto r = json::Record<taskList>().field("workflow_runs", &taskList::WorkflowRuns);
    return r;
  }
};

struct prHead {
  std::string Ref;

  static const json::Record<prHead>& jsonRecord() {
    static const auto r = json::Record<prHead>().field("ref", &prHead::Ref);
    return r;
  }
};

struct prResponse {
  prHead Head;

  static const json::Record<prResponse>& jsonRecord() {
    static const auto r = json::Record<prResponse>().field("head", &prResponse::Head);
    return r;
  }
};

constexpr int kTasksPerPage = 50;
constexpr int kMaxTaskPages = 10;
// Task IDs grow with run numbers, so once a page reaches runs this far below
// the wanted one, later (older) pages cannot hold its tasks.
constexpr int64_t kRunNumberSlack = 100;

Error statusError(const HttpResponse& response) {
  return Error(fmt::format("HTTP {}: {}", response.status, response.body));
}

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
    if (ns >= std::numeric_limits<int64_t>::min() + kSecond - r) return (ns - kSecond + r) / kSecond;
    return std::numeric_limits<int64_t>::min() / kSecond;
  }
  if (lessThanHalf(r)) return (ns - r) / kSecond;
  if (ns <= std::numeric_limits<int64_t>::max() - kSecond + r) return (ns + kSecond - r) / kSecond;
  return std::numeric_limits<int64_t>::max() / kSecond;
}

}  // namespace

std::string queryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string workflowRun::duration() const {
  if (Created.isZero() || Updated.isZero() || Created.sameInstant(Updated)) return "-";
  __int128 ns = static_cast<__int128>(Updated.unixSeconds() - Created.unixSeconds()) * 1'000'000'000 +
                (Updated.nanos() - Created.nanos());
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

const json::Record<workflowRun>& workflowRun::jsonRecord() {
  static const auto r = json::Record<workflowRun>()
                            .field("id", &workflowRun::ID)
                            .field("index_in_repo", &workflowRun::IndexInRepo)
                            .field("prettyref", &workflowRun::PrettyRef)
                            .field("title", &workflowRun::Title)
                            .field("status", &workflowRun::Status)
                            .field("event", &workflowRun::Event)
                            .field("html_url", &workflowRun::HTMLURL)
                            .field("created", &workflowRun::Created)
                            .field("updated", &workflowRun::Updated);
  return r;
}

const json::Record<ciTask>& ciTask::jsonRecord() {
  static const auto r = json::Record<ciTask>()
                            .field("id", &ciTask::ID)
                            .field("name", &ciTask::Name)
                            .field("run_number", &ciTask::RunNumber)
                            .field("head_branch", &ciTask::HeadBranch)
                            .field("status", &ciTask::Status)
                            .field("display_title", &ciTask::DisplayTitle);
  return r;
}

const json::Record<workflowFile>& workflowFile::jsonRecord() {
  static const auto r = json::Record<workflowFile>()
                            .field("name", &workflowFile::Name)
                            .field("path", &workflowFile::Path);
  return r;
}

forgejoClient::forgejoClient(std::string host, std::string repo, std::string token)
    : host_(std::move(host)), repo_(std::move(repo)), token_(std::move(token)) {}

Result<std::string> forgejoClient::getBody(const std::string& path) const {
  std::string_view relative = path;
  if (relative.starts_with("/")) relative.remove_prefix(1);
  auto response =
      httpClient_.get("https://" + host_ + "/api/v1/" + std::string(relative),
                      {{"Authorization", "token " + token_}, {"Accept", "application/json"}});
  if (!response) return std::move(response).error();
  if (response->status >= 400) return statusError(*response);
  return std::move(response->body);
}

Result<std::vector<workflowRun>> forgejoClient::runsForBranch(const std::string& branch) const {
  auto list = get<runList>(fmt::format("repos/{}/actions/runs?ref={}&limit=20", repo_,
                                       queryEscape("refs/heads/" + branch)));
  if (!list) return std::move(list).error();
  return std::move(list->WorkflowRuns);
}

Result<std::vector<workflowRun>> forgejoClient::runsForPR(int64_t pr, const std::string& branch) const {
  auto runs = runsForBranch(branch);
  if (!runs) return runs;
  // Runs triggered by pull-request events carry the PR as their ref, not the
  // branch, so they only show up among the repository's latest runs.
  auto latest = get<runList>(fmt::format("repos/{}/actions/runs?limit=50", repo_));
  if (!latest) return std::move(latest).error();
  std::set<int64_t> seen;
  for (const workflowRun& run : *runs) seen.insert(run.ID);
  const std::string prRef = fmt::format("#{}", pr);
  for (workflowRun& run : latest->WorkflowRuns) {
    if (run.PrettyRef == prRef && seen.insert(run.ID).second) runs->push_back(std::move(run));
  }
  return runs;
}

Result<workflowRun> forgejoClient::runByIndex(int64_t run) const {
  auto list = get<runList>(fmt::format("repos/{}/actions/runs?run_number={}&limit=1", repo_, run));
  if (!list) return std::move(list).error();
  if (list->WorkflowRuns.empty()) return Error(fmt::format("run {} not found", run));
  return std::move(list->WorkflowRuns.front());
}

Result<std::vector<ciTask>> forgejoClient::tasksForRun(int64_t run) const {
  std::vector<ciTask> tasks;
  for (int page = 1; page <= kMaxTaskPages; ++page) {
    auto list = get<taskList>(
        fmt::format("repos/{}/actions/tasks?limit={}&page={}", repo_, kTasksPerPage, page));
    if (!list) return std::move(list).error();
    const std::vector<ciTask>& pageTasks = list->WorkflowRuns;
    for (const ciTask& task : pageTasks) {
      if (task.RunNumber == run) tasks.push_back(task);
    }
    // Wrapping subtraction: a run number near the bottom of the range must not
    // make the bound undefined.
    const auto oldestWanted =
        static_cast<int64_t>(static_cast<uint64_t>(run) - static_cast<uint64_t>(kRunNumberSlack));
    if (pageTasks.empty() || pageTasks.back().RunNumber < oldestWanted ||
        pageTasks.size() < static_cast<std::size_t>(kTasksPerPage)) {
      break;
    }
  }
  return tasks;
}

Result<std::string> forgejoClient::prBranch(int64_t pr) const {
  auto response = get<prResponse>(fmt::format("repos/{}/pulls/{}", repo_, pr));
  if (!response) return std::move(response).error();
  return std::move(response->Head.Ref);
}

Result<std::vector<workflowFile>> forgejoClient::listWorkflows() const {
  return get<std::vector<workflowFile>>(fmt::format("repos/{}/contents/.forgejo/workflows", repo_));
}

Status forgejoClient::dispatchWorkflow(const std::string& file, const std::string& ref) const {
  json::Writer body;
  body.beginObject();
  body.key("ref");
  body.string(ref);
  body.endObject();
  auto request = newPostRequest(
      fmt::format("https://{}/api/v1/repos/{}/actions/workflows/{}/dispatches", host_, repo_, file),
      token_, body.take());
  if (!request) return std::move(request).error();
  auto response = httpClient_.send(*request);
  if (!response) return std::move(response).error();
  if (response->status >= 400) return statusError(*response);
  return {};
}

}  // namespace ostik::forgejo
