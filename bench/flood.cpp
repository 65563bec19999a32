// Tries `ostik dispatcher run` as a hostile peer on its network would: one
// chunk-extension flood and one header flood, then 1,100 idle connections
// with a `/claude` event sent through them, then 10,000 idle connections and
// some slow ones that send one header byte every few seconds. Prints the
// dispatcher's RSS, its thread count, the answer time of a normal request
// under that load, what the floods were answered, how long the slow
// connections were held, and whether the event was dispatched and saved;
// last, at the connection cap, keep-alive clients busy while newcomers make
// idle connections close, and whether the dispatcher is still alive; then
// 1,000 unfinished headers of nearly 1 MiB, with RSS while held and after.
// It asserts nothing.
//
// Everything runs inside a private network namespace (loopback plus a veth
// whose one end carries 198.18.0.10, the LAN address the dispatcher puts in
// its callback URL). The relay, the slot and the forge are one stand-in
// server in this process.
//
// Then 100 queued requests with 60 KB intents and 400 connections that ask
// for the status page and never read it, with RSS while held and after; and
// 96 connections that send /wakeup bodies a byte a second, and how long a
// /claude event, /slot/free and /healthz take meanwhile.
//
//   build/flood [path/to/ostik [scene,...]]
//
// The scenes, all by default: floods, idle, crowd, eviction, big-headers,
// big-page, slow-bodies. The chosen scenes run FLOOD_RUNS times (3 by
// default), each time against a dispatcher started afresh, and a summary
// ends the output: per scene the worst peak RSS (the process's peak is
// reset before each scene), the worst RSS 10 s after its connections closed,
// and whether the bounds for the status page readers and the unfinished
// headers were kept in every run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "core/http_server.h"
#include "core/unique_fd.h"
#include "support/private_netns.h"
#include "support/read_file.h"

using namespace ostik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

void raiseOwnFileLimit() {
  rlimit limits{};
  getrlimit(RLIMIT_NOFILE, &limits);
  limits.rlim_cur = limits.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limits);
}

int freePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A non-blocking connect to 127.0.0.1:port; the connection may still be
// under way when this returns.
UniqueFd startConnect(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

struct ProcessFigures {
  long rssKiB = 0;
  long peakRssKiB = 0;
  long threads = 0;
  long descriptors = 0;
};

ProcessFigures figures(pid_t pid) {
  ProcessFigures result;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    fields >> key >> value;
    if (key == "VmRSS:") result.rssKiB = value;
    if (key == "VmHWM:") result.peakRssKiB = value;
    if (key == "Threads:") result.threads = value;
  }
  std::error_code ec;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    ++result.descriptors;
  }
  return result;
}

void printFigures(const char* when, pid_t pid) {
  ProcessFigures f = figures(pid);
  std::printf("  %-44s RSS %6.1f MiB (peak %6.1f MiB), %3ld threads, %5ld descriptors\n", when,
              f.rssKiB / 1024.0, f.peakRssKiB / 1024.0, f.threads, f.descriptors);
}

// The process's open-file limits as it reports them.
std::string openFileLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) {
      std::istringstream fields(line.substr(14));
      std::string soft, hard;
      fields >> soft >> hard;
      return "open files " + soft + " (hard " + hard + ")";
    }
  }
  return "open files unknown";
}

// The time a fresh connection takes to get an answer to GET /healthz.
std::string normalRequest(int port) {
  HttpClient client(10s);
  auto started = Clock::now();
  auto answer = client.get("http://127.0.0.1:" + std::to_string(port) + "/healthz");
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (!answer) return "failed after " + std::to_string(ms) + " ms: " + answer.error().message();
  char text[64];
  std::snprintf(text, sizeof text, "HTTP %d in %.1f ms", answer->status, ms);
  return text;
}

