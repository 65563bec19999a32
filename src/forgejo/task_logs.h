// Task logs of Forgejo Actions, read straight from the server's storage.
//
// The API has no endpoint for a finished task's log, so the compressed log
// file is copied out of the Forgejo pod with `kubectl exec ... cat` (whose
// standard error the user sees) and decompressed locally with `zstd -d`. A
// server that does not compress (before v9, or with compression turned off)
// keeps the log under the same name without ".zst", which is read as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"

namespace ostik::forgejo {

struct TaskLogLocation {
  std::string kubeNamespace;
  std::string deployment;
  std::string container;
  std::string logPrefix;  // where the pod keeps action logs
};

// <prefix>/<repo>/<task ID mod 256 as %02x>/<task ID>.log.zst
std::string taskLogPath(const std::string& logPrefix, const std::string& repo, int64_t taskId);

// Asked for a task's status ("running", "success", ...; "" when unknown).
using TaskStatusLookup = std::function<Result<std::string>()>;

// The decompressed log of one task. Fails with "kubectl exec cat <file>:
// <reason>" or "zstd decompress: <reason>". Forgejo writes a task's log file
// only when the task has ended; when the file is missing, `status` (if
// given) is asked, and the reason says that the task is still running, or
// that its log is not a file yet, instead of passing on cat's complaint.
// Everything else kubectl writes on its standard error (its warnings, also
// when the copy succeeds) is written to ours once the copy has ended.
Result<std::string> fetchTaskLogs(const TaskLogLocation& where, const std::string& repo,
                                  int64_t taskId, const TaskStatusLookup& status = {});

}  // namespace ostik::forgejo
