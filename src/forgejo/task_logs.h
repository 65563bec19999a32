// Task logs of Forgejo Actions, read straight from the server's storage.
//
// The API has no endpoint for a finished task's log, so the compressed log
// file is copied out of the Forgejo pod with `kubectl exec ... cat` (whose
// standard error the user sees) and decompressed locally with `zstd -d`.
#pragma once

#include <cstdint>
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

// The decompressed log of one task. Fails with "kubectl exec cat <file>:
// <reason>" or "zstd decompress: <reason>".
Result<std::string> fetchTaskLogs(const TaskLogLocation& where, const std::string& repo,
                                  int64_t taskId);

}  // namespace ostik::forgejo
