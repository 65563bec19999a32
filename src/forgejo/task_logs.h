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

struct taskLogLocation {
  std::string Namespace;
  std::string Deployment;
  std::string Container;
  std::string LogPrefix;  // where the pod keeps action logs
};

// <prefix>/<repo>/<task ID mod 256 as %02x>/<task ID>.log.zst
std::string taskLogPath(const std::string& logPrefix, const std::string& repo, int64_t taskID);

// The decompressed log of one task. Fails with "kubectl exec cat <file>:
// <reason>" or "zstd decompress: <reason>".
Result<std::string> fetchTaskLogs(const taskLogLocation& where, const std::string& repo,
                                  int64_t taskID);

}  // namespace ostik::forgejo
