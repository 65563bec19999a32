#include "agent/wakeup_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "agent/notify.h"
#include "agent/relay_flags.h"
#include "agent/slot_identity.h"
#include "agent/wakeup_listener.h"
#include "core/access.h"
#include "core/http_server.h"
#include "core/io.h"
#include "core/signals.h"
#include "core/system_error.h"
#include "core/unique_fd.h"
#include "relay/registration.h"
#include "relay/relay_client.h"

namespace ostik::agent {

namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownGrace = 5s;

constexpr const char* kWakeupLongHelp =
    "Starts an HTTP server that writes a WAKEUP line for each incoming notification.\n"
    "Registers with the relay on startup and deregisters on clean exit (SIGINT/SIGTERM).\n"
    "\n"
    "When run from inside a ostik-slot-N worktree, --slot, --port, and --log-file are\n"
    "all auto-detected. The canonical one-liner with no shell substitution needed:\n"
    "\n"
    "  ostik agent wakeup --all\n"
    "\n"
    "WAKEUP lines go to /tmp/wakeup-<slot>.log by default. Point the Monitor tool at\n"
    "that file to receive notifications in the active Claude Code session:\n"
    "\n"
    "  Monitor: tail -n 0 -f /tmp/wakeup-<slot>.log | grep --line-buffered .\n"
    "\n"
    "Use --events to restrict which event types produce WAKEUP output. All events\n"
    "are still queued in /pending regardless of the filter, so session recovery is\n"
    "unaffected. To reconfigure the filter, restart Monitor with a different grep \u2014\n"
    "the listener and its relay registration keep running.\n"
    "\n"
    "Examples:\n"
    "  ostik agent wakeup --all\n"
    "  ostik agent wakeup --all --dispatcher-url http://127.0.0.1:18081\n"
    "  ostik agent wakeup --issue 144\n"
    "  ostik agent wakeup --branch feat/my-feature\n"
    "  ostik agent wakeup --all --events dispatch,action_run";

// The WAKEUP log. While open, the process's standard output goes to it; the
// destructor puts the original standard output back and closes the file.
class LogFile {
 public:
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() { close(); }

  // Opens for appending, never truncating. The log carries dispatch
  // messages, which hold tokens: a symbolic link or a file of another user
  // at the path is refused, and a file of ours is made readable by us only
  // before anything is written to it.
  Status open(const std::string& path) {
    Result<UniqueFd> fd = openOwnFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!fd) return std::move(fd).error();
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
      return Error(fmt::format("stat {}: {}", path, errnoText(errno)));
    if ((st.st_mode & 077) != 0 && ::fchmod(fd->get(), 0600) != 0) {
      return Error(fmt::format("chmod {}: {}", path, errnoText(errno)));
    }
    fd_ = std::move(*fd);
    return {};
  }

  void redirectStdout() {
    std::cout.flush();
    std::fflush(stdout);
    savedStdout_.reset(::dup(STDOUT_FILENO));
    ::dup2(fd_.get(), STDOUT_FILENO);
  }

  void close() {
    if (!fd_) return;
    if (savedStdout_) {
      std::cout.flush();
      std::fflush(stdout);
      ::dup2(savedStdout_.get(), STDOUT_FILENO);
      savedStdout_.reset();
    }
    fd_.reset();
  }

 private:
  UniqueFd fd_;
  UniqueFd savedStdout_;
};

// Progress and warning lines on standard error. The main task, the refresh
// task, the signal task and request handlers all write here; one lock keeps
// each line whole.
class Progress {
 public:
  explicit Progress(std::ostream& err) : err_(err) {}
  void line(std::string_view text) {
    std::lock_guard lock(mu_);
    err_ << text;
    err_.flush();
  }

 private:
  std::mutex mu_;
  std::ostream& err_;
};

