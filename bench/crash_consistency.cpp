// Kills the dispatcher at random moments and checks that its state file
// always holds every change it acknowledged.
//
// Runs `ostik dispatcher run` against fakes on 127.0.0.1 (a relay, Forgejo
// and three slot listeners), inside a private network namespace of its own
// (loopback plus a veth with a test address, as the dispatcher needs a LAN
// address), so nothing leaves the machine. Each round starts the
// dispatcher on the state file the last round left, drives it with new
// /claude requests, slot-free notices and opened-PR notices while its queue
// drains run, SIGKILLs it after a random time, and reads the file:
//   - it parses;
//   - every request answered 200 and not finished since (its slot was
//     freed by an answered /slot/free) is there exactly once: busy on a
//     slot or waiting in the queue;
//   - every answered /slot/opened-pr shows on its slot.
// Prints the rounds, the changes checked and every violation; exits 1 if
// there was one. It is a measurement, not a test: run it by hand.
//
//   build/crash_consistency [rounds] [path to ostik]   (root; default 300)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "core/http_client.h"
#include "core/http_server.h"
#include "core/io.h"
#include "core/json.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/event.h"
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
  slot->fake = std::make_unique<Fake>([name, &model](ServerRequest& rq, ServerResponse& rs) {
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
      const json::Value* event = msg->find("event");
      const json::Value* issue = msg->find("issue");
      if (event && event->isString() && event->asString() == "dispatch" && issue &&
          issue->isNumber()) {
        std::lock_guard lock(model.mu);
        model.received[name].insert(issue->asNumber().i);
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
  Fake forgejo([](ServerRequest&, ServerResponse& rs) {
    rs.status = 201;
    rs.body = R"({"id":1})";
  });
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

  for (int round = 0; round < rounds; ++round) {
    const int port = 20000 + round % 5000;
    std::vector<std::string> args = {
        "dispatcher",      "run",       "--port",           std::to_string(port),
        "--relay",         relay.url(), "--forgejo-url",    forgejo.url(),
        "--forgejo-token", "t",         "--state-file",     statePath,
        "--commenters",    "any",       "--confirm-events", "off"};
    for (const auto& slot : slots) {
      args.insert(args.end(), {"--slot", slot->name + "=" + slot->fake->url()});
    }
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
        const std::string body = fmt::format(
            R"({{"event":"issue_comment","repo":"quillfen/ostik","issue":{},"comment":"/claude work {}"}})",
            issue, issue);
        Result<HttpResponse> r = client.postJson(base + "/wakeup", body);
        if (r && r->status == 200) {
          std::lock_guard lock(model.mu);
          model.live.insert(issue);
          ++model.answered;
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

  std::lock_guard lock(model.mu);
  std::printf(
      "crash consistency: %d kills, %llu answered changes, %llu checks of live changes after "
      "kills, %zu requests still live, largest queue %zu, violations %d\n",
      kills, static_cast<unsigned long long>(model.answered),
      static_cast<unsigned long long>(checked), model.live.size(), largestQueue, violations);
  std::filesystem::remove_all(dir);
  return violations == 0 ? 0 : 1;
}
