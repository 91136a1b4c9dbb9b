#include <unistd.h>

#include <cerrno>

#include "internal/readline/readline.hpp"
#include "platform/text/terminal.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/errno/errno.hpp"

namespace internal::readline {

namespace {

// Bracketed paste is on while the editor has the terminal: a paste then arrives between ESC [200~ and
// ESC [201~ and is inserted whole instead of being typed key by key.
constexpr std::string_view kBracketedPasteOn = "\x1b[?2004h";
constexpr std::string_view kBracketedPasteOff = "\x1b[?2004l";

// A short control sequence written at once (the terminal takes a few bytes without blocking).
void write_sequence(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The standard input's terminal through the platform's terminal layer.
class PlatformTerminal : public Terminal {
 public:
  explicit PlatformTerminal(std::unique_ptr<platform::terminal::Terminal> t) : t_(std::move(t)) {
    write_sequence(t_->fd(), kBracketedPasteOn);
  }
  ~PlatformTerminal() override { write_sequence(t_->fd(), kBracketedPasteOff); }
  PlatformTerminal(const PlatformTerminal&) = delete;
  PlatformTerminal& operator=(const PlatformTerminal&) = delete;
  platform::Task<std::string> read_some(std::size_t max) override { return t_->read_some(max); }
  platform::Task<void> write(std::string_view bytes) override { return t_->write_all(bytes); }
  std::pair<std::int32_t, std::int32_t> window_size() override {
    try {
      return t_->window_size();
    } catch (const platform::OsError& e) {
      throw trelmont::errno_::Errno(e.code());
    }
  }
  bool input_waiting() override { return t_->input_waiting(); }
  // The shell has the terminal while the process is stopped: bracketed paste is off meanwhile.
  void suspend() override {
    write_sequence(t_->fd(), kBracketedPasteOff);
    t_->suspend();
    write_sequence(t_->fd(), kBracketedPasteOn);
  }

 private:
  std::unique_ptr<platform::terminal::Terminal> t_;
};

// A paste arrives in as few reads as the terminal allows.
constexpr std::size_t kReadSize = std::size_t{64} * 1024;

}  // namespace

std::unique_ptr<Terminal> open_terminal() {
  // The terminal behind the standard input, opened afresh so that its non-blocking mode stays ours.
  if (!::isatty(STDIN_FILENO)) throw trelmont::errno_::Errno(errno);
  const char* name = ::ttyname(STDIN_FILENO);
  if (name == nullptr) throw trelmont::errno_::Errno(errno);
  try {
    auto t = platform::terminal::Terminal::open(name);
    t->enter_raw();
    return std::make_unique<PlatformTerminal>(std::move(t));
  } catch (const platform::OsError& e) {
    throw trelmont::errno_::Errno(e.code());
  }
}

std::unique_ptr<Interface> interface() { return std::make_unique<Interface>(open_terminal()); }

Interface::Interface(std::unique_ptr<Terminal> terminal) : terminal_(std::move(terminal)) {}

platform::Task<void> Interface::start() {
  platform::TaskGroup group;
  group.spawn([](Interface& self) -> platform::Task<void> {
    while (true) {
      co_await self.emit_keypress();
      // With bytes read ahead, the key handler goes first: it takes a run of text straight from them.
      if (self.has_read_ahead()) co_await platform::yield_now();
    }
  }(*this));
  group.spawn([](Interface& self) -> platform::Task<void> {
    while (true) {
      std::optional<KeyPress> press = std::move(self.held_press_);
      self.held_press_.reset();
      if (!press) press = co_await self.events.key_presses.pop();
      self.handling_ = true;
      auto handled = platform::defer([&self] {
        self.handling_ = false;
        self.handled_.notify_all();
      });
      co_await self.handle_queued(std::move(*press));
    }
  }(*this));
  co_await group.wait();
}

platform::Task<std::string> Interface::read_line() {
  std::string bytes = co_await events.lines.pop();
  // What a terminal sends is bytes: a byte that is not UTF-8 (a Latin-1 terminal's key, a raw paste) reads
  // as U+FFFD, each maximal ill-formed subpart once, and the line goes out.
  co_return platform::utf::decode_lossy(bytes);
}

platform::Task<void> Interface::keys_taken() {
  // Once round the loop first: bytes the loop has already read from the terminal reach the decoder ahead of
  // this, as their completion was queued before it.
  co_await platform::yield_now();
  while (handling_ || held_press_ || !events.key_presses.empty() || has_read_ahead() ||
         terminal_->input_waiting())
    co_await handled_.wait();
}

void Interface::set_prompt(std::string p) { prompt_text = std::move(p); }

platform::Task<void> Interface::prompt(bool preserve_cursor) {
  if (!preserve_cursor) cursor = 0;
  co_await refresh_line();
}

platform::Task<void> Interface::line() {
  save_previous_state();
  std::string deliver;
  if (buffer.find('\n') != std::string::npos) {
    // A pasted block goes out as it stands, its lines in their order and joined by line feeds; the history
    // keeps it as one entry without taking the one before it.
    history.add_history(buffer, false, history_replace_last);
    deliver = buffer;
  } else {
    deliver = add_history();
  }
  undo_stack.clear();
  redo_stack.clear();
  co_await clear_line();
  events.lines.push(std::move(deliver));
}

platform::Task<void> Interface::clear_line() {
  co_await move_cursor(static_cast<int>(buffer.size()) - cursor);
  co_await terminal_->write("\r\n");
  shown_ = false;
  set_line(std::string());
  multiline = false;
  cursor = 0;
  cursor_row = 0;
}

platform::Task<void> Interface::write_above(std::function<platform::Task<void>()> write) {
  if (!shown_) {
    co_await write();
    co_return;
  }
  // Up to the prompt's first row, and everything from there down cleared, in one write.
  std::string off;
  if (cursor_row > 0) off += move_cursor_sequence(0, -cursor_row);
  off += cursor_to_sequence(0);
  off += "\x1b[0J";
  co_await terminal_->write(off);
  shown_ = false;
  cursor_row = 0;
  // Caught by hand: the line is drawn again below whatever was written, also when the writing failed.
  std::exception_ptr failure = co_await platform::failure_of(write());
  if (failure && platform::is_cancellation(failure)) std::rethrow_exception(failure);
  co_await refresh_line();
  if (failure) std::rethrow_exception(failure);
}

DisplayPosition Interface::get_display_position(std::string_view text) {
  return display_position(text, columns(), multiline, tab_width);
}

std::int32_t Interface::columns() { return terminal_->window_size().second; }

platform::Task<unsigned char> Interface::read_byte() {
  if (pending_pos_ >= pending_input_.size()) {
    // Bytes read ahead are kept in the record, so a restarted decoder goes on where this one stopped.
    std::string chunk = co_await terminal_->read_some(kReadSize);
    if (chunk.empty()) throw Eof();
    pending_input_ = std::move(chunk);
    pending_pos_ = 0;
  }
  co_return static_cast<unsigned char>(pending_input_[pending_pos_++]);
}

platform::Task<void> Interface::emit_keypress() {
  KeyPress press = co_await decode_key([this]() { return read_byte(); });
  events.key_presses.push(std::move(press));
}

bool Interface::has_read_ahead() const { return pending_pos_ < pending_input_.size(); }

std::optional<KeyPress> Interface::take_read_ahead_text() {
  if (!has_read_ahead()) return std::nullopt;
  std::size_t used = 0;
  std::optional<KeyPress> press =
      decode_buffered(std::string_view(pending_input_).substr(pending_pos_), used);
  if (!press || !inserts_text(*press)) return std::nullopt;
  pending_pos_ += used;
  return press;
}

void Interface::save_previous_state() {
  prev_buffer = buffer;
  prev_cursor = cursor;
  prev_cursor_row = cursor_row;
}

}  // namespace internal::readline
