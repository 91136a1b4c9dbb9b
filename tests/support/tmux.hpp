#pragma once
// A real terminal for end-to-end tests: a detached tmux session on a private server (its own socket name, no
// configuration file), so tests running in parallel never share a server. The session ends with the object,
// and with it every process left in the pane's session, a command that ignores SIGHUP (all an ended pane
// sends) and what it started too, and the server's socket file.

#include <string>
#include <vector>

#include "support/pace.hpp"

namespace testsupport {

class TmuxSession {
 public:
  // Starts `command` (run by sh) in a new session of `cols` x `rows`; HOME for the server and the command is
  // `home`.
  TmuxSession(const std::string& command, const std::string& home, int cols = 80, int rows = 24);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // The visible screen, one line per row, trailing spaces removed.
  std::string capture() const;
  // Polls the screen until it holds `text`; false after `timeout_ms` (a hung run's bound, see pace.hpp).
  bool wait_for(const std::string& text, int timeout_ms = kLoadedMachineBoundMs) const;
  // Types `text` literally.
  void type(const std::string& text) const;
  // Pastes `text` as the terminal would: between the bracketed-paste marks when the program asked for them,
  // line feeds sent as carriage returns.
  void paste(const std::string& text) const;
  // Sends tmux key names ("C-c", "Enter", "Left", ...).
  void keys(const std::vector<std::string>& names) const;
  void resize(int cols, int rows) const;
  // The pane's terminal device (/dev/pts/N).
  std::string pane_tty() const;

 private:
  std::vector<std::string> base() const;
  std::string socket_, session_, home_;
  std::string socket_path_;  // the server's socket file, as tmux names it ("" when it did not say)
  // The pane's first process, which leads the session its command runs in (0 when tmux did not say).
  int pane_pid_ = 0;
};

}  // namespace testsupport
