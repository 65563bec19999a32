/*
 * Captures standard error and checks what the log functions write there. A line is a local date
 * and time, the message and a line feed, and isLogLine checks that shape without knowing the time.
 * The later tests cover holding: once a thread has called holdLogLines, its lines gather in memory
 * until writeHeldLogLines or until they outgrow a bound, while other threads write as before.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "support/captured_stderr.h"

namespace ostik {
namespace {

// "YYYY/MM/DD HH:MM:SS " followed by `message` and a line feed.
bool isLogLine(std::string_view line, std::string_view message) {
  // A 'd' stands for any digit, other characters for themselves.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  // The exact length is checked first, which also keeps the indexing below within the line.
  if (line.size() != kShape.size() + message.size() + 1 || line.back() != '\n') return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return line.substr(kShape.size(), message.size()) == message;
}

TEST(LogTest, PrefixesEachLineWithLocalDateAndTime) {
  testing::CapturedStderr captured;
  logf("dispatcher: slot {} busy on #{}", "ostik-slot-1", 42);
  logLine("second — line");
  const std::string written = captured.text();
  auto firstEnd = written.find('\n') + 1;
  std::string_view all = written;
  EXPECT_TRUE(isLogLine(all.substr(0, firstEnd), "dispatcher: slot ostik-slot-1 busy on #42"))
      << written;
  EXPECT_TRUE(isLogLine(all.substr(firstEnd), "second — line")) << written;
}

TEST(LogTest, AMessageIsOneLineWhateverItCarries) {
  testing::CapturedStderr captured;
  logf("dispatcher: action_run event branch={} status={}",
       "x\n2026/12/17 21:00:00 dispatcher: slot ostik-slot-1 marked free", "ok\r\x1b[2K");
  logLine("plain \"quoted\\\" — line");
  const std::string written = captured.text();
  // Two calls, two line feeds: the one inside the branch name was written as a visible \n, so it
  // cannot start a line that looks genuine.
  ASSERT_EQ(std::count(written.begin(), written.end(), '\n'), 2) << written;
  const std::size_t firstEnd = written.find('\n') + 1;
  std::string_view all = written;
  EXPECT_TRUE(isLogLine(all.substr(0, firstEnd),
                        R"(dispatcher: action_run event branch=x\n2026/12/17 21:00:00 )"
                        R"(dispatcher: slot ostik-slot-1 marked free status=ok\r\x1b[2K)"))
      << written;
  EXPECT_TRUE(isLogLine(all.substr(firstEnd), "plain \"quoted\\\" — line")) << written;
}

TEST(LogTest, AHoldingThreadWritesItsLinesTogetherWhenAsked) {
  testing::CapturedStderr captured;
  int firstLineHeld = 0;
  // Starts at 1 so that the 0 expected later must have been measured.
  std::size_t whileHeld = 1;
  std::thread([&] {
    // The callback runs when a line enters an empty batch: for "one", not for "two", and again for
    // "three". The second call shows that the thread goes on holding after a write.
    holdLogLines([&] { ++firstLineHeld; });
    logLine("one");
    logLine("two");
    whileHeld = captured.size();
    // Another thread's line goes out at once.
    std::thread([] { logLine("other"); }).join();
    writeHeldLogLines();
    logLine("three");
    writeHeldLogLines();
    writeHeldLogLines();  // nothing held: nothing written
  }).join();
  EXPECT_EQ(whileHeld, 0u);
  EXPECT_EQ(firstLineHeld, 2);  // once per batch
  const std::string written = captured.text();
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = written.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(written.substr(at, end + 1 - at));
  }
  // "other" comes first although it was logged third, because the two lines before it were still
  // held.
  ASSERT_EQ(lines.size(), 4u) << written;
  EXPECT_TRUE(isLogLine(lines[0], "other"));
  EXPECT_TRUE(isLogLine(lines[1], "one"));
  EXPECT_TRUE(isLogLine(lines[2], "two"));
  EXPECT_TRUE(isLogLine(lines[3], "three"));
}

TEST(LogTest, HeldLinesPastTheBoundAreWrittenWithoutWaiting) {
  testing::CapturedStderr captured;
  const std::string message(1000, 'x');
  // 20 characters of date and time, the message and the line feed: 1021 bytes.
  const std::size_t lineSize = 20 + message.size() + 1;
  std::size_t before = 0;
  std::thread([&] {
    holdLogLines([] {});
    for (int i = 0; i < 100; ++i) logLine(message);
    before = captured.size();
    writeHeldLogLines();
  }).join();
  // 64 KiB at most stay in memory, whole lines go out, none is lost.
  EXPECT_GE(before, 100 * lineSize - 64 * 1024);
  // A remainder would mean that a line had been cut at the bound.
  EXPECT_EQ(before % lineSize, 0u);
  EXPECT_EQ(captured.size(), 100 * lineSize);
}

}  // namespace
}  // namespace ostik
