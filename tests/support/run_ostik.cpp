/*
 * Runs a program as a child process with its standard streams on pipes and collects its output and
 * exit status. The constructor prepares arguments and environment, forks, and starts a thread in
 * pump(), which does the reading, feeding and reaping. The other methods look at the collected
 * state under mu_ and sleep on changed_, which pump() notifies each round. wait() and the
 * destructor join the thread, after setting stop_ if it has to give up early.
 */
#include "support/run_ostik.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "support/temp_dir.h"

extern char** environ;

namespace ostik::testing {

namespace {

// Variables that would make a run depend on the developer's machine: real
// tokens, or a proxy that would carry requests meant for local fakes away.
constexpr const char* kScrubbed[] = {
    "FORGEJO_TOKEN",        "MATRIX_BOT_TOKEN", "SOURCEBOT_TOKEN", "OSTIK_API_TOKEN",
    "OSTIK_SLOT_API_TOKEN", "http_proxy",       "https_proxy",     "HTTP_PROXY",
    "HTTPS_PROXY",          "ALL_PROXY",        "all_proxy",
};

std::vector<std::string> childEnvironment(const RunOptions& opts, const std::string& home,
                                          const std::string& cwd) {
  // Later steps override earlier ones: inherited variables, then the scrubbing, then HOME and PWD,
  // then the test's own choices. So a test can set a scrubbed name again, or remove any variable
  // by giving it no value.
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    // Splits at the first equals sign only, so "A=b=c" gives A the value "b=c".
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const char* name : kScrubbed) env.erase(name);
  env["HOME"] = home;
  env["PWD"] = cwd;  // as a shell would set it
  for (const auto& [name, value] : opts.env) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  // The pointers refer into the strings, which must stay alive and unchanged until execve(). The
  // closing null ends the list, as execve() requires.
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void throwErrno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

OstikProcess::OstikProcess(const std::vector<std::string>& args, const RunOptions& opts)
    : scratch_(std::make_unique<TempDir>("ostik-run-")),
      scratchPath_(scratch_->str()),
      input_(opts.stdinText) {
  // A test writing to a child that already exited must see EPIPE, not die.
  ::signal(SIGPIPE, SIG_IGN);

  const std::string binary = opts.binary.empty() ? OSTIK_BINARY : opts.binary;
  const std::string cwd =
      std::filesystem::absolute(opts.cwd.empty() ? scratchPath_ : opts.cwd).string();
  std::vector<std::string> argvStrings{binary};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = childEnvironment(opts, scratch_->str(), cwd);
  auto argv = pointers(argvStrings);
  auto envp = pointers(envStrings);
  // Built before the fork, like argv and envp, because the child must not allocate memory between
  // fork and exec.
  const std::string execFailed = "runOstik: cannot run " + binary + " in " + cwd + "\n";

  int in[2], out[2], err[2];
  // Close-on-exec removes the original descriptors from the new program, while the dup2() copies
  // on 0, 1 and 2 stay open. Without it the child would hold the write end of its own input and
  // never see that input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throwErrno("pipe");

  pid_ = ::fork();
  if (pid_ < 0) throwErrno("fork");
  // Parent and child both call setpgid(), because either may run first and kill(-pid_) needs the
  // group to exist.
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    // The signal mask survives execve(), so signals blocked in the calling thread would stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across execve() too, and SIGPIPE was set to be ignored above.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (::chdir(cwd.c_str()) == 0) ::execve(binary.c_str(), argv.data(), envp.data());
    // Reached when chdir() or execve() failed. The message arrives through the error pipe, and the
    // status is 127, as a shell gives for a command it cannot find.
    ssize_t ignored = ::write(2, execFailed.data(), execFailed.size());
    (void)ignored;
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's copies of the child's ends are closed by now; an open write end here would keep
  // the output pipes from ever reaching end of file.
  inFd_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
  ::fcntl(inFd_, F_SETFL, O_NONBLOCK);
  // With nothing to feed, closing at once lets the child read end of file straight away.
  if (input_.empty()) {
    ::close(inFd_);
    inFd_ = -1;
  }
  pumpThread_ = std::thread([this] { pump(); });
}

OstikProcess::~OstikProcess() {
  {
    std::lock_guard lock(mu_);
    // The negative number addresses the whole process group. After reaping, the number may belong
    // to another process, hence the check.
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }
  std::unique_lock lock(mu_);
  // The pump reaps the child; pipes held open by leftovers of its process
  // group are given up after a moment.
  changed_.wait_for(lock, std::chrono::seconds(5), [this] { return reaped_; });
  // pump() looks at stop_ under mu_ at the end of a round, so the lock has to be released before
  // the join.
  stop_ = true;
  lock.unlock();
  if (pumpThread_.joinable()) pumpThread_.join();
}

void OstikProcess::pump() {
  char buffer[65536];
  // Appends what one pipe has; closes it at end of file.
  auto drain = [&](int& fd, std::string& into, bool& closed) {
    // One read per round, and only after poll() reported the descriptor, so it does not block
    // while mu_ is held. An interrupted read is tried again in the next round.
    ssize_t r = ::read(fd, buffer, sizeof buffer);
    if (r > 0) {
      into.append(buffer, static_cast<size_t>(r));
    } else if (r == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
      closed = true;
    }
  };
  auto feed = [&] {
    // The pipe is non-blocking: when it is full, the write takes a part or fails with EAGAIN, and
    // a later round continues at inputWritten_. A blocking write would hold mu_ and stop the
    // output from being drained, so both sides could wait for each other.
    ssize_t w = ::write(inFd_, input_.data() + inputWritten_, input_.size() - inputWritten_);
    if (w > 0) inputWritten_ += static_cast<size_t>(w);
    // Closing after the last byte gives the child its end of file. An error such as EPIPE, when
    // the child no longer reads, ends the feeding as well.
    if ((w < 0 && errno != EAGAIN && errno != EINTR) || inputWritten_ == input_.size()) {
      ::close(inFd_);
      inFd_ = -1;
    }
  };

  while (true) {
    // The child's exit shows on none of these descriptors for certain, so the 20 ms limit makes
    // the loop come round to waitpid(). The lock is taken only after poll(), which leaves mu_ free
    // during the wait.
    pollfd fds[3] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}, {inFd_, POLLOUT, 0}};
    ::poll(fds, 3, 20);  // negative descriptors are skipped

