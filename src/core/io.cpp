/*
 * Two loops over read() and write() carry the transfers, and the path-based functions wrap them.
 * The loops return the bare system reason, and their callers add the operation and the path. For
 * files that must belong to this user, openOwnFile checks the descriptor it has opened, and
 * readOwnFile reads through that same descriptor. writeFileAtomic prepares a temporary file in
 * full before renaming it over the target. Optional out-parameters are set on entry, so a caller
 * finds them written whatever the outcome.
 */
#include "core/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/system_error.h"

namespace ostik {

Result<std::string> readAll(int fd) {
  std::string data;
  char buffer[64 * 1024];
  while (true) {
    // A read may return fewer bytes than asked for without being at the end, so only 0 ends the
    // loop. A 150000-byte file can arrive as 65536, 65536 and 18928 bytes, then 0.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      // Bytes gathered before the failure are dropped with the error.
      return Error(errnoText(errno));
    }
  }
}

Result<std::string> readFile(const std::string& path, bool* missing) {
  if (missing != nullptr) *missing = false;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    // Stays false when the open succeeds and a later read fails.
    if (missing != nullptr) *missing = error == ENOENT;
    return Error(fmt::format("open {}: {}", path, errnoText(error)));
  }
  Result<std::string> data = readAll(fd.get());
  if (!data) return Error(fmt::format("read {}: {}", path, data.error().message()));
  return data;
}

Result<std::string> readStandardInput() {
  Result<std::string> data = readAll(STDIN_FILENO);
  if (!data) return Error(fmt::format("read /dev/stdin: {}", data.error().message()));
  return data;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errnoText(errno));
    }
    // After a short write only the rest is offered again: if 4 of 10 bytes went out, the next call
    // gets the last 6. Empty data makes no call at all.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// ---------------------------------------------------------------- own files

namespace {

Error refusal(const std::string& path, std::string_view why, OpenFailure* failure) {
  if (failure != nullptr) *failure = OpenFailure::kRefused;
  return Error(fmt::format("refusing {}: {}", path, why));
}

Error fileError(std::string_view op, const std::string& path, int error) {
  return Error(fmt::format("{} {}: {}", op, path, errnoText(error)));
}

// The directory part of `path`, for flushing a rename.
std::string directoryOf(const std::string& path) {
  // "/tmp/a/b" gives "/tmp/a", "/b" gives "/", and a bare "b" gives ".".
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Result<UniqueFd> openOwnFile(const std::string& path, int flags, mode_t mode,
                             OpenFailure* failure) {
  if (failure != nullptr) *failure = OpenFailure::kNone;
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) {
    const int error = errno;
    // O_NOFOLLOW reports a symbolic link as the last component this way.
    if (error == ELOOP) return refusal(path, "it is a symbolic link", failure);
    // ENOENT also arises when a directory on the way to the file is absent, so kMissing is
    // possible even with O_CREAT.
    if (failure != nullptr)
      *failure = error == ENOENT ? OpenFailure::kMissing : OpenFailure::kOther;
    return fileError("open", path, error);
  }
  struct stat st {};
  // Asking the descriptor, not the path, ties the owner check to the file actually opened, even if
  // the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    if (failure != nullptr) *failure = OpenFailure::kOther;
    return fileError("stat", path, errno);
  }
  if (st.st_uid != ::geteuid()) {
    return refusal(
        path, fmt::format("owned by uid {}, not by this user (uid {})", st.st_uid, ::geteuid()),
        failure);
  }
  return fd;
}

Result<std::string> readOwnFile(const std::string& path, OpenFailure* failure) {
  Result<UniqueFd> fd = openOwnFile(path, O_RDONLY, 0, failure);
  if (!fd) return std::move(fd).error();
  Result<std::string> data = readAll(fd->get());
  if (!data) {
    // The successful open left this at kNone, so a read failure has to set it here.
    if (failure != nullptr) *failure = OpenFailure::kOther;
    return Error(fmt::format("read {}: {}", path, data.error().message()));
  }
  return data;
}

Status writeFileAtomic(const std::string& path, std::string_view bytes,
                       AtomicWriteStep* failedStep) {
  // Covers every return before the rename. It keeps this value on success too, so it means
  // something only when the call fails.
  if (failedStep != nullptr) *failedStep = AtomicWriteStep::kWrite;
  // Staying in the target's directory normally keeps both names on one filesystem, which rename()
  // requires.
  const std::string tmp = path + ".tmp";

  // Whatever sits at the temporary name (a file left by a crash, or a link
  // someone planted) is removed, never opened: O_EXCL with O_NOFOLLOW then
  // fails rather than reuse anything that appears there meanwhile.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fileError("remove", tmp, errno);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fileError("open", tmp, errno);
  if (Status written = writeAll(fd.get(), bytes); !written) {
    return Error(fmt::format("write {}: {}", tmp, written.error().message()));
  }
  // Must precede the rename: otherwise a power loss could leave the final name pointing at content
  // that never reached the disk.
  if (::fsync(fd.get()) != 0) return fileError("sync", tmp, errno);
  // Closed by hand because close() can still report a failed write, and the rename must not follow
  // one.
  if (fd.close() != 0) return fileError("close", tmp, errno);

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    if (failedStep != nullptr) *failedStep = AtomicWriteStep::kRename;
    return Error(fmt::format("rename {} {}: {}", tmp, path, errnoText(error)));
  }
  // Best effort: the content is complete under either name already.
  if (const UniqueFd dir(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      dir) {
    (void)::fsync(dir.get());
  }
  return {};
}

}  // namespace ostik
