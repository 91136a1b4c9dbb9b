#pragma once
// The full-screen UI's handle on the user's terminal: raw mode and the alternate screen while the UI runs,
// the last known size, and every byte of the UI written through a retrying write. The device itself sits
// behind `TerminalIo`, so the UI can be driven against a recording fake in tests; `open_tty` gives the real
// one (the process's terminal, through the platform's terminal layer, which restores the attributes it
// found on every way out of the process).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/loop/async.hpp"

namespace internal::tui {

class TerminalIo {
 public:
  virtual ~TerminalIo() = default;
  // (rows, columns); raises OsError when the size cannot be read.
  virtual std::pair<std::int32_t, std::int32_t> window_size() = 0;
  // Raises OsError when the attributes cannot be set; nothing has been written then.
  virtual void enter_raw() = 0;
  // Puts back the attributes found before `enter_raw`.
  virtual void restore() = 0;
  // At most `max` bytes, waiting until at least one is there; empty at end of input.
  virtual platform::Task<std::string> read_some(std::size_t max) = 0;
  // Every byte, or an OsError (EAGAIN when the device would block and accepted none of them).
  virtual platform::Task<void> write_all(std::string_view bytes) = 0;
};

// The process's terminal (/dev/tty). Raises OsError when there is none.
std::unique_ptr<TerminalIo> open_tty();

// Writes under the retry rule: a write refused with EAGAIN is tried again after 5 ms, as often as it takes;
// any other failure is raised unchanged.
platform::Task<void> write_bytes_with_retry(TerminalIo& out, std::string_view bytes);
platform::Task<void> write_string_with_retry(TerminalIo& out, std::string_view text);

class Terminal {
 public:
  // Reads the size once; raises the OsError of the size query.
  static std::unique_ptr<Terminal> new_(std::unique_ptr<TerminalIo> io);

  std::pair<std::int32_t, std::int32_t> size() const { return {width, height}; }
  // Asks again; on failure raises and keeps the old size.
  void update_size();
  // Raw mode, then ESC "[?1049h", then ESC "[2J" and ESC "[H".
  platform::Task<void> start();
  // ESC "[?25h", ESC "[?1049l", then the earlier attributes back.
  platform::Task<void> stop();
  platform::Task<void> enter_alt_screen();
  platform::Task<void> exit_alt_screen();
  platform::Task<void> clear_screen();
  platform::Task<void> show_cursor();
  platform::Task<void> write_bytes(std::string_view bytes);
  // Output is unbuffered: every earlier write has been handed on already; this writes no byte.
  platform::Task<void> flush();

  TerminalIo& io() { return *io_; }

  std::int32_t width = 0, height = 0;
  bool raw_mode = false;
  bool alt_screen = false;

 private:
  explicit Terminal(std::unique_ptr<TerminalIo> io) : io_(std::move(io)) {}
  std::unique_ptr<TerminalIo> io_;
};

}  // namespace internal::tui