    std::lock_guard lock(mu_);
    if (outFd_ >= 0 && fds[0].revents) drain(outFd_, out_, outClosed_);
    if (errFd_ >= 0 && fds[1].revents) drain(errFd_, err_, errClosed_);
    if (inFd_ >= 0 && fds[2].revents) feed();
    if (!reaped_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // Death by a signal is mapped as shells do it: SIGKILL, number 9, gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    changed_.notify_all();
    if (finishedLocked() || stop_) break;
  }
  // Pipes can still be open here when stop_ ended the loop.
  for (int* fd : {&inFd_, &outFd_, &errFd_})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
}

void OstikProcess::signal(int sig) {
  std::lock_guard lock(mu_);
  // Reaches the process alone, not its group.
  if (!reaped_) ::kill(pid_, sig);
}

bool OstikProcess::waitForText(bool onErr, std::string_view text,
                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The wait also ends when the process has finished, so the text is searched once more to tell a
  // match from an end without one.
  return changed_.wait_for(lock, timeout, [&] {
    const std::string& s = onErr ? err_ : out_;
    return s.find(text) != std::string::npos || finishedLocked();
  }) && (onErr ? err_ : out_).find(text) != std::string::npos;
}

bool OstikProcess::waitForOut(std::string_view text, std::chrono::milliseconds timeout) {
  return waitForText(false, text, timeout);
}

bool OstikProcess::waitForErr(std::string_view text, std::chrono::milliseconds timeout) {
  return waitForText(true, text, timeout);
}

std::string OstikProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string OstikProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

RunResult OstikProcess::wait(std::chrono::milliseconds timeout) {
  RunResult result;
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, timeout, [this] { return finishedLocked(); })) {
    // Stays false when the process itself had exited and only its leftovers kept the pipes open.
    result.timedOut = !reaped_;
    ::kill(-pid_, SIGKILL);  // the process, or what it left holding the pipes
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return reaped_; });
    stop_ = true;
  }
  lock.unlock();
  // After the join nothing appends any more, so the copies below are final.
  if (pumpThread_.joinable()) pumpThread_.join();
  lock.lock();
  result.status = status_;
  result.out = out_;
  result.err = err_;
  return result;
}

RunResult runOstik(const std::vector<std::string>& args, const RunOptions& opts) {
  OstikProcess process(args, opts);
  return process.wait(opts.timeout);
}

void expectFailure(const RunResult& r, const std::string& message, const std::string& out) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, out);
  // For the message "no token", the error text must start with the line "Error: no token" and end
  // with the line "no token"; other lines may stand between them.
  EXPECT_TRUE(r.err.starts_with("Error: " + message + "\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n" + message + "\n")) << r.err;
}

std::string lastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  const std::size_t nl = trimmed.rfind('\n');
  // "a\nb\n\n" gives "b", and text made only of line feeds gives "".
  return nl == std::string::npos ? trimmed : trimmed.substr(nl + 1);
}

}  // namespace ostik::testing