// Sends `head`, then `filler` over and over until the server answers or
// closes, or `cap` bytes went out. Returns the answer's status line.
std::string flood(int port, const std::string& head, char filler, std::size_t cap,
                  std::size_t* sent) {
  UniqueFd fd = startConnect(port);
  pollfd connected{fd.get(), POLLOUT, 0};
  ::poll(&connected, 1, 2000);
  std::string block(64 * 1024, filler);
  std::string pending = head;
  *sent = 0;
  std::string answer;
  auto until = Clock::now() + 60s;
  while (Clock::now() < until) {
    pollfd p{fd.get(), static_cast<short>(POLLIN | (*sent < cap ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n > 0) answer.append(buffer, static_cast<std::size_t>(n));
      if (n <= 0 || answer.find("\r\n") != std::string::npos) break;
      continue;
    }
    if (pending.empty()) pending = block;
    ssize_t n = ::send(fd.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN) continue;
      break;
    }
    *sent += static_cast<std::size_t>(n);
    pending.erase(0, static_cast<std::size_t>(n));
  }
  auto end = answer.find("\r\n");
  return end == std::string::npos ? "(closed without an answer)" : answer.substr(0, end);
}

// Opens connections until `count` are held, each waiting at most a while to
// be established. Returns how many are connected.
std::size_t holdIdle(int port, std::vector<UniqueFd>& held, std::size_t count) {
  std::vector<UniqueFd> fresh;
  while (held.size() + fresh.size() < count) {
    UniqueFd fd = startConnect(port);
    if (!fd) break;
    fresh.push_back(std::move(fd));
  }
  std::size_t connected = 0;
  auto until = Clock::now() + 20s;
  for (auto& fd : fresh) {
    pollfd p{fd.get(), POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) > 0) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) ++connected;
    }
    held.push_back(std::move(fd));
  }
  return connected;
}

// How many of the held connections the server has not closed.
std::size_t stillOpen(const std::vector<UniqueFd>& held) {
  std::size_t open = 0;
  for (const auto& fd : held) {
    char byte;
    ssize_t n = ::recv(fd.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n < 0 && errno == EAGAIN) ++open;
  }
  return open;
}

// Connections that send `head` at once and then one byte of `trickled`
// every `pause` (by default, a request's header byte by byte); records how
// long each was held before the server closed it.
class SlowClients {
 public:
  SlowClients(int port, int count, std::chrono::seconds pause, std::string head = "",
              std::string trickled = "GET /healthz HTTP/1.1\r\nHost: flood\r\nX-Slow: " +
                                     std::string(200, 's') + "\r\n\r\n")
      : head_(std::move(head)), trickled_(std::move(trickled)) {
    for (int i = 0; i < count; ++i) fds_.push_back(startConnect(port));
    thread_ = std::thread([this, pause] { run(pause); });
  }
  ~SlowClients() {
    stop_ = true;
    thread_.join();
  }
  // Seconds the longest-held connection lasted, and how many are still open.
  std::pair<double, int> wait(std::chrono::seconds atMost) {
    auto until = Clock::now() + atMost;
    while (Clock::now() < until && open_ > 0) std::this_thread::sleep_for(200ms);
    return {longest_.load(), open_.load()};
  }
  int open() const { return open_; }

 private:
  void run(std::chrono::seconds pause) {
    std::vector<bool> closed(fds_.size(), false);
    open_ = static_cast<int>(fds_.size());
    auto started = Clock::now();
    if (!head_.empty()) {
      for (auto& fd : fds_) {
        pollfd p{fd.get(), POLLOUT, 0};
        ::poll(&p, 1, 2000);
        ::send(fd.get(), head_.data(), head_.size(), MSG_NOSIGNAL);
      }
    }
    for (std::size_t step = 0; step < trickled_.size() && !stop_ && open_ > 0; ++step) {
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (closed[i]) continue;
        char byte;
        ssize_t peek = ::recv(fds_[i].get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        bool gone = peek == 0 || (peek < 0 && errno != EAGAIN) ||
                    ::send(fds_[i].get(), &trickled_[step], 1, MSG_NOSIGNAL) < 0;
        if (gone) {
          closed[i] = true;
          --open_;
          double held = std::chrono::duration<double>(Clock::now() - started).count();
          longest_ = std::max(longest_.load(), held);
        }
      }
      for (auto until = Clock::now() + pause; Clock::now() < until && !stop_;) {
        std::this_thread::sleep_for(100ms);
      }
    }
  }

  const std::string head_;
  const std::string trickled_;
  std::vector<UniqueFd> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::atomic<double> longest_{0};
};

