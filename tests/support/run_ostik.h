// Running the built ostik binary (OSTIK_BINARY) from a test.
//
// Every run gets a fresh scratch directory that serves as HOME and as the
// working directory unless the options name others, so nothing a developer
// has in their own home (tokens, tea logins) leaks into a test. The child
// inherits the test's environment minus the program's token variables and
// the proxy variables (requests must go straight to the 127.0.0.1 fakes);
// RunOptions::env sets or removes variables on top of that.
//
//   auto r = runOstik({"agent", "slot-info"}, {.cwd = dir.str()});
//   EXPECT_EQ(r.status, 0);
//
// Long-running commands (listeners, the dispatcher) use OstikProcess to
// start, watch the output, signal and collect them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostik::testing {

class TempDir;

struct RunOptions {
  std::string cwd;  // empty: the scratch directory
  // Variables to set; a nullopt value removes the variable. Setting HOME
  // replaces the scratch home.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdinText;                     // then standard input is closed
  std::chrono::milliseconds timeout{30000};  // the process is killed after it
  std::string binary;                        // empty: OSTIK_BINARY
};

struct RunResult {
  // The exit status, or 128 + the signal number when a signal ended it.
  int status = -1;
  std::string out, err;
  bool timedOut = false;
};

RunResult runOstik(const std::vector<std::string>& args, const RunOptions& opts = {});

// The last line of a command's output, line feeds at the end aside: the
// error the entry point printed, on standard error.
std::string lastLine(const std::string& text);

// Checks the entry point's failure layout: exit status 1, `out` on standard
// output, and on standard error "Error: <message>" first, the usage text,
// then the message once more on the last line.
void expectFailure(const RunResult& r, const std::string& message, const std::string& out = "");

// A running ostik process. The destructor kills (SIGKILL) and reaps it if it
// is still running, with everything it started in its process group.
class OstikProcess {
 public:
  explicit OstikProcess(const std::vector<std::string>& args, const RunOptions& opts = {});
  ~OstikProcess();
  OstikProcess(const OstikProcess&) = delete;
  OstikProcess& operator=(const OstikProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The scratch directory (the HOME and cwd unless the options said otherwise).
  const std::string& scratchDir() const { return scratchPath_; }

  void signal(int sig);

  // Waits until the output so far contains `text`; false when the process
  // ended or the time ran out first.
  bool waitForOut(std::string_view text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForErr(std::string_view text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::string out() const;
  std::string err() const;

  // Waits for the exit, killing the process when `timeout` runs out first.
  RunResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void pump();
  bool finishedLocked() const { return reaped_ && outClosed_ && errClosed_; }
  bool waitForText(bool onErr, std::string_view text, std::chrono::milliseconds timeout);

  std::unique_ptr<TempDir> scratch_;
  std::string scratchPath_;
  pid_t pid_ = -1;
  int inFd_ = -1, outFd_ = -1, errFd_ = -1;
  std::string input_;
  size_t inputWritten_ = 0;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool reaped_ = false, outClosed_ = false, errClosed_ = false, stop_ = false;
  int status_ = -1;
  std::thread pumpThread_;
};

}  // namespace ostik::testing
