#include "forgejo/task_logs.h"

#include <fmt/format.h>

#include "core/process.h"

namespace ostik::forgejo {

std::string taskLogPath(const std::string& logPrefix, const std::string& repo, int64_t taskId) {
  return logPrefix + "/" + fmt::format("{}/{:02x}/{}.log.zst", repo, taskId % 256, taskId);
}

Result<std::string> fetchTaskLogs(const TaskLogLocation& where, const std::string& repo,
                                  int64_t taskId) {
  const std::string file = taskLogPath(where.logPrefix, repo, taskId);

  ProcessOptions copy;  // kubectl's complaints go straight to the user
  auto compressed =
      runProcess({"kubectl", "exec", "-n", where.kubeNamespace, "deployment/" + where.deployment,
                  "-c", where.container, "--", "cat", file},
                 copy);
  if (!compressed) {
    return Error::wrap(fmt::format("kubectl exec cat {}", file), std::move(compressed).error());
  }

  ProcessOptions decompress;
  decompress.input = std::move(compressed->out);
  decompress.captureStderr = true;
  auto text = runProcess({"zstd", "-d", "--stdout", "-"}, decompress);
  if (!text) return Error::wrap("zstd decompress", std::move(text).error());
  return std::move(text->out);
}

}  // namespace ostik::forgejo