// A POST of `body` to `path` on a fresh connection: its status and time.
std::string timedPost(int port, const std::string& path, const std::string& body) {
  HttpClient client(10s);
  auto started = Clock::now();
  auto answer = client.postJson("http://127.0.0.1:" + std::to_string(port) + path, body);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (!answer) return "failed after " + std::to_string(ms) + " ms: " + answer.error().message();
  char text[64];
  std::snprintf(text, sizeof text, "HTTP %d in %.1f ms", answer->status, ms);
  return text;
}

// The relay, the slot "ostik-slot-1" and the forge in one: registrations,
// the identity check and comments are accepted; dispatches are counted.
class StandIn {
 public:
  StandIn()
      : server_("127.0.0.1", 0, [this](ServerRequest& request, ServerResponse& response) {
          request.readBody(1 << 20);
          if (request.path() == "/healthz") {
            response.setHeader("Content-Type", "application/json");
            response.body = R"({"slot":"ostik-slot-1","status":"ok"})"
                            "\n";
          } else if (request.path() == "/wakeup") {
            ++dispatches_;
          } else if (request.method() == "POST" && request.path() != "/register") {
            response.status = 201;
            response.setHeader("Content-Type", "application/json");
            response.body = "{}";
          }
        }) {
    if (Status listening = server_.listen(); !listening) {
      std::fprintf(stderr, "stand-in: %s\n", listening.error().message().c_str());
      std::exit(1);
    }
    thread_ = std::thread([this] { (void)server_.serve(); });
  }
  ~StandIn() {
    server_.close();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  int dispatches() const { return dispatches_; }

 private:
  HttpServer server_;
  std::thread thread_;
  std::atomic<int> dispatches_{0};
};

// Forgets the process's peak RSS, so that the next reading of VmHWM is the
// peak of what follows.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The worst figures of a scene over all runs, in KiB.
struct SceneWorst {
  long peakKiB = 0;           // VmHWM while the scene ran
  long afterKiB = 0;          // RSS once its connections had gone
  long afterOverRestKiB = 0;  // that, less the RSS at rest of its run
  bool drained = false;       // whether the scene measures an after
};

class Worst {
 public:
  void peak(const std::string& scene, pid_t pid) {
    SceneWorst& worst = scene_[scene];
    worst.peakKiB = std::max(worst.peakKiB, figures(pid).peakRssKiB);
  }
  void after(const std::string& scene, pid_t pid, long restKiB) {
    SceneWorst& worst = scene_[scene];
    const long rss = figures(pid).rssKiB;
    worst.drained = true;
    worst.afterKiB = std::max(worst.afterKiB, rss);
    worst.afterOverRestKiB = std::max(worst.afterOverRestKiB, rss - restKiB);
  }
  void rest(long kiB) { restKiB_ = std::max(restKiB_, kiB); }

  void print(int runs) const {
    std::printf("\nworst of %d run(s):\n", runs);
    std::printf("  at rest: RSS %.1f MiB\n", restKiB_ / 1024.0);
    for (const auto& [scene, worst] : scene_) {
      std::printf("  %-12s peak %7.1f MiB", scene.c_str(), worst.peakKiB / 1024.0);
      if (worst.drained) {
        std::printf(", after %7.1f MiB (%+.1f MiB over its rest)", worst.afterKiB / 1024.0,
                    worst.afterOverRestKiB / 1024.0);
      }
      std::printf("\n");
    }
    // The bounds the service keeps under these peers.
    if (auto it = scene_.find("big-page"); it != scene_.end()) {
      std::printf("  bound: 400 unread status pages peak under 256 MiB: %s\n",
                  it->second.peakKiB < 256 * 1024 ? "met" : "MISSED");
    }
    if (auto it = scene_.find("big-headers"); it != scene_.end() && it->second.drained) {
      std::printf(
          "  bound: 10 s after 1,000 unfinished headers closed, within 64 MiB of rest: %s\n",
          it->second.afterOverRestKiB <= 64 * 1024 ? "met" : "MISSED");
    }
  }

 private:
  std::map<std::string, SceneWorst> scene_;
  long restKiB_ = 0;
};
}  // namespace

