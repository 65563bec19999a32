#include "core/log.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

namespace ostik {
namespace {

// Runs `body` with standard error sent to a file in memory and returns what
// it wrote.
template <typename F>
std::string captureStderr(F body) {
  int file = ::memfd_create("stderr", MFD_CLOEXEC);
  EXPECT_GE(file, 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  char chunk[4096];
  ssize_t n;
  ::lseek(file, 0, SEEK_SET);
  while ((n = ::read(file, chunk, sizeof chunk)) > 0)
    out.append(chunk, static_cast<std::size_t>(n));
  ::close(file);
  return out;
}

// How much standard error has taken so far.
std::size_t stderrSize() {
  struct stat st {};
  ::fstat(STDERR_FILENO, &st);
  return static_cast<std::size_t>(st.st_size);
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

TEST(LogTest, AHoldingThreadWritesItsLinesTogetherWhenAsked) {
  int firstLineHeld = 0;
  std::size_t whileHeld = 1;
  std::string written = captureStderr([&] {
    std::thread loop([&] {
      holdLogLines([&] { ++firstLineHeld; });
      logLine("one");
      logLine("two");
      whileHeld = stderrSize();
      // Another thread's line goes out at once.
      std::thread([] { logLine("other"); }).join();
      writeHeldLogLines();
      logLine("three");
      writeHeldLogLines();
      writeHeldLogLines();  // nothing held: nothing written
    });
    loop.join();
  });
  EXPECT_EQ(whileHeld, 0u);
  EXPECT_EQ(firstLineHeld, 2);  // once per batch
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = written.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(written.substr(at, end + 1 - at));
  }
  ASSERT_EQ(lines.size(), 4u) << written;
  EXPECT_TRUE(isLogLine(lines[0], "other"));
  EXPECT_TRUE(isLogLine(lines[1], "one"));
  EXPECT_TRUE(isLogLine(lines[2], "two"));
  EXPECT_TRUE(isLogLine(lines[3], "three"));
}

TEST(LogTest, HeldLinesPastTheBoundAreWrittenWithoutWaiting) {
  const std::string message(1000, 'x');
  const std::size_t lineSize = 20 + message.size() + 1;
  std::size_t before = 0;
  std::string written = captureStderr([&] {
    std::thread([&] {
      holdLogLines([] {});
      for (int i = 0; i < 100; ++i) logLine(message);
      before = stderrSize();
      writeHeldLogLines();
    }).join();
  });
  // 64 KiB at most stay in memory, whole lines go out, none is lost.
  EXPECT_GE(before, 100 * lineSize - 64 * 1024);
  EXPECT_EQ(before % lineSize, 0u);
  EXPECT_EQ(written.size(), 100 * lineSize);
}

}  // namespace
}  // namespace ostik
