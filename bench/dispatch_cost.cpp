// What a `/claude` comment costs the dispatcher beyond a plain comment,
// against the floor of what it must do: three exchanges with peers
// (identity check, dispatch message, acknowledgement comment) and one
// durable save of the state file. nginx stands in for the slot's listener,
// the Forgejo server and the relay, so a peer costs what a fast peer costs.
//
// Runs in a private network namespace (it re-executes itself under
// unshare), starts nginx and `ostik dispatcher run`, and prints medians and,
// last, the ratio (dispatch - plain) / (3 exchanges + 1 save). Asserts
// nothing; needs root, nginx and unshare.
//
//   build/dispatch_cost [rounds [ostik binary]]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/http_client.h"
#include "support/private_netns.h"

using namespace ostik;
using Clock = std::chrono::steady_clock;

namespace {

// Prices one slot dispatch by timing four steps in every round through one HTTP client: a bare GET
// to nginx, a local durable save, a plain comment and a /claude comment. The first two give the
// floor, the last two the extra cost. main starts nginx before the dispatcher that talks to it,
// and waits for each to answer before using it. Each round ends by freeing the only slot, which
// the next round's dispatch needs. Any failed step ends the process, so no failed sample enters a
// median.
constexpr int kNginxPort = 18090;
constexpr int kDispatcherPort = 18081;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "dispatch_cost: %s\n", why.c_str());
  std::exit(1);
}

// Returns once the fork succeeds, not once the program runs. A failed exec shows only as a child
// that exits with 127, which awaitServing then notices because nothing answers.
pid_t spawn(std::vector<std::string> args, const std::string& logPath) {
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    // Close-on-exec drops this descriptor at the exec, while the copies made by dup2 do not
    // inherit the flag and stay open as stdout and stderr.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execvp(raw[0], raw.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would run
    // and flush a second time.
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Waits until `url` answers at all (bounded: 10 s).
void awaitServing(const HttpClient& client, const std::string& url) {
  for (int i = 0; i < 200; ++i) {
    if (client.get(url)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fail("nothing answers " + url);
}

// Sorts its own copy, so callers keep their sample order. An even count gives the upper middle
// value: 12 samples give index 6, the seventh. The samples must not be empty.
double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double timeOnce(const std::function<void()>& step) {
  const auto t0 = Clock::now();
  step();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The comment goes into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters.
std::string commentEvent(int issue, const std::string& comment) {
  return fmt::format(
      R"({{"event":"issue_comment","repo":"quillfen/ostik","issue":{},"title":"t","user":"maren","comment":"{}"}})",
      issue, comment);
}

void expectOk(const Result<HttpResponse>& r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.error().message());
  if (r->status >= 300) fail(fmt::format("{}: HTTP {}: {}", what, r->status, r->body));
}

// write, fsync, rename, fsync of the directory: what a state save does.
double durableSave(const std::filesystem::path& dir, const std::string& bytes) {
  const std::string path = (dir / "floor.json").string();
  const std::string tmp = path + ".tmp";
  return timeOnce([&] {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure. The fsync comes before the rename, so the final name
    // never points at data not yet on disk.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
      fail("durable save failed");
    }
    // The rename is an entry in the directory, so it is durable only after the directory is synced
    // too.
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0 || ::fsync(d) != 0) fail("directory fsync failed");
    ::close(d);
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before any other work because the program starts over inside the namespace. Its private
  // loopback also keeps the fixed ports from clashing with the host's.
  testing::enterPrivateNetns("OSTIK_BENCH_NETNS", argc, argv);
  // Text that is not a number reads as 0 and becomes 11 rounds.
  const int rounds = argc > 1 ? std::max(11, std::atoi(argv[1])) : 301;
  const std::string ostik = argc > 2 ? argv[2] : OSTIK_BINARY;

  char dirTemplate[] = "/tmp/ostik-dispatch-cost-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) fail("mkdtemp failed");
  const std::filesystem::path dir = dirTemplate;

  const std::string peer = fmt::format("http://127.0.0.1:{}", kNginxPort);
  // The temporary stream closes at the end of this statement, so the file is complete before nginx
  // reads it. With the daemon off, nginx stays the child that stop signals.
  std::ofstream(dir / "nginx.conf") << fmt::format(R"(
worker_processes 1;
daemon off;
pid {0}/nginx.pid;
error_log {0}/nginx.err;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {0};
  default_type application/json;
  server {{
    listen 127.0.0.1:{1} reuseport;
    location /api/ {{ return 201 '{{"id":1}}'; }}
    location / {{ return 200 '{{}}'; }}
  }}
}}
)",
                                                   dir.string(), kNginxPort);
  const pid_t nginx =
      spawn({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()}, dir / "nginx.log");
  HttpClient client(std::chrono::seconds(5));
  awaitServing(client, peer + "/healthz");

  const std::string self = fmt::format("http://127.0.0.1:{}", kDispatcherPort);
  const pid_t dispatcher =
      spawn({ostik, "dispatcher", "run", "--port", std::to_string(kDispatcherPort), "--relay", peer,
             "--forgejo-url", peer, "--forgejo-token", "bench-token", "--commenters", "any",
             "--confirm-events", "off", "--slot", "ostik-slot-1=" + peer, "--state-file",
             (dir / "state.json").string()},
            dir / "dispatcher.log");
  awaitServing(client, self + "/slots");

  std::vector<double> exchange, save, plain, dispatch;
  const std::string stateBytes(600, 'x');
  // Taking all four samples in each round spreads a slow spell of the machine over all four
  // medians.
  for (int i = 0; i < rounds; ++i) {
    exchange.push_back(timeOnce([&] { expectOk(client.get(peer + "/healthz"), "nginx"); }));
    save.push_back(durableSave(dir, stateBytes));
    plain.push_back(timeOnce([&] {
      expectOk(client.postJson(self + "/wakeup", commentEvent(42, "thanks, looks good")), "plain");
    }));
    dispatch.push_back(timeOnce([&] {
      expectOk(
          client.postJson(self + "/wakeup", commentEvent(42, "/claude fix the login redirect")),
          "dispatch");
    }));
    // Untimed. Without it the slot would stay busy and the next /claude comment would wait in the
    // queue instead of being dispatched.
    expectOk(client.postJson(self + "/slot/free", R"({"slot":"ostik-slot-1"})"), "free");
  }
  stop(dispatcher);
  stop(nginx);
  std::filesystem::remove_all(dir);

  // With an exchange of 0.1 ms and a save of 0.4 ms the floor is 0.7 ms; a dispatch of 1.2 ms
  // against a plain comment of 0.2 ms is 1.0 ms extra, a ratio of 1.43.
  const double floor = 3 * median(exchange) + median(save);
  const double extra = median(dispatch) - median(plain);
  std::printf("rounds                       %d\n", rounds);
  std::printf("peer exchange (nginx)        %.3f ms\n", median(exchange));
  std::printf("durable save                 %.3f ms\n", median(save));
  std::printf("plain comment                %.3f ms\n", median(plain));
  std::printf("/claude comment (dispatch)   %.3f ms\n", median(dispatch));
  std::printf("floor: 3 exchanges + 1 save  %.3f ms\n", floor);
  std::printf("dispatch - plain             %.3f ms\n", extra);
  std::printf("ratio (dispatch - plain) / floor = %.2f (target <= 1.5)\n", extra / floor);
  return 0;
}
