// Kills the dispatcher at random moments and checks that its state file
// always holds every change it acknowledged, and that every /claude
// comment is handled once: none lost, none twice.
//
// Runs `ostik dispatcher run` against fakes on 127.0.0.1 (a relay, the
// in-memory Forgejo and three slot listeners), inside a private network
// namespace of its own (loopback plus a veth with a test address, as the
// dispatcher needs a LAN address), so nothing leaves the machine. Each
// round starts the dispatcher on the state file the last round left,
// drives it with new /claude comments, slot-free notices and opened-PR
// notices while its queue drains and its catch-up (every second) run,
// SIGKILLs it after a random time, and reads the file. Each comment is
// written to Forgejo; the relay delivers two in three of them (one in five
// of those twice), the rest only the catch-up can find.
//   - the file parses;
//   - every request answered 200 and not finished since (its slot was
//     freed by an answered /slot/free) is there exactly once: busy on a
//     slot or waiting in the queue;
//   - every answered /slot/opened-pr shows on its slot.
// After the last round the dispatcher runs once more, unkilled, until its
// catch-up has passed twice; then every comment written must have reached a
// slot or wait in the file (none lost), no comment may have been answered
// twice in the same way, and no comment's request may have reached slots
// twice, in one run or across a kill (none twice). The slots take a
// dispatch sent again after a restart as the real listener does: only when
// they had not taken that very message. Reaching slots twice across a kill
// is also shown apart from twice in one run. Prints the rounds, the changes
// checked, the comments and every violation; exits 1 if there was one. It
// is a measurement, not a test: run it by hand.
//
//   build/crash_consistency [rounds] [path to ostik]   (root; default 300)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/access.h"
#include "core/http_client.h"
#include "core/http_server.h"
#include "core/io.h"
#include "core/json.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/event.h"
#include "fakes/fake_forgejo.h"
#include "support/private_netns.h"

using namespace ostik;
using namespace std::chrono_literals;

namespace {

// A server on 127.0.0.1 serving `handler` until destroyed.
class Fake {
 public:
  explicit Fake(Handler handler) : server_("127.0.0.1", 0, std::move(handler)) {
    if (Status st = server_.listen(); !st) {
      std::fprintf(stderr, "fake: %s\n", st.error().message().c_str());
      std::exit(2);
    }
    thread_ = std::thread([this] { (void)server_.serve(); });
  }
  ~Fake() {
    server_.close();
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }

