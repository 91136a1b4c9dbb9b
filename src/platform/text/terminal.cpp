/*
 * Switches terminals between their found attributes and raw mode, and reads and writes them as
 * coroutines on the event loop. Entering raw mode records the terminal in a process-wide list and
 * restoring removes it; the signal watcher walks that list to set raw mode again after a stop.
 * Each terminal's descriptor is owned by its asio stream, while direct system calls use the plain
 * number. Cancelled waits surface as CancelledError and other failures as OsError, except that a
 * lost terminal reads as end of input.
 */
#include "platform/text/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/error.hpp"
#include "platform/loop/termination.hpp"

namespace platform::terminal {

namespace asio = boost::asio;

namespace {

// The raw terminals of the process with the attributes to put back; read by the exit hook and the signal
// watcher. Only the loop thread touches it.
struct Saved {
  // Dereferenced by the signal watcher, so an entry must be gone before its Terminal is destroyed.
  Terminal* owner;
  int fd;
  termios attrs;
};
std::vector<Saved>& saved() {
  static std::vector<Saved> s;
  return s;
}

void restore_all() {
  for (const Saved& s : saved()) ::tcsetattr(s.fd, TCSADRAIN, &s.attrs);
}

void install_exit_hook() {
  static bool installed = [] {
    std::atexit(restore_all);
    termination::at_signal(restore_all);
    return true;
  }();
  (void)installed;
}

}  // namespace

struct Terminal::Io {
  explicit Io(int fd) : stream(loop(), fd) {}
  asio::posix::stream_descriptor stream;
  // Kept after a restore, so a later switch to raw mode still starts from the first attributes
  // found.
  std::optional<termios> attrs;  // saved when raw mode was first entered
};

std::unique_ptr<Terminal> Terminal::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw OsError(errno, "open", path);
  return std::unique_ptr<Terminal>(new Terminal(fd));
}

std::unique_ptr<Terminal> Terminal::adopt(int fd) {
  // The existing status flags are read first so that adding O_NONBLOCK keeps them. A failure
  // throws before a Terminal exists, so the descriptor is not closed here.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
    throw OsError(errno, "fcntl");
  return std::unique_ptr<Terminal>(new Terminal(fd));
}

Terminal::Terminal(int fd) : fd_(fd), io_(std::make_unique<Io>(fd)) {}

// The attributes go back before the close, since they can only be set through an open descriptor.
// The error-code form of close keeps the destructor from throwing.
Terminal::~Terminal() {
  restore();
  boost::system::error_code ec;
  io_->stream.close(ec);
}

// May be called again while raw: the settings are built from the saved attributes, not the current
// ones, so a repeat applies the same mode and adds no second list entry. A descriptor that is no
// terminal, such as a pipe, fails at tcgetattr.
void Terminal::enter_raw() {
  termios current{};
  if (::tcgetattr(fd_, &current) != 0) throw OsError(errno, "tcgetattr");
  if (!io_->attrs) io_->attrs = current;
  termios t = *io_->attrs;
  // With ICRNL off, Enter arrives as byte 13 instead of 10; with IXON off, Ctrl-S and Ctrl-Q
  // arrive as bytes instead of pausing output.
  t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  t.c_oflag |= OPOST | ONLCR;
  t.c_cflag |= CS8;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd_, TCSADRAIN, &t) != 0) throw OsError(errno, "tcsetattr");
  if (!raw_) {
    install_exit_hook();
    saved().push_back({this, fd_, *io_->attrs});
  }
  raw_ = true;
}

void Terminal::restore() {
  if (!raw_) return;
  ::tcsetattr(fd_, TCSADRAIN, &*io_->attrs);
  raw_ = false;
  auto& s = saved();
  std::erase_if(s, [this](const Saved& e) { return e.owner == this; });
}

// An empty result means end of input, so `max` must be at least 1: a read into an empty buffer
// completes with 0 bytes and would look the same.
Task<std::string> Terminal::read_some(std::size_t max) {
  std::string buf(max, '\0');
  auto [ec, n] = co_await io_->stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::string();
  if (ec == asio::error::operation_aborted) throw CancelledError();
  // A terminal whose other side went away reports EIO: that is the end of its input.
  if (ec == boost::system::errc::io_error) co_return std::string();
  if (ec) throw OsError(ec.value(), "read");
  buf.resize(n);
  co_return buf;
}

bool Terminal::input_waiting() const {
  pollfd readable{fd_, POLLIN, 0};
  // Any event counts, not just POLLIN, because a hang-up is reported in revents too and a read
  // would then return at once.
  return ::poll(&readable, 1, 0) > 0 && readable.revents != 0;
}

// Writes directly and waits on the loop only when the descriptor would block. If 6 of 10 bytes are
// taken, the next write offers the 4 from offset 6. The caller must keep `bytes` alive until the
// task ends, as the view is used again after each wait.
Task<void> Terminal::write_all(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [ec] = co_await io_->stream.async_wait(asio::posix::stream_descriptor::wait_write,
                                                  asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) throw CancelledError();
      if (ec) throw OsError(ec.value(), "write");
      continue;
    }
    // A write that returns 0 sets no errno, so EIO stands in for it.
    throw OsError(n < 0 ? errno : EIO, "write");
  }
}

std::pair<std::int32_t, std::int32_t> Terminal::window_size() const {
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0) throw OsError(errno, "ioctl");
  return {static_cast<std::int32_t>(ws.ws_row), static_cast<std::int32_t>(ws.ws_col)};
}

void Terminal::suspend() {
  // Read before `restore`, which clears the flag.
  bool was_raw = raw_;
  restore();
  // Stops this process only; the process returns from kill once it is continued.
  ::kill(::getpid(), SIGTSTP);
  if (was_raw) enter_raw();
}

struct SignalWatcher::Impl {
  // Registered at construction, so a signal that arrives between two calls of `next` is queued by
  // the set and not lost.
  Impl() : set(loop(), SIGWINCH, SIGCONT) {}
  asio::signal_set set;
};

SignalWatcher::SignalWatcher() : impl_(std::make_unique<Impl>()) {}
SignalWatcher::~SignalWatcher() {
  boost::system::error_code ec;
  impl_->set.cancel(ec);
}

Task<Signal> SignalWatcher::next() {
  auto [ec, sig] = co_await impl_->set.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw CancelledError();
  if (ec) throw OsError(ec.value(), "sigwait");
  // The set holds just two signals, so one that is not SIGCONT is SIGWINCH.
  if (sig != SIGCONT) co_return Signal::Resize;
  // The shell may have changed the attributes while the process was stopped.
  for (const Saved& s : std::vector<Saved>(saved())) s.owner->enter_raw();
  co_return Signal::Continue;
}

}  // namespace platform::terminal
