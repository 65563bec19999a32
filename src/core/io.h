// Whole reads and writes on file descriptors, carrying on after EINTR and
// short transfers. A failure's message is the system's reason alone ("bad
// file descriptor"), for the caller to put in its own context.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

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

}  // namespace ostik
