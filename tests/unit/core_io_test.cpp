/*
 * Runs the I/O helpers against real pipes, files, links and directories, and checks the bytes they
 * carry as well as the exact error texts. Pipes serve the descriptor-level writeAll and readAll,
 * standard input is swapped for a pipe and then a directory, and temporary directories serve the
 * calls that take a path. Where a call also reports through an out parameter, the variable mostly
 * starts at a value the call must change, so a call that forgot to set it would fail the test.
 */
#include "core/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace ostik {
namespace {

// Larger than both the read chunk and a pipe's buffer, so that whole
// transfers take several calls on each side.
std::string bigText() {
  std::string text;
  // Counting numbers differ from line to line, so a chunk lost, repeated or swapped on the way
  // changes the text. A run of one character would hide a swap.
  for (int i = 0; text.size() < 300 * 1024; ++i) text += std::to_string(i) + '\n';
  return text;
}

TEST(CoreIo, WriteAllAndReadAllCarryEveryByteThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = bigText();
  // The writer needs its own thread: the text does not fit in the pipe, so writeAll blocks until
  // someone reads. Closing the write end there gives readAll its end of file; left open, the read
  // would wait forever.
  std::thread writer([&] {
    EXPECT_TRUE(writeAll(fds[1], text));
    ::close(fds[1]);
  });
  Result<std::string> got = readAll(fds[0]);
  // Joined before the first ASSERT, which returns on failure: destroying a thread that is still
  // joinable ends the process.
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, text);
}

TEST(CoreIo, FailuresCarryTheSystemsReasonAlone) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Writing to the read end and reading from the write end both fail.
  Status written = writeAll(fds[0], "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "bad file descriptor");
  Result<std::string> read = readAll(fds[1]);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "bad file descriptor");
  ::close(fds[0]);
  ::close(fds[1]);

  EXPECT_TRUE(writeAll(fds[1], ""));  // nothing to write touches no descriptor
}

TEST(CoreIo, StandardInputIsReadWholeAndAFailureNamesIt) {
  // Kept so that the runner's own standard input can be put back. Both results are checked only
  // after that, so a failed ASSERT on them does not leave it replaced.
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);

  // The length is given because a plain literal would end at the NUL: 9 bytes, the NUL, then 7
  // more make 17.
  const std::string input("line one\n\0binary\n", 17);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // No thread is needed here, as 17 bytes fit in the pipe's buffer before anyone reads.
  ASSERT_TRUE(writeAll(fds[1], input));
  ::close(fds[1]);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  Result<std::string> got = readStandardInput();

  // A directory opens for reading but cannot be read.
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY);
  ::dup2(dir, STDIN_FILENO);
  ::close(dir);
  Result<std::string> failed = readStandardInput();

  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, input);  // byte for byte, NUL included
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read /dev/stdin: is a directory");
}

}  // namespace
}  // namespace ostik

namespace ostik {
namespace {

TEST(CoreIo, ReadFileNamesThePathAndTellsAMissingFile) {
  testing::TempDir dir;
  const std::string path = (dir / "token").string();
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAll(fd, std::string("tok\0en\n", 7)).ok());
    ::close(fd);
  }
  // Starts true to show that a successful read clears it. It is then set by the absent file and
  // cleared again by the directory, which exists but cannot be read.
  bool missing = true;
  Result<std::string> got = readFile(path, &missing);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, std::string("tok\0en\n", 7));
  EXPECT_FALSE(missing);

  Result<std::string> absent = readFile(path + ".absent", &missing);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message(), "open " + path + ".absent: no such file or directory");
  EXPECT_TRUE(missing);

  Result<std::string> directory = readFile(dir.path().string(), &missing);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "read " + dir.path().string() + ": is a directory");
  EXPECT_FALSE(missing);
}

// A file of another user: made here (we are root in the test environment)
// and handed to a uid nobody logs in as.
constexpr uid_t kOtherUid = 4242;

