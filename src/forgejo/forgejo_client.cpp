/*
 * Reads workflow runs, tasks, pull request heads and workflow files from a Forgejo server, and can
 * start a workflow. Reads go through get<T>, which has getBody fetch the text and then decodes it
 * into one of the record types here; dispatchWorkflow builds its own POST. The lists come wrapped
 * in an object, so small private structs unwrap them before the runs or tasks are handed on. The
 * only state that changes is the cached server version, which requireVersion consults before a
 * branch's runs are listed. Errors travel back through Result, and callers see no partly filled
 * list.
 */
#include "forgejo/forgejo_client.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/peer_call.h"
#include "core/text.h"
#include "forgejo/credentials.h"

namespace ostik::forgejo {
namespace {

// Exists only to unwrap the answer: callers of get<RunList> hand on the vector inside it.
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

struct VersionAnswer {
  std::string version;

  static const json::Record<VersionAnswer>& jsonRecord() {
    static const auto kR = json::Record<VersionAnswer>().field("version", &VersionAnswer::version);
    return kR;
  }
};

// One entry of a contents listing.
struct ContentsEntry {
  std::string name;
  std::string path;
  std::string type;

  static const json::Record<ContentsEntry>& jsonRecord() {
    static const auto kR = json::Record<ContentsEntry>()
                               .field("name", &ContentsEntry::name)
                               .field("path", &ContentsEntry::path)
                               .field("type", &ContentsEntry::type);
    return kR;
  }
};

// Where Forgejo looks for workflows, in its order of precedence.
constexpr std::array<const char*, 3> kWorkflowDirs = {".forgejo/workflows", ".gitea/workflows",
                                                      ".github/workflows"};
// How deep subdirectories of a workflows directory are listed.
constexpr int kMaxWorkflowDepth = 8;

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

// Together with kMaxTaskPages this bounds a search to 10 pages of 50, the 500 newest tasks. It is
// also the size a page must reach for a further one to be asked for.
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
  // For 1,500,000,000 ns the remainder is 500,000,000; doubled it equals a full second, so it is
  // not below half and the result is (1.5 + 1 - 0.5) = 2 seconds. The negative branch mirrors this
  // and turns -1.5 s into -2.
  constexpr int64_t kSecond = 1'000'000'000;
  auto lessThanHalf = [](int64_t x) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(kSecond);
  };
  int64_t r = ns % kSecond;
  if (ns < 0) {
    // In C++ the remainder takes the sign of ns, so it is negated here to let both branches
    // compare a positive amount.
    r = -r;
    if (lessThanHalf(r)) return (ns + r) / kSecond;
    // Tests whether rounding away from zero still fits in int64. The bound is moved to the other
    // side so that the test itself cannot overflow; when the rounded value would not fit, the last
    // line of the branch divides the end of the range instead.
    if (ns >= std::numeric_limits<int64_t>::min() + kSecond - r)
      return (ns - kSecond + r) / kSecond;
    return std::numeric_limits<int64_t>::min() / kSecond;
  }
  if (lessThanHalf(r)) return (ns - r) / kSecond;
  if (ns <= std::numeric_limits<int64_t>::max() - kSecond + r) return (ns + kSecond - r) / kSecond;
  return std::numeric_limits<int64_t>::max() / kSecond;
}

}  // namespace

// Escapes one value, not a whole query: "&" and "=" inside it must not be read as separators. A
// space becomes "+".
std::string queryEscape(std::string_view value) {
  return text::percentEncode(value, text::kUnreservedMarks, text::SpaceAs::kPlus);
}

