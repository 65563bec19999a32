/*
 * Checks how a slot's name and port are derived from a path, and from the process's working
 * directory. The path tests are plain tables; the directory test changes the process-wide cwd and
 * PWD, and puts the cwd back after each step.
 */
#include "agent/slot_identity.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ostik::agent {
namespace {

TEST(SlotInfoFromPath, NearestMatchingElementWins) {
  struct Case {
    std::string path;
    std::string name;
    int64_t port;
  };
  // The port is 19998 plus the slot number: 1 gives 19999 and 12 gives 20010. The search goes from
  // the end of the path towards the root, so the nested slot 4 wins over slot 1 above it.
  const std::vector<Case> cases = {
      {"/home/dev/ostik-slot-1", "ostik-slot-1", 19999},
      {"/home/dev/ostik-slot-2/src/pkg", "ostik-slot-2", 20000},
      {"/w/ostik-slot-1/nested/ostik-slot-4/x", "ostik-slot-4", 20002},
      {"/w/ostik-slot-3/ostik-slot-0", "ostik-slot-3", 20001},  // 0 is skipped, walk goes on
      {"/w/ostik-slot-7-old/src", "ostik-slot-7-old", 20005},   // trailing text ignored
      {"/w/ostik-slot-007", "ostik-slot-007", 20005},
      {"/w/ostik-slot-+5", "ostik-slot-+5", 20003},
      {"/w/ostik-slot-2/", "ostik-slot-2", 20000},
      {"/w/ostik-slot-2//a/./b/", "ostik-slot-2", 20000},
      {"ostik-slot-12/relative", "ostik-slot-12", 20010},
      {"/w/ostik-slot-100000", "ostik-slot-100000", 119998},  // no upper bound
      {"/w/ostik-slot-9223372036854775807", "ostik-slot-9223372036854775807",
       // Far past any port; wraps as 64-bit arithmetic does.
       static_cast<int64_t>(uint64_t{9223372036854775807} + 19998)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto info = slotInfoFromPath(c.path);
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->port, c.port);
  }
}

TEST(SlotInfoFromPath, NoMatchNamesTheWholePath) {
  // The number must be positive and follow the lower-case prefix at the start of an element; a '+'
  // needs digits after it.
  const std::vector<std::string> paths = {
      "/w/ostik-slot-0",
      "/w/ostik-slot-",
      "/w/ostik-slot-x",
      "/w/ostik-slot--3",
      "/w/ostik-slot-+",
      "/w/Ostik-slot-3",
      "/w/ostik-slot3",
      "/w/my-ostik-slot-3",
      "/w/ostik-slot-9223372036854775808",  // beyond 64 bits
      "/",
      "",
      "relative/dir",
      "../..",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto info = slotInfoFromPath(path);
    // The name is printed only if a slot was found against expectation.
    ASSERT_FALSE(info.ok()) << info->name;
    EXPECT_EQ(info.error().message(),
              "not inside a ostik-slot-N worktree (current path: " + path + ")");
  }
}

// Runs `body` with the process's working directory set to `dir`.
template <typename F>
void inDirectory(const std::filesystem::path& dir, F body) {
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  // A failed ASSERT in `body` returns from the lambda only, so the old directory is still
  // restored.
  body();
  std::filesystem::current_path(old);
}

TEST(CurrentSlotInfo, KeepsTheSlotNameOfASymlinkedWorktree) {
  testing::TempDir tmp;
  // The real path has no slot element, so the name can only come from PWD.
  auto real = tmp.mkdir("data/wt3");
  std::filesystem::create_directory_symlink(real, tmp / "ostik-slot-3");

  // As a shell would leave it after `cd .../ostik-slot-3`.
  testing::ScopedEnv pwd("PWD", (tmp / "ostik-slot-3").string());
  inDirectory(tmp / "ostik-slot-3", [] {
    auto info = currentSlotInfo();
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(*info, (SlotInfo{"ostik-slot-3", 20001}));
  });

  // A stale PWD naming another directory is not trusted.
  testing::ScopedEnv stale("PWD", tmp.mkdir("ostik-slot-5").string());
  // PWD names slot 5 while the process is in data/wt3. The error must quote the real directory,
  // which shows that PWD was passed over.
  inDirectory(real, [&] {
    auto info = currentSlotInfo();
    ASSERT_FALSE(info.ok());
    EXPECT_NE(info.error().message().find(real.string()), std::string::npos);
  });
}

}  // namespace
}  // namespace ostik::agent