TEST(CoreIo, OwnFilesRefuseLinksAndOtherUsersFiles) {
  testing::TempDir dir;
  const std::string real = dir.write("real", "ours").string();
  const std::string link = (dir / "link").string();
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const std::string foreign = dir.write("foreign", "theirs").string();
  // The skip leaves the test at once, so none of the checks below run without root. The expected
  // texts rely on this too, since they name uid 0 as the current user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  ASSERT_EQ(::chown(foreign.c_str(), kOtherUid, kOtherUid), 0);

  struct Case {
    std::string path;
    int flags;
    OpenFailure failure;
    std::string error;
  };
  // Links and foreign files are tried for reading and for appending with O_CREAT, since a file
  // that already exists must be refused in both modes.
  const Case cases[] = {
      {link, O_RDONLY, OpenFailure::kRefused, "refusing " + link + ": it is a symbolic link"},
      {link, O_WRONLY | O_APPEND | O_CREAT, OpenFailure::kRefused,
       "refusing " + link + ": it is a symbolic link"},
      {foreign, O_RDONLY, OpenFailure::kRefused,
       "refusing " + foreign + ": owned by uid 4242, not by this user (uid 0)"},
      {foreign, O_WRONLY | O_APPEND | O_CREAT, OpenFailure::kRefused,
       "refusing " + foreign + ": owned by uid 4242, not by this user (uid 0)"},
      {real + ".absent", O_RDONLY, OpenFailure::kMissing,
       "open " + real + ".absent: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    OpenFailure failure = OpenFailure::kNone;
    Result<UniqueFd> fd = openOwnFile(c.path, c.flags, 0600, &failure);
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().message(), c.error);
    EXPECT_EQ(failure, c.failure);
  }
  EXPECT_EQ(*readFile(real), "ours");  // nothing was written through the link

  // Starts at kOther to show that success resets it to kNone.
  OpenFailure failure = OpenFailure::kOther;
  Result<std::string> ours = readOwnFile(real, &failure);
  ASSERT_TRUE(ours.ok()) << ours.error().message();
  EXPECT_EQ(*ours, "ours");
  EXPECT_EQ(failure, OpenFailure::kNone);
  EXPECT_EQ(readOwnFile(foreign, &failure).error().message(),
            "refusing " + foreign + ": owned by uid 4242, not by this user (uid 0)");
}

TEST(CoreIo, AtomicWriteReplacesTheFileWithoutUsingWhatIsPlanted) {
  testing::TempDir dir;
  const std::string path = (dir / "state.json").string();
  const std::string victim = dir.write("victim", "precious").string();

  // A link planted at the temporary name, and one at a stale file's place:
  // the write removes them and never writes through.
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(writeFileAtomic(path, "first").ok());
  EXPECT_EQ(*readFile(victim), "precious");
  EXPECT_EQ(*readFile(path), "first");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // The leftover is world-writable, and the finished file must still be 0600. Reusing the leftover
  // would carry its mode over with the rename.
  dir.write("state.json.tmp", "left by a crash");
  ::chmod((path + ".tmp").c_str(), 0666);
  ASSERT_TRUE(writeFileAtomic(path, "second").ok());
  EXPECT_EQ(*readFile(path), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Each failure says which step failed.
  AtomicWriteStep step = AtomicWriteStep::kRename;
  const std::string nowhere = (dir / "missing" / "state.json").string();
  // The temporary file sits beside the target, so a missing parent directory already fails its
  // open. That counts as kWrite, although no byte was written.
  Status unwritable = writeFileAtomic(nowhere, "x", &step);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().message(), "open " + nowhere + ".tmp: no such file or directory");
  EXPECT_EQ(step, AtomicWriteStep::kWrite);

  // The target is a directory here. Its temporary neighbour can be written, but a file cannot be
  // renamed over a directory, so only the last step fails.
  const std::string taken = dir.write("taken/file", "x").parent_path().string();
  Status blocked = writeFileAtomic(taken, "x", &step);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "rename " + taken + ".tmp " + taken + ": is a directory");
  EXPECT_EQ(step, AtomicWriteStep::kRename);
}

}  // namespace
}  // namespace ostik