std::string WorkflowRun::duration() const {
  // A run that lacks either time, or whose two times are the same instant, has no length to show.
  if (created.isZero() || updated.isZero() || created.sameInstant(updated)) return "-";
  // 128 bits are needed because 300 years, about 9.47e18 ns, already exceeds the int64 maximum of
  // about 9.22e18. The clamp below then makes the narrowing cast exact. The nanosecond difference
  // may be negative; added to the seconds it still gives the right total.
  __int128 ns =
      static_cast<__int128>(updated.unixSeconds() - created.unixSeconds()) * 1'000'000'000 +
      (updated.nanos() - created.nanos());
  ns = std::clamp<__int128>(ns, std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max());
  int64_t seconds = roundToSeconds(static_cast<int64_t>(ns));
  // Judged after rounding: an update 0.5 s before the creation becomes -1 and prints "-", while
  // one 0.4 s before it becomes 0 and prints "0s".
  if (seconds < 0) return "-";
  int64_t h = seconds / 3600;
  // 3723 seconds give h = 1, m = 62 % 60 = 2 and s = 3, printed as "1h02m03s". Only units after
  // the first are padded to two digits.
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

// The one place where reads meet the network: it adds the host, the API root and the token, and
// lets callPeer judge the status by kCiPeer. "version" and "/version" reach the same address, as
// one leading slash is dropped; a second would stay.
Result<std::string> ForgejoClient::getBody(const std::string& path) const {
  std::string_view relative = path;
  if (relative.starts_with("/")) relative.remove_prefix(1);
  HttpRequest request;
  request.url = "https://" + host_ + "/api/v1/" + std::string(relative);
  request.headers = apiHeaders(token_);
  auto response = callPeer(httpClient_, request, kCiPeer);
  if (!response) return std::move(response).error();
  return std::move(response->body);
}

// Reads digits up to the first other character, so "15.0.3" gives 15 and "v7" gives 7. At most six
// digits are taken, which keeps the result within int; text without a leading digit gives 0.
int forgejoMajorVersion(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  int major = 0;
  std::size_t i = 0;
  for (; i < version.size() && i < 6 && version[i] >= '0' && version[i] <= '9'; ++i)
    major = major * 10 + (version[i] - '0');
  return i == 0 ? 0 : major;
}

// Only a successful answer is stored, so after a failure the next call asks again. An empty
// version text is stored too, because the optional then holds a value. version_ is mutable so that
// this const method can fill it.
Result<std::string> ForgejoClient::serverVersion() const {
  if (!version_) {
    auto answer = get<VersionAnswer>("version");
    if (!answer) return Error::wrap("asking the Forgejo version", std::move(answer).error());
    version_ = std::move(answer->version);
  }
  return *version_;
}

Status ForgejoClient::requireVersion(int major, std::string_view what) const {
  auto version = serverVersion();
  if (!version) return std::move(version).error();
  // A version text without a leading number reads as 0 and so fails any requirement of 1 or more.
  // A failed lookup has already returned above with its own error, not as a version that is too
  // old.
  if (forgejoMajorVersion(*version) >= major) return {};
  return Error(fmt::format("{} needs Forgejo v{} or later; this server runs {}", what, major,
                           version->empty() ? "an unnamed version" : *version));
}

// The version check must come first, because an older server would answer without error but with
// the runs of other branches. The full ref is escaped as one value, since a branch name may hold
// characters such as "&" that would end the parameter.
Result<std::vector<WorkflowRun>> ForgejoClient::runsForBranch(const std::string& branch) const {
  if (Status recent = requireVersion(15, "listing a branch's runs"); !recent) {
    return std::move(recent).error();
  }
  auto list = get<RunList>(fmt::format("repos/{}/actions/runs?ref={}&page=1&limit=20", repo_,
                                       queryEscape("refs/heads/" + branch)));
  if (!list) return std::move(list).error();
  return std::move(list->workflowRuns);
}

Result<std::vector<WorkflowRun>> ForgejoClient::runsForPr(int64_t pr,
                                                          const std::string& branch) const {
  // Inherits the version requirement of runsForBranch, and returns its error before the second
  // request is made.
  auto runs = runsForBranch(branch);
  if (!runs) return runs;
  // Runs triggered by pull-request events carry the PR as their ref, not the
  // branch, so they only show up among the repository's latest runs.
  auto latest = get<RunList>(fmt::format("repos/{}/actions/runs?page=1&limit=50", repo_));
  if (!latest) return std::move(latest).error();
  std::set<int64_t> seen;
  for (const WorkflowRun& run : *runs) seen.insert(run.id);
  const std::string prRef = fmt::format("#{}", pr);
  // For pull request 42 only runs whose ref reads "#42" are taken. The ref is compared first, so
  // insert runs only for matching runs; its `second` is true just for an id not seen yet, which
  // drops runs the branch list already holds. Branch runs therefore keep their place in front.
  for (WorkflowRun& run : latest->workflowRuns) {
    if (run.prettyRef == prRef && seen.insert(run.id).second) runs->push_back(std::move(run));
  }
  return runs;
}

// Takes the run number that users see, not the run's id. An empty list is a successful answer from
// the server, so it has to be turned into an error here before front() is used.
Result<WorkflowRun> ForgejoClient::runByIndex(int64_t run) const {
  auto list =
      get<RunList>(fmt::format("repos/{}/actions/runs?run_number={}&page=1&limit=1", repo_, run));
  if (!list) return std::move(list).error();
  if (list->workflowRuns.empty()) return Error(fmt::format("run {} not found", run));
  return std::move(list->workflowRuns.front());
}

// Walks the repository's task list page by page and keeps the tasks of one run. A failing page
// discards what was gathered, so a caller never takes a partial list for the full one. A run
// without tasks in the pages read gives an empty vector, not an error.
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
    // The emptiness test comes first because back() on an empty vector is undefined. For run 500
    // the bound is 400: a page ending at run 399 is the last one read, one ending at 400 leads to
    // the next. A page with fewer than 50 tasks is the end of the list.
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

// Searches the same pages as tasksForRun but by task id, and returns at the first match. An empty
// string means the task was not found in the pages read; an Error means a page could not be read,
// so callers must tell the two apart.
Result<std::string> ForgejoClient::taskStatus(int64_t taskId) const {
  for (int page = 1; page <= kMaxTaskPages; ++page) {
    auto list = get<TaskList>(
        fmt::format("repos/{}/actions/tasks?limit={}&page={}", repo_, kTasksPerPage, page));
    if (!list) return std::move(list).error();
    for (const CiTask& task : list->workflowRuns) {
      if (task.id == taskId) return task.status;
    }
    // Newest first: a page that ends below the task cannot be followed by it.
    if (list->workflowRuns.size() < static_cast<std::size_t>(kTasksPerPage) ||
        list->workflowRuns.back().id < taskId) {
      break;
    }
  }
  return std::string();
}

// Collects the workflow files of one directory and, by calling itself, of those below it. Any
// subdirectory that cannot be listed fails the whole call.
Result<std::vector<WorkflowFile>> ForgejoClient::listWorkflowDir(const std::string& dir,
                                                                 int depth) const {
  auto entries = get<std::vector<ContentsEntry>>(fmt::format("repos/{}/contents/{}", repo_, dir));
  if (!entries) return std::move(entries).error();
  std::vector<WorkflowFile> files;
  for (ContentsEntry& entry : *entries) {
    // The workflows directory itself has depth 0, so a directory is entered down to depth 8 and
    // those found there are skipped. The limit bounds the recursion, and with it the chain of
    // requests.
    if (entry.type == "dir" && depth < kMaxWorkflowDepth) {
      auto inner = listWorkflowDir(entry.path, depth + 1);
      if (!inner) return inner;
      files.insert(files.end(), std::make_move_iterator(inner->begin()),
                   std::make_move_iterator(inner->end()));
    } else if (entry.type != "dir" &&
               (entry.name.ends_with(".yml") || entry.name.ends_with(".yaml"))) {
      files.push_back({std::move(entry.name), std::move(entry.path)});
    }
  }
  return files;
}

Result<std::vector<WorkflowFile>> ForgejoClient::listWorkflows() const {
  // Replaced at each miss, so when all the directories are absent the caller gets the server's
  // answer for the last one tried.
  Error missing("no workflows directory");
  for (const char* dir : kWorkflowDirs) {
    auto files = listWorkflowDir(dir, 0);
    if (files) return files;
    // Only a directory that is not there passes the turn to the next one.
    if (!files.error().message().starts_with("HTTP 404:")) return files;
    missing = std::move(files).error();
  }
  return missing;
}

// The ref goes through the JSON writer, which keeps quotes or backslashes in it from breaking the
// body. The answer's body is dropped; success means only that the server accepted the request, not
// that the run has finished.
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
