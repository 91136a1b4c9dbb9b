/*
 * Puts a terminal into raw input through termios and reads the size of the one on standard input
 * through ioctl; a failing call becomes an exception that carries errno.
 */
#include "internal/tty/tty.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "trelmont/errno/errno.hpp"

namespace internal::tty {

void set_raw_mode(int fd) {
  termios t{};
  // Starting from the current attributes keeps the settings that are not changed below.
  if (::tcgetattr(fd, &t) != 0) throw trelmont::errno_::Errno(errno);
  t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  t.c_oflag |= ONLCR;
  t.c_cflag |= CS8;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // TCSADRAIN lets output already written leave under the old settings first.
  if (::tcsetattr(fd, TCSADRAIN, &t) != 0) throw trelmont::errno_::Errno(errno);
}

std::pair<std::int32_t, std::int32_t> window_size() {
  winsize ws{};
  if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0) throw trelmont::errno_::Errno(errno);
  return {static_cast<std::int32_t>(ws.ws_row), static_cast<std::int32_t>(ws.ws_col)};
}

}  // namespace internal::tty
