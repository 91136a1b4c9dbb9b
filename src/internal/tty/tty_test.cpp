/*
 * Runs the terminal helpers against a pseudo-terminal pair, so the tests need no real terminal,
 * and against a null device and a plain file for the error path. Bytes written to one side of the
 * pair are read back from the other with a bounded wait. The window size is read from standard
 * input, so those tests swap that descriptor for the length of a callback.
 */
#include "internal/tty/tty.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "trelmont/errno/errno.hpp"

namespace tty = internal::tty;

namespace {

// A pseudo-terminal pair: the master is the "keyboard and screen", the slave the program's terminal.
struct Pty {
  int master = -1, slave = -1;
  // A failing step leaves `slave` at -1, so a test asserts on `slave` before it uses the pair.
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
};

// Reads what is available on `fd` within `timeout_ms`.
std::string read_some(int fd, int timeout_ms) {
  std::string out;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN)) {
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Once something has arrived, a short wait is enough to collect the rest; only the first wait
    // uses the caller's full timeout.
    timeout_ms = 50;
  }
  return out;
}

// Runs `body` with standard input replaced by `fd`, then restores it.
template <class F>
void with_stdin(int fd, F body) {
  int saved = ::dup(STDIN_FILENO);
  // A failed ASSERT returns from this function only, before `body` has run and with standard input
  // untouched.
  ASSERT_GE(saved, 0);
  ::dup2(fd, STDIN_FILENO);
  body();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
}

TEST(Tty, RawModeDeliversCtrlCAsAByteWithoutEcho) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  tty::set_raw_mode(pty.slave);

  // With line buffering the lone x would wait for a line end, and with signal keys on byte 3 would
  // not be delivered as data.
  ASSERT_EQ(::write(pty.master, "\x03x", 2), 2);
  EXPECT_EQ(read_some(pty.slave, 1000), "\x03x");
  // Nothing typed comes back to the screen.
  EXPECT_EQ(read_some(pty.master, 100), "");

  // Output processing stays on: a line feed still returns to the left margin.
  ASSERT_EQ(::write(pty.slave, "a\n", 2), 2);
  EXPECT_EQ(read_some(pty.master, 1000), "a\r\n");

  termios t{};
  ASSERT_EQ(::tcgetattr(pty.slave, &t), 0);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | IEXTEN | ISIG), 0u);
  EXPECT_EQ(t.c_iflag & (BRKINT | ICRNL | INPCK | ISTRIP | IXON), 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

// The null device opens normally but has no terminal attributes, so the first termios call fails
// with ENOTTY.
TEST(Tty, RawModeOnNonTerminalRaisesErrno) {
  int fd = ::open("/dev/null", O_RDWR);
  ASSERT_GE(fd, 0);
  try {
    tty::set_raw_mode(fd);
    ADD_FAILURE() << "no error";
  } catch (const trelmont::errno_::Errno& e) {
    EXPECT_EQ(e.code(), ENOTTY);
  }
  ::close(fd);
}

TEST(Tty, WindowSizeOfStandardInput) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  winsize ws{};
  // Rows and columns differ, so a swapped pair would fail the comparison.
  ws.ws_row = 42;
  ws.ws_col = 132;
  ASSERT_EQ(::ioctl(pty.master, TIOCSWINSZ, &ws), 0);
  with_stdin(pty.slave, [] { EXPECT_EQ(tty::window_size(), std::make_pair(42, 132)); });
}

TEST(Tty, WindowSizeWithStandardInputFromAFileRaisesErrno) {
  char path[] = "/tmp/tw-tty-XXXXXX";
  // mkstemp writes the final name into `path`, which therefore has to be a writable array.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  with_stdin(fd, [] {
    try {
      tty::window_size();
      ADD_FAILURE() << "no error";
    } catch (const trelmont::errno_::Errno& e) {
      EXPECT_EQ(e.code(), ENOTTY);
    }
  });
  ::close(fd);
}

}  // namespace