 private:
  HttpServer server_;
  std::thread thread_;
};

// What the driver knows for sure: the changes the dispatcher answered.
struct Model {
  std::mutex mu;
  std::set<int64_t> live;  // answered requests not finished since
  // Per slot: the dispatches it received since its last answered free. An
  // answered free finishes all of them: the dispatcher only marks a slot
  // busy after the slot received the work, so whatever the free released
  // is among these (finishing more only makes the check weaker).
  std::map<std::string, std::set<int64_t>> received;
  std::map<std::string, int64_t> openedPr;  // per slot: the last answered opened PR
  uint64_t answered = 0;
  // Every dispatch message per issue, whichever slot received it, as the
  // round it came in (two in one round cannot be the kill's doing).
  std::map<int64_t, std::vector<int>> dispatches;
  int round = 0;
  // The one change sent and not answered when the kill came (the driver
  // waits for each answer): the file may or may not hold it.
  std::string unansweredFree;  // a slot's free notice
  std::string unansweredPrSlot;
  int64_t unansweredPr = 0;
};

struct SlotListener {
  std::string name;
  std::unique_ptr<Fake> fake;
};

std::unique_ptr<SlotListener> makeSlot(const std::string& name, Model& model) {
  auto slot = std::make_unique<SlotListener>();
  slot->name = name;
  // Like the real listener, a dispatch sent again after a restart is taken
  // only when this slot had not taken the very same message.
  auto taken = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
  slot->fake = std::make_unique<Fake>([name, &model, taken](ServerRequest& rq, ServerResponse& rs) {
    rs.status = 200;
    if (rq.path() == "/healthz") {
      // A little time on the identity check keeps drains in flight while
      // other changes and the kill arrive.
      thread_local std::mt19937 jitter(std::random_device{}());
      std::this_thread::sleep_for(std::chrono::milliseconds(jitter() % 20));
      rs.body = fmt::format(R"({{"slot":"{}","status":"ok"}})", name);
      return;
    }
    const std::string body = rq.readBody(1 << 20);
    Result<json::Value> msg = json::parse(body);
    if (msg && msg->isObject()) {
      // The request, without the dispatcher's address, which changes with
      // every round's port.
      std::string request;
      for (std::string_view member : {"intent", "issue", "repo", "title", "user"}) {
        const json::Value* value = msg->find(member);
        request += (value ? json::encodeValue(*value, json::ValueStyle::kPreserve) : "") + "\n";
      }
      std::lock_guard lock(taken->first);
      if (!taken->second.insert(request).second && !rq.header(kResentHeader).empty()) return;
    }
    if (msg && msg->isObject()) {
      const json::Value* event = msg->find("event");
      const json::Value* issue = msg->find("issue");
      if (event && event->isString() && event->asString() == "dispatch" && issue &&
          issue->isNumber()) {
        std::lock_guard lock(model.mu);
        model.received[name].insert(issue->asNumber().i);
        model.dispatches[issue->asNumber().i].push_back(model.round);
      }
    }
  });
  return slot;
}

pid_t startDispatcher(const std::string& ostik, const std::vector<std::string>& args,
                      const std::string& errPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> all = {ostik};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : all) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, ostik.c_str(), &actions, nullptr, raw.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Checks the file against the model; returns the violations.
std::vector<std::string> check(const std::string& path, Model& model) {
  std::vector<std::string> problems;
  Result<std::string> bytes = readFile(path);
  if (!bytes) return {"no state file: " + bytes.error().message()};
  Result<dispatcher::DispatcherState> state = json::decode<dispatcher::DispatcherState>(*bytes);
  if (!state) return {"state file does not parse: " + state.error().message()};

  std::map<int64_t, int> seen;
  for (const auto& [name, slot] : state->slots) {
    if (slot.status == "busy") ++seen[slot.assignedIssue];
  }
  for (const dispatcher::QueuedWork& work : state->queue) ++seen[work.evt.issue];

  std::lock_guard lock(model.mu);
  const std::set<int64_t> maybeFinished =
      model.unansweredFree.empty() ? std::set<int64_t>{} : model.received[model.unansweredFree];
  for (int64_t issue : model.live) {
    auto it = seen.find(issue);
    if (it == seen.end() && !maybeFinished.contains(issue)) {
      problems.push_back(fmt::format("acknowledged request for issue {} is lost", issue));
    }
  }
  for (const auto& [issue, count] : seen) {
    if (count > 1) problems.push_back(fmt::format("issue {} is held {} times", issue, count));
  }
  for (const auto& [name, pr] : model.openedPr) {
    auto it = state->slots.find(name);
    const bool newer = name == model.unansweredPrSlot && it != state->slots.end() &&
                       it->second.openedPr == model.unansweredPr;
    if (it == state->slots.end() || (it->second.openedPr != pr && !newer)) {
      problems.push_back(fmt::format("acknowledged opened PR {} of {} is lost", pr, name));
    }
  }
  return problems;
}

}  // namespace

