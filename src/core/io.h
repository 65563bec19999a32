// Whole reads and writes on file descriptors, carrying on after EINTR and
// short transfers. A failure's message is the system's reason alone ("bad
// file descriptor"), for the caller to put in its own context.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/unique_fd.h"

namespace ostik {

// Everything `fd` yields up to its end.
Result<std::string> readAll(int fd);

// The whole file at `path`. Failures read "open <path>: <reason>" or
// "read <path>: <reason>"; `missing`, when given, tells whether the file
// does not exist.
Result<std::string> readFile(const std::string& path, bool* missing = nullptr);

// All of standard input, byte for byte and unbuffered; a failure reads
// "read /dev/stdin: <reason>".
Result<std::string> readStandardInput();

// Writes all of `data` to `fd`: one write() whenever the kernel takes it
// whole, so lines written this way by concurrent threads do not interleave.
Status writeAll(int fd, std::string_view data);

// ---- files another local user may have planted (paths under /tmp)

// Why openOwnFile or readOwnFile failed.
enum class OpenFailure {
  kNone,
  kMissing,  // the file does not exist (and was not to be created)
  kRefused,  // a symbolic link, or a file owned by another user
  kOther,    // any other failure of the system
};

// Opens `path` with `flags` (O_CREAT creates it with `mode`) without
// following a symbolic link in its last component, and refuses a file that
// belongs to another user: such a file may be read or replaced by its owner,
// so neither its contents nor what we write into it can be trusted. A
// refusal reads "refusing <path>: it is a symbolic link" or "refusing
// <path>: owned by uid <n>, not by this user (uid <m>)"; other failures
// "open <path>: <reason>". `failure`, when given, tells which.
Result<UniqueFd> openOwnFile(const std::string& path, int flags, mode_t mode = 0600,
                             OpenFailure* failure = nullptr);

// The whole file at `path`, opened as openOwnFile opens it; a read failure
// reads "read <path>: <reason>" (kOther).
Result<std::string> readOwnFile(const std::string& path, OpenFailure* failure = nullptr);

// Which step of writeFileAtomic failed.
enum class AtomicWriteStep { kWrite, kRename };

// Replaces the file at `path` with `bytes` so that a reader, or a crash at
// any moment, finds the old content or the new one complete. The bytes go
// to "<path>.tmp", created afresh with mode 0600: a stale file of that name
// is removed first and the new one is made with O_EXCL and O_NOFOLLOW, so
// nothing planted there is written through. The file is flushed to disk,
// renamed over `path`, and the directory flushed so the rename survives a
// power loss. Failures read "open <tmp>: <reason>", "write <tmp>: ...",
// "sync <tmp>: ...", "rename <tmp> <path>: ..."; `failedStep` tells whether
// the writing or the rename failed.
Status writeFileAtomic(const std::string& path, std::string_view bytes,
                       AtomicWriteStep* failedStep = nullptr);

}  // namespace ostik