// Waits for SIGINT or SIGTERM, then stops the server gracefully: no new
// connections, at most 5 seconds for requests in progress. Signals after the
// first stay blocked and are not acted on.
class SignalTask {
 public:
  SignalTask(HttpServer& server, Progress& progress)
      : thread_([this, &server, &progress] {
          while (!stop_.load()) {
            if (!ShutdownSignals::waitFor(200ms)) continue;
            progress.line("shutting down...\n");
            server.shutdown(kShutdownGrace);
            return;
          }
        }) {}
  // Returns once the graceful shutdown, if one began, has finished.
  ~SignalTask() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Status runWakeup(cli::Context& ctx) {
  // Before any thread exists, so that every thread inherits the mask and
  // the signals reach only the signal task.
  ShutdownSignals::block();
  Progress progress(ctx.err());

  const RelayFlags relayFlags = readRelayFlags(ctx);
  if (relayFlags.issue == 0 && relayFlags.branch.empty() && !relayFlags.all) {
    return Error("one of --issue, --branch, or --all is required");
  }

  Result<AddressRanges> relayFrom = AddressRanges::parse(ctx.list("relay-from"));
  if (!relayFrom) return std::move(relayFrom).error();

  // A flag given on the command line wins over the worktree, even when it
  // is given empty.
  std::string slot = ctx.str("slot");
  int64_t port = ctx.integer("port");
  if (!(ctx.changed("slot") && ctx.changed("port"))) {
    if (Result<SlotInfo> info = currentSlotInfo(); info) {
      if (!ctx.changed("slot")) slot = info->name;
      if (!ctx.changed("port")) port = info->port;
    }
  }

  Result<std::string> apiToken =
      loadSlotApiToken(ctx.str("slot-token-file"), slot,
                       [&progress](std::string_view line) { progress.line(line); });
  if (!apiToken) return std::move(apiToken).error();

  std::string logPath = ctx.str("log-file");
  if (!ctx.changed("log-file") && !slot.empty()) logPath = fmt::format("/tmp/wakeup-{}.log", slot);

  LogFile log;
  if (!logPath.empty()) {
    if (Status opened = log.open(logPath); !opened) {
      const Error& cause = opened.error();
      return Error(fmt::format("opening log file {}: {}", logPath, cause.message()), cause);
    }
    progress.line(fmt::format("logging to {}\n", logPath));
    log.redirectStdout();
  }

  std::string callbackUrl = relayFlags.url;
  if (callbackUrl.empty()) {
    Result<std::string> ip = relay::lanIp();
    if (!ip) return Error::wrap("auto-detecting LAN IP", std::move(ip).error());
    callbackUrl = fmt::format("http://{}:{}/wakeup", *ip, port);
  }

  Result<std::unique_ptr<relay::Registration>> registration = relay::Registration::create(
      relayFlags.registerUrl(), relayFlags.registration(callbackUrl),
      wakeupRefreshReports([&progress](std::string_view line) { progress.line(line); }));
  if (!registration) return Error::wrap("registering with relay", std::move(registration).error());
  progress.line(fmt::format("registered: relay={} repo={} url={}\n", relayFlags.relay,
                            relayFlags.repo, callbackUrl));

  std::set<std::string> filter;
  if (const std::string& events = ctx.str("events"); !events.empty()) {
    filter = parseEventFilter(events);
    progress.line(fmt::format("event filter: {}\n", joinEventFilter(filter)));
  }

  WakeupListener listener({
      .slot = slot,
      .filter = std::move(filter),
      .writeLine = [](std::string_view line) { return writeAll(STDOUT_FILENO, line); },
      .warn = [&progress](std::string_view line) { progress.line(line); },
      .apiToken = *apiToken,
      .relayFrom = std::move(*relayFrom),
      .repo = relayFlags.repo,
      .acceptRepos = ctx.list("accept-repo"),
      .pendingOwnerOnly = true,
  });
  const bool validPort = port >= 0 && port <= 65535;
  HttpServer server("0.0.0.0", validPort ? static_cast<int>(port) : 0, listener.handler());

  Status served;
  {
    SignalTask signals(server, progress);

    progress.line(fmt::format("wakeup listener ready on :{}\n", port));
    served = validPort ? server.serve()
                       : Status(Error(fmt::format("listen tcp: address {}: invalid port", port)));
    if (!served) {
      // The registration stays at the relay: the listener never served.
      return served;
    }

    if (Status st = (*registration)->withdraw(); st) {
      progress.line("deregistered\n");
    } else {
      progress.line(fmt::format("warning: deregister failed: {}\n", st.error().message()));
    }

    const std::string& dispatcherUrl = ctx.str("dispatcher-url");
    if (!slot.empty() && !dispatcherUrl.empty()) {
      if (Status st = notifyDispatcherDone(dispatcherUrl, slot, *apiToken); st) {
        progress.line(fmt::format("notified dispatcher: slot={} free\n", slot));
      } else {
        progress.line(fmt::format("warning: dispatcher notify failed: {}\n", st.error().message()));
      }
    }
    // Leaving this scope waits for the graceful shutdown (at most 5 seconds
    // after the signal).
  }
  return {};
}

}  // namespace

relay::RefreshReports wakeupRefreshReports(std::function<void(std::string_view)> line) {
  return {
      .refreshed = [line] { line("relay registration refreshed\n"); },
      .failed =
          [line](const Error& reason) {
            line(fmt::format("warning: relay re-register failed: {}\n", reason.message()));
          },
  };
}

void registerWakeupCommand(cli::Command& agent) {
  auto& wakeup = agent.command(
      "wakeup", "Start a local wakeup listener, register with the relay, and deregister on exit");
  wakeup.longHelp(kWakeupLongHelp);
  addRelayFlags(wakeup);
  wakeup
      .flagInt("port", 19999,
               "local port for the wakeup listener (default: auto-detected from worktree path)")
      .flagString("slot", "", "slot name (default: auto-detected from worktree path)")
      .flagString(
          "log-file", "",
          "path to write WAKEUP output (default: /tmp/wakeup-<slot>.log when slot is known)")
      .flagString("dispatcher-url", "http://127.0.0.1:18081",
                  "dispatcher base URL for slot-free notification on exit")
      .flagString("events", "",
                  "comma-separated event types to emit as WAKEUP lines (default: all); e.g. "
                  "dispatch,action_run")
      .flagString("slot-token-file", "", kSlotTokenFileHelp)
      .flagList("relay-from",
                "Accept notifications only from this CIDR range, besides calls that carry the API "
                "token (repeatable)")
      .flagList("accept-repo",
                "Also accept dispatches for this repository, owner/name or * for any (repeatable)")
      .action(runWakeup);
}

}  // namespace ostik::agent
