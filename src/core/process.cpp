/*
 * Starts a program with a filtered environment, exchanges data with it over pipes and turns its
 * wait status into a result or an error. runProcess() resolves the program and checks the
 * directory first, then opens the pipes, spawns, and closes its copies of the child's pipe ends
 * before it feeds and drains the rest. The child is waited for only after the pipe loop has ended,
 * so a program blocked on full output can still finish.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/system_error.h"
#include "core/text.h"
#include "core/unique_fd.h"

extern char** environ;

namespace ostik {
namespace {

// Where programs are looked up when PATH is not set at all.
constexpr std::string_view kSystemPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The regular-file test is needed because a directory with search permission passes the X_OK check
// too.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> lookPath(const std::string& name) {
  // A name with a slash is taken as a path and only checked for existence; a file that cannot be
  // executed is reported by the spawn.
  if (name.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
      return Error(fmt::format("exec: {}: stat {}: {}", text::quote(name), name, errnoText(errno)));
    }
    return name;
  }
  // The current directory is never searched, neither through an empty
  // element nor through an unset PATH: a checkout may hold an executable
  // named like the program we mean (./git), and running it would hand the
  // directory's owner our process.
  const char* pathEnv = std::getenv("PATH");
  // The fallback applies to an unset PATH only. A PATH that is set but empty yields one empty
  // element, which is skipped, so the lookup fails. With PATH=":/usr/bin" and the name git, the
  // first candidate tried is /usr/bin/git.
  std::string_view path = pathEnv ? pathEnv : kSystemPath;
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Error(fmt::format("exec: {}: executable file not found in $PATH", text::quote(name)));
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;

  bool open() {
    int fds[2];
    // Close-on-exec keeps these descriptors out of started programs; the copies dup2 makes on the
    // child's standard streams do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.reset(fds[0]);
    write.reset(fds[1]);
    return true;
  }
};

// Keeps a write to a pipe whose reader has gone from raising SIGPIPE in this
// thread: the signal is blocked while the program runs and, if our write
// raised it, taken off the pending set before the old mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE pending before the guard belongs to someone else, so the destructor must leave it
    // in place.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pipeSet;
      sigemptyset(&pipeSet);
      sigaddset(&pipeSet, SIGPIPE);
      timespec zero{};
      // The zero timeout makes this a poll: it takes a pending SIGPIPE and returns at once when
      // there is none. This has to precede restoring the mask, which would otherwise deliver the
      // signal.
      while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }

 private:
  sigset_t oldMask_;
  bool wasPending_ = false;
};

std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status {}", status);
}

}  // namespace

std::vector<std::string> childEnvironment(const char* const* environment,
                                          const std::vector<std::string>& passEnv) {
  std::vector<std::string> kept;
  // The name ends at the first '=', so "A=b=c" is named A. Names must match exactly except for the
  // LC_ prefix: "LC_ALL=C" is kept, "PATHS=x" is dropped unless passEnv lists PATHS.
  for (const char* const* e = environment; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, equals);
    const bool wanted = name.starts_with("LC_") ||
                        std::find(kChildEnvironment.begin(), kChildEnvironment.end(), name) !=
                            kChildEnvironment.end() ||
                        std::find(passEnv.begin(), passEnv.end(), name) != passEnv.end();
    if (wanted) kept.emplace_back(entry);
  }
  return kept;
}

Result<ProcessOutput> runProcess(const std::vector<std::string>& argv,
                                 const ProcessOptions& options) {
  if (argv.empty()) return Error("exec: no command");
  auto program = lookPath(argv[0]);
  if (!program) return std::move(program).error();

  // Checked ahead of the spawn so that the error names the directory; a failed chdir in the child
  // would surface as a failure to start the program.
  if (!options.workingDirectory.empty()) {
    struct stat st {};
    if (::stat(options.workingDirectory.c_str(), &st) != 0) {
      return Error(fmt::format("chdir {}: {}", options.workingDirectory, errnoText(errno)));
    }
    if (!S_ISDIR(st.st_mode)) {
      return Error(fmt::format("chdir {}: {}", options.workingDirectory, errnoText(ENOTDIR)));
    }
  }

  Pipe in, out, err;
  if (!in.open() || (options.captureStdout && !out.open()) ||
      (options.captureStderr && !err.open())) {
    return Error(fmt::format("fork/exec {}: {}", *program, errnoText(errno)));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  if (options.captureStdout)
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  if (options.captureStderr)
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t noSignals;
  sigemptyset(&noSignals);
  // Blocked and ignored signals are both inherited across exec, hence the empty mask here and the
  // reset to default actions below.
  posix_spawnattr_setsigmask(&attributes, &noSignals);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers refer to the strings in argv, which must stay unchanged until the spawn returns.
  // The program sees argv[0] as the caller gave it, not the path found by lookPath().
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // envp points into these strings, so this vector has to outlive the spawn call.
  const std::vector<std::string> environment = childEnvironment(environ, options.passEnv);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int spawnError =
      posix_spawn(&pid, program->c_str(), &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number instead of setting errno.
  if (spawnError != 0) {
    return Error(fmt::format("fork/exec {}: {}", *program, errnoText(spawnError)));
  }

  // As long as we held a write end of the output pipes, reading them would never reach end of file
  // and the loop below would not finish. Holding the read end of the input pipe would hide that
  // the program stopped reading.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  ProcessOutput result;
  {
    // Feed and drain in one poll loop: a program that writes a lot before
    // reading all of its input must not deadlock against us.
    SigpipeGuard guard;
    std::size_t inputOffset = 0;
    // Without input the pipe is closed at once, so the program reads end of file. Otherwise it is
    // made non-blocking: poll reports room for some bytes, and a larger blocking write could stall
    // while the program waits for us to drain its output.
    if (options.input.empty()) {
      in.write.reset();
    } else {
      ::fcntl(in.write.get(), F_SETFL, ::fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);
    }
    char buffer[65536];
    // Runs until every pipe is closed. A descendant that inherited a captured stream keeps the
    // loop going even after the program itself has exited.
    while (in.write || out.read || err.read) {
      pollfd fds[3];
      int count = 0;
      // Open pipes are packed to the front of fds, so positions change between rounds; with only
      // stderr left, errIndex is 0. An index of -1 means the pipe was not polled this round.
      int inIndex = -1, outIndex = -1, errIndex = -1;
      if (in.write) {
        inIndex = count;
        fds[count++] = {in.write.get(), POLLOUT, 0};
      }
      if (out.read) {
        outIndex = count;
        fds[count++] = {out.read.get(), POLLIN, 0};
      }
      if (err.read) {
        errIndex = count;
        fds[count++] = {err.read.get(), POLLIN, 0};
      }
      if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Any event leads to a write, not just POLLOUT: when the reader is gone, poll reports an
      // error condition and the failing write is what closes the pipe.
      if (inIndex >= 0 && fds[inIndex].revents != 0) {
        ssize_t n = ::write(in.write.get(), options.input.data() + inputOffset,
                            options.input.size() - inputOffset);
        // Writes may be partial: if 65536 of 100000 bytes were taken, the next write starts at
        // offset 65536.
        if (n > 0) inputOffset += static_cast<std::size_t>(n);
        bool failed = n < 0 && errno != EAGAIN && errno != EINTR;
        // A program that stops reading early is its own business; its exit
        // status tells whether that was a failure.
        if (failed || inputOffset == options.input.size()) in.write.reset();
      }
      // Reads at most one buffer per round and stream. A hang-up without data also counts as an
      // event; the read then returns 0 and closes the pipe, which takes it out of the loop.
      auto drain = [&](int index, UniqueFd& fd, std::string& sink) {
        if (index < 0 || fds[index].revents == 0) return;
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
          sink.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          fd.reset();
        }
      };
      drain(outIndex, out.read, result.out);
      drain(errIndex, err.read, result.err);
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error(fmt::format("wait: {}", errnoText(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return result;
  // For exit status 3, keepFailedOutput returns the captured output with exitStatus 3 and "exit
  // status 3"; without it only that text comes back, as an error.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (options.keepFailedOutput) {
    result.exitText = exitText(status);
    return result;
  }
  return Error(exitText(status));
}

}  // namespace ostik