namespace {

// One run of the chosen scenes against a dispatcher started for it.
int runScenes(const std::string& ostik, StandIn& standIn,
              const std::function<bool(const std::string&)>& runs, Worst& worst) {
  char dirTemplate[] = "/tmp/ostik-flood.XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  const std::string stateFile = dir + "/state.json";
  const int port = freePort();

  // Started with the common default soft limit of 1,024 descriptors, as a
  // service usually is: the dispatcher raises it itself.
  std::vector<std::string> args = {"/bin/sh",
                                   "-c",
                                   "ulimit -Sn 1024 && exec \"$0\" \"$@\"",
                                   ostik,
                                   "dispatcher",
                                   "run",
                                   "--repo",
                                   "quillfen/ostik",
                                   "--port",
                                   std::to_string(port),
                                   "--relay",
                                   standIn.url(),
                                   "--slot",
                                   "ostik-slot-1=" + standIn.url(),
                                   "--forgejo-url",
                                   standIn.url(),
                                   "--forgejo-token",
                                   "bench",
                                   "--commenters",
                                   "any",
                                   "--confirm-events",
                                   "off",
                                   "--state-file",
                                   stateFile};
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = dir + "/dispatcher.log";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, raw.data(), environ) != 0) {
    std::perror("spawn ostik");
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);

  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(100ms);
    up = HttpClient(1s).get("http://127.0.0.1:" + std::to_string(port) + "/healthz").ok();
  }
  if (!up) {
    std::fprintf(stderr, "dispatcher did not come up; its log:\n%s",
                 ostik::testing::readFile(log).c_str());
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 1;
  }

  std::printf("dispatcher pid %d on port %d, %s\n", pid, port, openFileLimits(pid).c_str());
  printFigures("at rest", pid);
  const long restKiB = figures(pid).rssKiB;
  worst.rest(restKiB);

  if (runs("floods")) {
    resetPeak(pid);
    std::printf("floods (one connection each, up to 300 MiB):\n");
    std::size_t sent = 0;
    std::string answer = flood(port,
                               "POST /wakeup HTTP/1.1\r\nHost: flood\r\nContent-Type: "
                               "application/json\r\nTransfer-Encoding: chunked\r\n\r\n1;",
                               'a', 300u << 20, &sent);
    std::printf("  chunk extension: answered \"%s\" after %.2f MiB sent\n", answer.c_str(),
                sent / 1048576.0);
    printFigures("after the chunk-extension flood", pid);
    answer =
        flood(port, "GET /healthz HTTP/1.1\r\nHost: flood\r\nX-Flood: ", 'h', 300u << 20, &sent);
    std::printf("  header: answered \"%s\" after %.2f MiB sent\n", answer.c_str(),
                sent / 1048576.0);
    printFigures("after the header flood", pid);
    worst.peak("floods", pid);
  }

  std::vector<UniqueFd> idle;
  std::size_t connected = 0;
  if (runs("idle")) {
    resetPeak(pid);
    const int dispatchedBefore = standIn.dispatches();
    connected = holdIdle(port, idle, 1100);
    std::printf("1,100 idle connections (%zu connected):\n", connected);
    std::this_thread::sleep_for(1s);
    printFigures("holding them", pid);
    std::printf("  normal request: %s\n", normalRequest(port).c_str());
    const std::string event =
        R"({"event":"issue_comment","repo":"quillfen/ostik","issue":42,"title":"Login redirect loops",)"
        R"("user":"maren","comment":"/claude fix the login redirect"})";
    auto posted =
        HttpClient(30s).postJson("http://127.0.0.1:" + std::to_string(port) + "/wakeup", event);
    bool dispatched = false;
    for (int i = 0; i < 50 && !dispatched; ++i) {
      dispatched = standIn.dispatches() > dispatchedBefore;
      if (!dispatched) std::this_thread::sleep_for(100ms);
    }
    const std::string state = ostik::testing::readFile(stateFile);
    const bool saved = state.find("\"busy\"") != std::string::npos &&
                       state.find("\"assigned_issue\": 42") != std::string::npos;
    std::printf("  /claude event: answered %s, dispatched to the slot: %s, saved busy: %s\n",
                posted ? std::to_string(posted->status).c_str() : posted.error().message().c_str(),
                dispatched ? "yes" : "no", saved ? "yes" : "no");
    worst.peak("idle", pid);
  }

  int status = 0;
  if (runs("crowd")) {
    std::printf("10,000 idle connections and 20 slow ones (a header byte every 5 s):\n");
    resetPeak(pid);
    SlowClients slow(port, 20, 5s);
    auto started = Clock::now();
    connected += holdIdle(port, idle, 10000);
    std::printf("  opened in %.1f s (%zu connected)\n",
                std::chrono::duration<double>(Clock::now() - started).count(), connected);
    std::this_thread::sleep_for(2s);
    printFigures("holding them", pid);
    std::printf("  open at the server: %zu of %zu\n", stillOpen(idle), idle.size());
    for (int i = 0; i < 3; ++i) std::printf("  normal request: %s\n", normalRequest(port).c_str());
    auto [longest, open] = slow.wait(60s);
    std::printf("  slow connections: longest held %.1f s, %d still open after 60 s\n", longest,
                open);
    printFigures("at the end", pid);
    worst.peak("crowd", pid);
  }

  if (runs("eviction")) {
    // At the connection cap, newcomers make idle connections close while
    // keep-alive clients keep rewriting their own connections' deadlines.
    // FLOOD_EVICTION_SECONDS makes it last longer, e.g. under a sanitizer.
    const char* secondsText = std::getenv("FLOOD_EVICTION_SECONDS");
    const int seconds = std::clamp(secondsText ? std::atoi(secondsText) : 10, 1, 600);
    std::printf(
        "eviction at the cap: 6 keep-alive clients on /healthz for %d s, newcomers "
        "arriving:\n",
        seconds);
    std::atomic<bool> busyDone = false;
    std::atomic<long> busyAnswered = 0, busyFailed = 0;
    std::vector<std::thread> busy;
    for (int i = 0; i < 6; ++i) {
      busy.emplace_back([&] {
        HttpClient client(5s);
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
        for (long n = 0; n < 10000000 && !busyDone; ++n) {
          auto got = client.get(url);
          ++(got && got->status == 200 ? busyAnswered : busyFailed);
        }
      });
    }
    std::size_t newcomers = 0;
    for (auto until = Clock::now() + std::chrono::seconds(seconds); Clock::now() < until;) {
      std::vector<UniqueFd> batch;
      newcomers += holdIdle(port, batch, 200);
      std::this_thread::sleep_for(200ms);
    }
    busyDone = true;
    for (auto& thread : busy) thread.join();
    const bool alive = waitpid(pid, &status, WNOHANG) == 0;
    std::printf("  dispatcher alive: %s; %ld answered, %ld failed; %zu newcomers connected\n",
                alive ? "yes" : "NO", busyAnswered.load(), busyFailed.load(), newcomers);
    std::printf("  normal request: %s\n", normalRequest(port).c_str());
  }
  if (!idle.empty()) {
    idle.clear();
    std::this_thread::sleep_for(3s);
    printFigures("3 s after the idle connections closed", pid);
  }

  if (runs("big-headers")) {
    // Unfinished headers just under the header limit, held open: what the
    // server keeps of them, and whether it hands the memory back after.
    constexpr std::size_t kBigHeaders = 1000;
    std::printf("%zu connections each sending an unfinished header of nearly 1 MiB:\n",
                kBigHeaders);
    resetPeak(pid);
    std::vector<UniqueFd> big;
    holdIdle(port, big, kBigHeaders);
    const std::string head = "GET /healthz HTTP/1.1\r\nHost: flood\r\nX-Big: ";
    const std::string filler(1000000 - head.size(), 'b');
    std::vector<std::size_t> sentTo(big.size(), 0);
    const std::string whole = head + filler;
    for (auto until = Clock::now() + 30s; Clock::now() < until;) {
      bool pending = false;
      for (std::size_t i = 0; i < big.size(); ++i) {
        if (sentTo[i] >= whole.size()) continue;
        ssize_t n = ::send(big[i].get(), whole.data() + sentTo[i], whole.size() - sentTo[i],
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sentTo[i] += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN) sentTo[i] = whole.size();
        pending = pending || sentTo[i] < whole.size();
      }
      if (!pending) break;
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(1s);
    printFigures("holding them", pid);
    std::printf("  normal request: %s\n", normalRequest(port).c_str());
    big.clear();
    std::this_thread::sleep_for(3s);
    printFigures("3 s after they closed", pid);
    std::this_thread::sleep_for(7s);
    printFigures("10 s after they closed", pid);
    worst.peak("big-headers", pid);
    worst.after("big-headers", pid, restKiB);
  }

  if (runs("big-page")) {
    // A queue of long intents makes the status page large; clients that ask
    // for it and never read must not make the dispatcher hold a copy each.
    std::printf(
        "100 queued requests with 60 KB intents, then 400 connections asking for / and "
        "never reading:\n");
    resetPeak(pid);
    const std::string intent(60000, 'i');
    int accepted = 0;
    for (int i = 0; i < 100; ++i) {
      const std::string event = R"({"event":"issue_comment","repo":"quillfen/ostik","issue":)" +
                                std::to_string(1000 + i) +
                                R"(,"title":"Long","user":"maren","comment":"/claude )" + intent +
                                R"("})";
      auto posted =
          HttpClient(30s).postJson("http://127.0.0.1:" + std::to_string(port) + "/wakeup", event);
      if (posted && posted->status == 200) ++accepted;
    }
    auto page = HttpClient(30s).get("http://127.0.0.1:" + std::to_string(port) + "/");
    std::printf("  events accepted: %d of 100; the page: %s, %zu bytes\n", accepted,
                page ? std::to_string(page->status).c_str() : page.error().message().c_str(),
                page ? page->body.size() : 0);
    printFigures("before the readers", pid);
    std::vector<UniqueFd> readers;
    holdIdle(port, readers, 400);
    const std::string ask = "GET / HTTP/1.1\r\nHost: flood\r\n\r\n";
    for (auto& reader : readers) {
      (void)::send(reader.get(), ask.data(), ask.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    std::this_thread::sleep_for(3s);
    printFigures("holding them", pid);
    for (int i = 0; i < 3; ++i) std::printf("  normal request: %s\n", normalRequest(port).c_str());
    readers.clear();
    std::this_thread::sleep_for(3s);
    printFigures("3 s after they closed", pid);
    std::this_thread::sleep_for(7s);
    printFigures("10 s after they closed", pid);
    worst.peak("big-page", pid);
    worst.after("big-page", pid, restKiB);
  }

  if (runs("slow-bodies")) {
    // Bodies that arrive a byte a second, on as many connections as the
    // workers and their backlog together: none of them may keep the relay's
    // events, the slots' notices or the health check waiting.
    std::printf("96 connections sending /wakeup bodies a byte a second:\n");
    resetPeak(pid);
    SlowClients bodies(port, 96, 1s,
                       "POST /wakeup HTTP/1.1\r\nHost: flood\r\nContent-Type: "
                       "application/json\r\nContent-Length: 60000\r\n\r\n",
                       std::string(60000, ' '));
    std::this_thread::sleep_for(3s);
    printFigures("holding them", pid);
    const std::string slowEvent =
        R"({"event":"issue_comment","repo":"quillfen/ostik","issue":43,"title":"Slow bodies",)"
        R"("user":"maren","comment":"/claude look at the slow bodies"})";
    std::printf("  /claude event: %s\n", timedPost(port, "/wakeup", slowEvent).c_str());
    std::printf("  /slot/free: %s\n",
                timedPost(port, "/slot/free", R"({"slot":"ostik-slot-1"})").c_str());
    std::printf("  /healthz: %s\n", normalRequest(port).c_str());
    std::printf("  slow connections still open: %d of 96\n", bodies.open());
    worst.peak("slow-bodies", pid);
  }

  kill(pid, SIGTERM);
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  testing::enterPrivateNetns("OSTIK_BENCH_NETNS", argc, argv);
  raiseOwnFileLimit();
  signal(SIGPIPE, SIG_IGN);
  // Each line as it comes, also into a file: a run takes minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string ostik =
      argc > 1 ? argv[1]
               : (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ostik").string();
  const std::string scenes = argc > 2 ? "," + std::string(argv[2]) + "," : "";
  auto runs = [&scenes](const std::string& scene) {
    return scenes.empty() || scenes.find("," + scene + ",") != std::string::npos;
  };
  // A bound kept in most runs is not kept: each run starts a dispatcher of
  // its own, and the summary shows the worst of them.
  const char* runsText = std::getenv("FLOOD_RUNS");
  const int runCount = std::clamp(runsText ? std::atoi(runsText) : 3, 1, 20);

  StandIn standIn;
  Worst worst;
  for (int run = 1; run <= runCount; ++run) {
    std::printf("== run %d of %d\n", run, runCount);
    if (int failed = runScenes(ostik, standIn, runs, worst); failed != 0) return failed;
  }
  worst.print(runCount);
  return 0;
}
