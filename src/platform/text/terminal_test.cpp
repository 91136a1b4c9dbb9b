#include "platform/text/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.hpp"

namespace platform::terminal {
namespace {

TEST(Terminal, OpeningWithoutATerminalFailsClearly) {
  EXPECT_THROW(Terminal::open("/nonexistent/tty"), OsError);
}

// A pipe's reading end taken as it is (no path to it, so no /proc): it reads what was written, and an empty
// pipe answers at once instead of blocking.
TEST(Terminal, AnAdoptedPipeEndReadsWithoutBlocking) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto reader = Terminal::adopt(p[0]);
  EXPECT_NE(::fcntl(reader->fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(reader->fd(), F_GETFD) & FD_CLOEXEC, 0);
  char byte = 0;
  EXPECT_EQ(::read(reader->fd(), &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_EQ(::write(p[1], "line\n", 5), 5);
  EXPECT_EQ(block_on(reader->read_some(16)), "line\n");
  ::close(p[1]);
  EXPECT_EQ(block_on(reader->read_some(16)), "");
}

}  // namespace
}  // namespace platform::terminal
