// Running external programs with an argument vector (never through a shell).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace ostik {

struct ProcessOptions {
  std::string input;             // written to the program's standard input, then closed
  bool captureStdout = true;     // false: the program's standard output passes through
  bool captureStderr = false;    // false: the program's standard error passes through
  std::string workingDirectory;  // empty: the current one
  // true: a program that exits non-zero or is ended by a signal comes back as
  // an output (with exitStatus and exitText set) instead of as an error, so
  // the caller can read what it printed.
  bool keepFailedOutput = false;
};

struct ProcessOutput {
  int exitStatus = 0;    // -1 when ended by a signal
  std::string exitText;  // "exit status 1", "signal: killed"; empty on success
  std::string out;
  std::string err;  // only when captureStderr
};

// Runs argv[0] with the arguments argv[1..] and waits. A name without "/" is
// looked up in the directories of PATH (empty elements skipped; the standard
// system directories when PATH is unset), never in the current directory.
// Fails when the program cannot be started ("exec: \"git\": executable file
// not found in $PATH") or exits non-zero ("exit status 128"); in the latter
// case the error message is only the exit status text. A program ended by a
// signal fails with "signal: killed" and the like. The program starts with
// no signal blocked and SIGINT, SIGTERM and SIGPIPE at their defaults, even
// when the caller has blocked them.
Result<ProcessOutput> runProcess(const std::vector<std::string>& argv,
                                 const ProcessOptions& options = {});

}  // namespace ostik
