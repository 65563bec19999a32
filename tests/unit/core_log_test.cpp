#include "core/log.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>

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
  while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0)
    out.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

// "YYYY/MM/DD HH:MM:SS " followed by `message` and a line feed.
bool isLogLine(std::string_view line, std::string_view message) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() != kShape.size() + message.size() + 1 || line.back() != '\n') return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return line.substr(kShape.size(), message.size()) == message;
}

TEST(LogTest, PrefixesEachLineWithLocalDateAndTime) {
  std::string written = captureStderr([] {
    logf("dispatcher: slot {} busy on #{}", "ostik-slot-1", 42);
    logLine("second — line");
  });
  auto firstEnd = written.find('\n') + 1;
  std::string_view all = written;
  EXPECT_TRUE(isLogLine(all.substr(0, firstEnd), "dispatcher: slot ostik-slot-1 busy on #42"))
      << written;
  EXPECT_TRUE(isLogLine(all.substr(firstEnd), "second — line")) << written;
}

}  // namespace
}  // namespace ostik
