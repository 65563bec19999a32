#include "forgejo/task_logs.h"

#include <unistd.h>

#include <fmt/format.h>

#include "core/io.h"
#include "core/process.h"

namespace ostik::forgejo {

std::string taskLogPath(const std::string& logPrefix, const std::string& repo, int64_t taskId) {
  return logPrefix + "/" + fmt::format("{}/{:02x}/{}.log.zst", repo, taskId % 256, taskId);
}

namespace {

Result<ProcessOutput> catInPod(const TaskLogLocation& where, const std::string& file) {
  ProcessOptions copy;
  copy.captureStderr = true;
  copy.keepFailedOutput = true;
  return runProcess({"kubectl", "exec", "-n", where.kubeNamespace, "deployment/" + where.deployment,
                     "-c", where.container, "--", "cat", file},
                    copy);
}

bool noSuchFile(const ProcessOutput& cat) {
  return cat.exitStatus != 0 && cat.err.find("No such file or directory") != std::string::npos;
}

// kubectl's standard error as it wrote it (its warnings, its complaints),
// whether the copy succeeded or not; only for a missing file are cat's
// complaint and kubectl's note of cat's exit code left out, as the error
// the caller returns explains that case better.
void passOnErrors(const ProcessOutput& cat) {
  std::string kept;
  if (noSuchFile(cat)) {
    for (std::size_t start = 0; start < cat.err.size();) {
      std::size_t end = cat.err.find('\n', start);
      end = end == std::string::npos ? cat.err.size() : end + 1;
      const std::string_view line = std::string_view(cat.err).substr(start, end - start);
      if (line.find("No such file or directory") == std::string_view::npos &&
          !line.starts_with("command terminated with exit code ")) {
        kept += line;
      }
      start = end;
    }
  } else {
    kept = cat.err;
  }
  static_cast<void>(writeAll(STDERR_FILENO, kept));
}

}  // namespace

Result<std::string> fetchTaskLogs(const TaskLogLocation& where, const std::string& repo,
                                  int64_t taskId, const TaskStatusLookup& status) {
  const std::string file = taskLogPath(where.logPrefix, repo, taskId);
  const std::string what = fmt::format("kubectl exec cat {}", file);
  auto compressed = catInPod(where, file);
  if (!compressed) return Error::wrap(what, std::move(compressed).error());
  passOnErrors(*compressed);

  if (noSuchFile(*compressed)) {
    // A server that does not compress its logs (before v9, or with
    // compression turned off) keeps the same name without ".zst".
    const std::string plainFile = file.substr(0, file.size() - std::string_view(".zst").size());
    auto plain = catInPod(where, plainFile);
    if (plain) {
      passOnErrors(*plain);
      if (plain->exitStatus == 0) return std::move(plain->out);
    }

    std::string taskState;
    if (status) {
      if (auto asked = status()) taskState = std::move(*asked);
    }
    if (taskState == "running" || taskState == "waiting" || taskState == "blocked") {
      return Error(fmt::format(
          "{}: task {} is {}; Forgejo writes a task's log file only when the task has ended", what,
          taskId, taskState));
    }
    return Error(
        fmt::format("{}: no such log file; Forgejo writes it only when the task has ended", what));
  }
  if (compressed->exitStatus != 0) return Error::wrap(what, Error(compressed->exitText));

  ProcessOptions decompress;
  decompress.input = std::move(compressed->out);
  decompress.captureStderr = true;
  auto text = runProcess({"zstd", "-d", "--stdout", "-"}, decompress);
  if (!text) return Error::wrap("zstd decompress", std::move(text).error());
  return std::move(text->out);
}

}  // namespace ostik::forgejo
