#include "core/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace ostik {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAndHandsOwnershipOn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd read(fds[0]);
    UniqueFd write(fds[1]);
    UniqueFd moved = std::move(read);
    EXPECT_FALSE(read.valid());
    EXPECT_EQ(moved.get(), fds[0]);
    int raw = write.release();
    EXPECT_FALSE(write.valid());
    EXPECT_TRUE(isOpen(raw));
    ::close(raw);
    EXPECT_EQ(moved.close(), 0);
    EXPECT_FALSE(isOpen(fds[0]));
    EXPECT_EQ(moved.close(), 0);  // a second close is a no-op, not a close of a reused number
  }
  int again[2];
  ASSERT_EQ(::pipe(again), 0);
  {
    UniqueFd a(again[0]);
    a = UniqueFd(again[1]);  // assignment closes the descriptor held before
    EXPECT_FALSE(isOpen(again[0]));
  }
  EXPECT_FALSE(isOpen(again[1]));
}

}  // namespace
}  // namespace ostik
