#include "core/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace ostik {
namespace {

// Larger than both the read chunk and a pipe's buffer, so that whole
// transfers take several calls on each side.
std::string bigText() {
  std::string text;
  for (int i = 0; text.size() < 300 * 1024; ++i) text += std::to_string(i) + '\n';
  return text;
}

TEST(CoreIo, WriteAllAndReadAllCarryEveryByteThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = bigText();
  std::thread writer([&] {
    EXPECT_TRUE(writeAll(fds[1], text));
    ::close(fds[1]);
  });
  Result<std::string> got = readAll(fds[0]);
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
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);

  const std::string input("line one\n\0binary\n", 17);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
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

}  // namespace
}  // namespace ostik
