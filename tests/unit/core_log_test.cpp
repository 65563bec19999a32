#include "core/log.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

namespace ostik {
namespace {

// Runs `body` with standard error sent to a pipe and returns what it wrote.
template <typename F>
std::string captureStderr(F body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(LogTest, PrefixesEachLineWithLocalDateAndTime) {
  std::string written = captureStderr([] {
    logf("dispatcher: slot {} busy on #{}", "ostik-slot-1", 42);
    logLine("second — line");
  });
  std::regex expected(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} dispatcher: slot ostik-slot-1 busy on #42\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} second — line\n)");
  EXPECT_TRUE(std::regex_match(written, expected)) << written;
}

}  // namespace
}  // namespace ostik
