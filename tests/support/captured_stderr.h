// Standard error sent to a file in memory while the object lives, for tests of
// what is logged.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "core/unique_fd.h"

namespace ostik::testing {

class CapturedStderr {
 public:
  CapturedStderr() : file_(::memfd_create("stderr", MFD_CLOEXEC)), saved_(::dup(STDERR_FILENO)) {
    ::dup2(file_.get(), STDERR_FILENO);
  }
  ~CapturedStderr() { ::dup2(saved_.get(), STDERR_FILENO); }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // How many bytes were written so far.
  std::size_t size() const {
    struct stat st {};
    ::fstat(file_.get(), &st);
    return static_cast<std::size_t>(st.st_size);
  }

  // What was written so far.
  std::string text() const {
    std::string out(size(), '\0');
    ssize_t n = ::pread(file_.get(), out.data(), out.size(), 0);
    out.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return out;
  }

  // What was written, once it holds `lines` lines or `timeout` has passed.
  std::string waitForLines(std::size_t lines,
                           std::chrono::milliseconds timeout = std::chrono::seconds(3)) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::string out = text();
      if (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= lines ||
          std::chrono::steady_clock::now() > end) {
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  UniqueFd file_;
  UniqueFd saved_;
};

}  // namespace ostik::testing
