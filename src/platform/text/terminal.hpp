#pragma once
// The terminal layer of the two chats. The terminal is opened afresh (/dev/tty) for non-blocking I/O, so the
// flags of the standard descriptors that other processes share stay as they were. Keys are read and frames
// written as tasks on the event loop. The attributes found when raw mode is first entered are saved and put
// back on every way out: `restore`, the destructor, process exit, SIGINT, SIGTERM and SIGHUP (at once, when
// the process's termination watch takes the signal), and while the process is suspended.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/loop/async.hpp"
#include "platform/text/shown.hpp"  // sanitize, for the chats that write on the terminal

namespace platform::terminal {

class Terminal {
 public:
  // Opens `path` read-write, non-blocking, without making it the controlling terminal. Raises OsError (for
  // example ENXIO when the process has no terminal).
  static std::unique_ptr<Terminal> open(const std::string& path = "/dev/tty");
  // Takes the open descriptor `fd` (a pipe's end of this process's own), made non-blocking and
  // close-on-exec; the terminal closes it. Raises OsError.
  static std::unique_ptr<Terminal> adopt(int fd);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int fd() const { return fd_; }
  bool raw() const { return raw_; }

  // Saves the attributes (the first time) and switches to raw input: no echo, no line buffering, no signal
  // keys (Ctrl-C, Ctrl-Z arrive as bytes 3 and 26), 8-bit characters, reads return after one byte; output
  // keeps its processing, with line feeds written as carriage return plus line feed. Raises OsError.
  void enter_raw();
  // Puts the saved attributes back (after pending output is written); nothing when not in raw mode.
  void restore();

  // Reads at most `max` bytes, waiting until at least one is there; empty at end of input. Cancellable.
  Task<std::string> read_some(std::size_t max = 4096);
  // Whether bytes (or the end of input) wait to be read now; never waits.
  bool input_waiting() const;
  // Writes every byte, resuming after the bytes already written when a write was partial and waiting while
  // the terminal would block. Raises OsError.
  Task<void> write_all(std::string_view bytes);

  // (rows, columns); raises OsError when the size cannot be read.
  std::pair<std::int32_t, std::int32_t> window_size() const;

  // Ctrl-Z: restores the attributes, stops this process (not its parent) and, once continued, enters raw
  // mode again if it was raw.
  void suspend();

 private:
  explicit Terminal(int fd);
  struct Io;
  int fd_;
  bool raw_ = false;
  std::unique_ptr<Io> io_;
};

// Signals of the terminal watched on the loop.
enum class Signal { Resize, Continue };

// Watches SIGWINCH and SIGCONT on the event loop while it lives. SIGCONT re-enters raw mode of the raw
// terminals before it is reported. The signals that end the process are not the terminal's: they are
// watched by platform/loop/termination, whose watch puts every raw terminal back before it reports one.
class SignalWatcher {
 public:
  SignalWatcher();
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  // The next signal. Cancellable.
  Task<Signal> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::terminal
