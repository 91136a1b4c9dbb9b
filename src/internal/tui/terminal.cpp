/*
 * Drives the full-screen UI's terminal by sending control sequences through a TerminalIo and
 * recording which modes are on. Terminal's output all ends in write_bytes_with_retry, which waits
 * out EAGAIN and lets other errors through. A mode flag changes only after its device call or
 * write has succeeded, so after an exception the flags show how far start or stop got.
 */
#include "internal/tui/terminal.hpp"

#include <cerrno>

#include "platform/error.hpp"
#include "platform/text/terminal.hpp"

namespace internal::tui {

namespace {

class TtyIo final : public TerminalIo {
 public:
  explicit TtyIo(std::unique_ptr<platform::terminal::Terminal> t) : tty_(std::move(t)) {}
  std::pair<std::int32_t, std::int32_t> window_size() override { return tty_->window_size(); }
  void enter_raw() override { tty_->enter_raw(); }
  void restore() override { tty_->restore(); }
  platform::Task<std::string> read_some(std::size_t max) override { return tty_->read_some(max); }
  // The platform's write waits while the terminal would block and resumes a partial write after the bytes
  // already accepted, so no byte reaches the screen twice.
  platform::Task<void> write_all(std::string_view bytes) override { return tty_->write_all(bytes); }

 private:
  std::unique_ptr<platform::terminal::Terminal> tty_;
};

}  // namespace

std::unique_ptr<TerminalIo> open_tty() {
  return std::make_unique<TtyIo>(platform::terminal::Terminal::open());
}

// Each retry sends `bytes` again from the first one, which repeats nothing because write_all
// reports EAGAIN only when it accepted none. The coroutine keeps the view, not a copy, so the
// caller's buffer must live until the task finishes.
platform::Task<void> write_bytes_with_retry(TerminalIo& out, std::string_view bytes) {
  while (true) {
    bool would_block = false;
    try {
      co_await out.write_all(bytes);
      co_return;
    } catch (const platform::OsError& e) {
      if (e.code() != EAGAIN) throw;
      // C++ forbids co_await inside a catch handler, so the handler only notes the refusal and the
      // pause comes after it.
      would_block = true;
    }
    if (would_block) co_await platform::sleep_ms(5);
  }
}

platform::Task<void> write_string_with_retry(TerminalIo& out, std::string_view text) {
  co_await write_bytes_with_retry(out, text);
}

std::unique_ptr<Terminal> Terminal::new_(std::unique_ptr<TerminalIo> io) {
  // The constructor is private, so make_unique cannot reach it. If the size query then throws, `t`
  // frees the terminal and its device.
  std::unique_ptr<Terminal> t(new Terminal(std::move(io)));
  t->update_size();
  return t;
}

void Terminal::update_size() {
  // The device answers rows first: (24, 80) becomes width 80, height 24. A throw here comes before
  // either field is assigned.
  auto [rows, cols] = io_->window_size();
  width = cols;
  height = rows;
}

platform::Task<void> Terminal::start() {
  io_->enter_raw();
  raw_mode = true;
  co_await enter_alt_screen();
  co_await clear_screen();
  // Bracketed paste: a paste arrives between ESC [200~ and ESC [201~ and goes into the input whole.
  co_await write_string_with_retry(*io_, "\x1b[?2004h");
}

platform::Task<void> Terminal::stop() {
  co_await write_string_with_retry(*io_, "\x1b[?2004l");
  co_await write_string_with_retry(*io_, "\x1b[?25h");
  co_await exit_alt_screen();
  io_->restore();
  raw_mode = false;
}

platform::Task<void> Terminal::enter_alt_screen() {
  co_await write_string_with_retry(*io_, "\x1b[?1049h");
  alt_screen = true;
}

platform::Task<void> Terminal::exit_alt_screen() {
  co_await write_string_with_retry(*io_, "\x1b[?1049l");
  alt_screen = false;
}

platform::Task<void> Terminal::clear_screen() {
  co_await write_string_with_retry(*io_, "\x1b[2J");
  // Erasing the screen leaves the cursor where it was, so it is sent to the top left separately.
  co_await write_string_with_retry(*io_, "\x1b[H");
}

platform::Task<void> Terminal::show_cursor() { co_await write_string_with_retry(*io_, "\x1b[?25h"); }

platform::Task<void> Terminal::write_bytes(std::string_view bytes) {
  co_await write_bytes_with_retry(*io_, bytes);
}

// The empty string still goes through write_all, so an error raised there reaches the caller.
platform::Task<void> Terminal::flush() { co_await write_string_with_retry(*io_, ""); }

}  // namespace internal::tui
