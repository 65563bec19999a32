// Running external programs with an argument vector (never through a shell).
//
// A program gets only the environment it needs, never ostik's tokens and
// passwords (FORGEJO_TOKEN, OSTIK_API_TOKEN, FORGEJO_ADMIN_PASSWORD, ...):
// the variables of kChildEnvironment and the LC_* locale ones when set, and
// those its caller names in ProcessOptions::passEnv.
#pragma once

#include <array>
#include <string>
#include <string_view>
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
  // More variables of our environment the program gets, when set: what the
  // caller passes on deliberately.
  std::vector<std::string> passEnv;
};

// What every program gets of our environment, when set, besides LC_*: where
// to find programs and the user's files, the locale and time zone, the
// cluster's configuration and the trusted certificates of kubectl, and the
// proxies.
inline constexpr std::array<std::string_view, 22> kChildEnvironment = {
    "PATH",        "HOME",      "USER",       "LOGNAME",       "LANG",         "LANGUAGE",
    "TZ",          "TMPDIR",    "KUBECONFIG", "SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy",
    "https_proxy", "no_proxy",  "all_proxy",  "HTTP_PROXY",    "HTTPS_PROXY",  "NO_PROXY",
    "ALL_PROXY",   "ftp_proxy", "FTP_PROXY",  "TERM"};

// The "NAME=VALUE" entries of `environment` (a null-terminated array as
// `environ` is) that a program gets: see kChildEnvironment and passEnv.
std::vector<std::string> childEnvironment(const char* const* environment,
                                          const std::vector<std::string>& passEnv);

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