int main(int argc, char** argv) {
  testing::enterPrivateNetns("OSTIK_BENCH_NETNS", argc, argv);

  const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  const std::string ostik = argc > 2 ? std::string(argv[2]) : std::string(OSTIK_BINARY);
  char dirTemplate[] = "/tmp/ostik-crash-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return 2;
  const std::string dir = dirTemplate;
  const std::string statePath = dir + "/state.json";
  const std::string errPath = dir + "/dispatcher.err";

  Model model;
  Fake relay([](ServerRequest&, ServerResponse& rs) { rs.status = 201; });
  // Forgejo keeps every comment, the dispatcher's answers included, and
  // lists them to the catch-up.
  constexpr const char* kRepo = "quillfen/ostik";
  constexpr const char* kForgejoToken = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b";
  fakes::FakeForgejo forgejoData;
  forgejoData.addUser("ostik-bot");
  forgejoData.addToken("ostik-bot", {"write:issue", "write:repository", "read:user"},
                       kForgejoToken);
  forgejoData.addRepo(kRepo);
  Fake forgejo([&forgejoData](ServerRequest& rq, ServerResponse& rs) {
    fakes::FakeReply reply =
        forgejoData.handle({rq.method(), rq.target(), rq.headers(), rq.readBody(1 << 20)});
    rs.status = reply.status;
    rs.headers = std::move(reply.headers);
    rs.body = std::move(reply.body);
  });
  std::set<int64_t> written;     // issues with a /claude comment, one each
  uint64_t relayDeliveries = 0;  // deliveries answered 200, repeats included
  uint64_t onlyInForgejo = 0;    // comments the relay never delivered
  std::vector<std::unique_ptr<SlotListener>> slots;
  for (int i = 1; i <= 3; ++i) slots.push_back(makeSlot(fmt::format("ostik-slot-{}", i), model));

  std::mt19937 random(12345);
  HttpClient client(5s);
  int64_t nextIssue = 1;
  int64_t nextPr = 1000000;  // never an issue number: no request finds a PR owner
  int violations = 0;
  int kills = 0;
  uint64_t checked = 0;
  std::size_t largestQueue = 0;

  auto argsFor = [&](int port) {
    std::vector<std::string> args = {
        "dispatcher",       "run",         "--port",        std::to_string(port),
        "--relay",          relay.url(),   "--forgejo-url", forgejo.url(),
        "--forgejo-token",  kForgejoToken, "--state-file",  statePath,
        "--commenters",     "any",         "--catch-up",    "1h",
        "--catch-up-every", "1s"};
    for (const auto& slot : slots) {
      args.insert(args.end(), {"--slot", slot->name + "=" + slot->fake->url()});
    }
    return args;
  };

  for (int round = 0; round < rounds; ++round) {
    {
      std::lock_guard lock(model.mu);
      model.round = round;
    }
    const int port = 20000 + round % 5000;
    const std::vector<std::string> args = argsFor(port);
    const pid_t pid = startDispatcher(ostik, args, errPath);
    if (pid < 0) {
      std::fprintf(stderr, "cannot start %s\n", ostik.c_str());
      return 2;
    }
    const std::string base = fmt::format("http://127.0.0.1:{}", port);
    bool up = false;
    for (int attempt = 0; attempt < 200 && !up; ++attempt) {
      Result<HttpResponse> health = client.get(base + "/healthz");
      up = health && health->status == 200;
      if (!up) std::this_thread::sleep_for(10ms);
    }
    if (!up) {
      std::fprintf(stderr, "round %d: the dispatcher never served; see %s\n", round,
                   errPath.c_str());
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return 2;
    }

    // The kill comes at a random moment while the driver is busy.
    std::atomic<bool> killed{false};
    const auto killAfter = std::chrono::milliseconds(20 + random() % 280);
    std::thread killer([&] {
      std::this_thread::sleep_for(killAfter);
      ::kill(pid, SIGKILL);
      killed = true;
    });

    while (!killed) {
      const unsigned op = random() % 100;
      if (op < 45) {
        const int64_t issue = nextIssue++;
        const std::string comment = fmt::format("/claude work {}", issue);
        forgejoData.addIssue(kRepo, issue);
        forgejoData.addComment(
            kRepo, issue, {.user = "mira", .body = comment, .created = Timestamp::now().format()});
        written.insert(issue);
        const unsigned delivery = random() % 15;
        if (delivery >= 10) {
          ++onlyInForgejo;  // a lost delivery: only the catch-up finds it
          continue;
        }
        const std::string body = fmt::format(
            R"({{"event":"issue_comment","repo":"quillfen/ostik","issue":{},"user":"mira","comment":"{}"}})",
            issue, comment);
        for (unsigned times = delivery < 2 ? 2 : 1; times > 0; --times) {
          Result<HttpResponse> r = client.postJson(base + "/wakeup", body);
          if (r && r->status == 200) {
            std::lock_guard lock(model.mu);
            model.live.insert(issue);
            ++model.answered;
            ++relayDeliveries;
          }
        }
      } else if (op < 85) {
        const std::string& name = slots[random() % slots.size()]->name;
        {
          std::lock_guard lock(model.mu);
          model.unansweredFree = name;
        }
        Result<HttpResponse> r =
            client.postJson(base + "/slot/free", fmt::format(R"({{"slot":"{}"}})", name));
        if (r && r->status == 200) {
          std::lock_guard lock(model.mu);
          model.unansweredFree.clear();
          ++model.answered;
          for (int64_t issue : model.received[name]) model.live.erase(issue);
          model.received[name].clear();
        }
      } else {
        const std::string& name = slots[random() % slots.size()]->name;
        const int64_t pr = nextPr++;
        {
          std::lock_guard lock(model.mu);
          model.unansweredPrSlot = name;
          model.unansweredPr = pr;
        }
        Result<HttpResponse> r = client.postJson(
            base + "/slot/opened-pr", fmt::format(R"({{"slot":"{}","pr":{}}})", name, pr));
        if (r && r->status == 200) {
          std::lock_guard lock(model.mu);
          model.openedPr[name] = pr;
          model.unansweredPrSlot.clear();
          ++model.answered;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3));
    }
    killer.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      std::fprintf(stderr, "round %d: the dispatcher ended before the kill; see %s\n", round,
                   errPath.c_str());
      return 2;
    }
    ++kills;

    const std::vector<std::string> problems = check(statePath, model);
    for (const std::string& problem : problems) {
      ++violations;
      std::printf("round %d: %s\n", round, problem.c_str());
    }
    if (!problems.empty() && std::getenv("CRASH_VERBOSE") != nullptr) {
      Result<std::string> state = readFile(statePath);
      Result<std::string> log = readFile(errPath);
      std::printf("--- state file\n%s\n--- dispatcher log\n%s\n", state ? state->c_str() : "",
                  log ? log->c_str() : "");
    }
    {
      std::lock_guard lock(model.mu);
      checked += model.live.size() + model.openedPr.size();
      // An unanswered change may have happened: from now on it counts as
      // done if the file shows it, and its work as finished either way.
      if (!model.unansweredFree.empty()) {
        for (int64_t issue : model.received[model.unansweredFree]) model.live.erase(issue);
        model.received[model.unansweredFree].clear();
        model.unansweredFree.clear();
      }
      if (!model.unansweredPrSlot.empty()) {
        Result<std::string> bytes = readFile(statePath);
        auto state = bytes ? json::decode<dispatcher::DispatcherState>(*bytes)
                           : Result<dispatcher::DispatcherState>(bytes.error());
        if (state && state->slots[model.unansweredPrSlot].openedPr == model.unansweredPr) {
          model.openedPr[model.unansweredPrSlot] = model.unansweredPr;
        }
        model.unansweredPrSlot.clear();
      }
    }
    if (Result<std::string> bytes = readFile(statePath); bytes) {
      if (auto state = json::decode<dispatcher::DispatcherState>(*bytes); state) {
        largestQueue = std::max(largestQueue, state->queue.size());
      }
    }
  }

  // One last run, not killed: its catch-up finds what the relay never
  // delivered, or what a kill cut before it was recorded.
  {
    {
      std::lock_guard lock(model.mu);
      model.round = rounds;
    }
    const int port = 20000 + rounds % 5000;
    const pid_t pid = startDispatcher(ostik, argsFor(port), errPath);
    const std::size_t listings = forgejoData.repoCommentListings();
    for (int i = 0; i < 300 && forgejoData.repoCommentListings() < listings + 2; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  Result<std::string> finalBytes = readFile(statePath);
  auto finalState = finalBytes ? json::decode<dispatcher::DispatcherState>(*finalBytes)
                               : Result<dispatcher::DispatcherState>(finalBytes.error());
  std::set<int64_t> held;
  if (finalState) {
    for (const auto& [name, slot] : finalState->slots) {
      if (slot.status == "busy") held.insert(slot.assignedIssue);
    }
    for (const dispatcher::QueuedWork& work : finalState->queue) held.insert(work.evt.issue);
  }
  std::lock_guard lock(model.mu);
  int lost = 0, twice = 0, twiceInOneRun = 0, answeredTwice = 0;
  auto count = [](const std::vector<fakes::FakeForgejo::Comment>& comments,
                  std::string_view prefix) {
    return std::count_if(comments.begin(), comments.end(),
                         [&](const auto& c) { return c.body.starts_with(prefix); });
  };
  for (int64_t issue : written) {
    const std::vector<int> rounds = model.dispatches[issue];
    if (rounds.empty() && !held.contains(issue)) {
      ++lost;
      std::printf("comment on issue %lld was never handled\n", static_cast<long long>(issue));
    }
    if (rounds.size() > 1) {
      ++twice;
      // The same run twice is the dispatcher's fault; runs apart are a
      // kill between the slot's answer and the save that records it.
      const bool oneRun = std::adjacent_find(rounds.begin(), rounds.end()) != rounds.end();
      twiceInOneRun += oneRun ? 1 : 0;
      std::string where;
      for (int r : rounds) where += fmt::format(" {}", r);
      std::printf("comment on issue %lld reached slots %zu times, in rounds%s\n",
                  static_cast<long long>(issue), rounds.size(), where.c_str());
    }
    // A queued request is answered when queued and again when picked up;
    // each kind of answer comes once at most.
    const auto comments = forgejoData.comments(kRepo, issue);
    if (count(comments, "Picked up") + count(comments, "**") > 1 ||
        count(comments, "All slots are currently busy") > 1) {
      ++answeredTwice;
      std::printf("comment on issue %lld was answered twice\n", static_cast<long long>(issue));
    }
  }
  violations += lost + twice + answeredTwice;
  std::printf(
      "crash consistency: %d kills, %llu answered changes, %llu checks of live changes after "
      "kills, %zu requests still live, largest queue %zu\n",
      kills, static_cast<unsigned long long>(model.answered),
      static_cast<unsigned long long>(checked), model.live.size(), largestQueue);
  std::printf(
      "comments: %zu written, %llu relay deliveries answered (repeats included), %llu only in "
      "Forgejo; lost %d, answered twice %d, reached a slot twice %d (%d of them within one run)\n",
      written.size(), static_cast<unsigned long long>(relayDeliveries),
      static_cast<unsigned long long>(onlyInForgejo), lost, answeredTwice, twice, twiceInOneRun);
  std::printf("violations %d\n", violations);
  std::filesystem::remove_all(dir);
  return violations == 0 ? 0 : 1;
}
