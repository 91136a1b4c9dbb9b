#pragma once
// The full-screen chat UI as one object: it owns the terminal, the chat log, the input editor, the header,
// status and footer lines and the UI state; it reads and routes keys, hands submitted input to the front end,
// and draws frames that rewrite only the lines that changed since the last frame.
//
// Frames are drawn at once after a key that asked for one, and otherwise, when another task has asked for a
// repaint (a chat-log change, a status change, a resize), at most once every 90 ms. Only one frame is written
// at a time. The object is created once and not moved (the editor's submit callback points at it).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/tui/chat_log.hpp"
#include "internal/tui/editor.hpp"
#include "internal/tui/key.hpp"
#include "internal/tui/layout.hpp"
#include "internal/tui/state.hpp"
#include "internal/tui/terminal.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/clock/clock.hpp"

namespace internal::tui {

// The bytes of one frame's output.
class RenderOutput {
 public:
  static RenderOutput new_() { return {}; }
  void write(std::string_view text) { bytes_ += text; }
  const std::string& to_bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The four values of a frame: the lines above the input line joined with "\n", the input line, the cursor
// column on it and its row.
struct Frame {
  std::string body;
  std::string input_line;
  std::int32_t cursor_column = 0;
  std::int32_t input_row = 0;
};

class TUI {
 public:
  // The UI on `io` (the process's terminal when null). Raises the OsError of opening the terminal or of its
  // size query.
  static std::unique_ptr<TUI> new_(std::unique_ptr<TerminalIo> io = nullptr);
  TUI(const TUI&) = delete;
  TUI& operator=(const TUI&) = delete;
  ~TUI();

  void set_on_submit(std::function<void(const std::string&)> f) { on_submit = std::move(f); }
  void set_on_command(std::function<void(const std::string&)> f) { on_command = std::move(f); }
  void set_on_ctrl_c(std::function<void()> f) { on_ctrl_c = std::move(f); }
  void set_on_ctrl_d(std::function<void()> f) { on_ctrl_d = std::move(f); }
  void set_on_ctrl_o(std::function<void()> f) { on_ctrl_o = std::move(f); }

  // Raw mode, alternate screen, cleared screen; then running; then the first frame.
  platform::Task<void> start();
  // Reads and routes keys and draws frames until `running` is false; raises the error of a frame.
  platform::Task<void> run_event_loop();
  // Cursor shown, alternate screen left, attributes restored; then not running.
  platform::Task<void> stop();
  void request_render();
  // Ends the event loop; a frame being drawn is finished first.
  void request_stop();
  // Draws a frame when one was requested and `force` is set or 90 ms have passed since the last one.
  platform::Task<void> render_if_due(bool force);
  platform::Task<void> render();
  void scroll_chat_to_bottom();
  // Trims the editor's text; "/..." goes to on_command, other text to on_submit; blank text to neither.
  void submit(const std::u16string& text);
  // False only when the editor did not use the key.
  bool handle_key(const Key& key);
  // The bytes of one key; none at end of input. The terminal is read in blocks; bytes read past the key
  // wait for the next call.
  platform::Task<std::optional<std::string>> read_key_bytes();
  // The bytes of the next key when they have all been read already; none otherwise (nothing is read).
  std::optional<std::string> buffered_key_bytes();
  // Routes the key of `bytes` and of every key read with it; characters typed in a row (a paste) go into
  // the editor as one insertion. Between the bracketed-paste marks every key is text: line breaks go into
  // the input (CR LF as one), tabs too, other keys are dropped, and Enter inside a paste never submits.
  void handle_keys(std::string bytes);

  void update_header();
  void update_footer();
  // The status line at the terminal's width: see status_line.
  void update_status();
  Frame build_frame(std::int32_t width, std::int32_t height) const;

  std::unique_ptr<Terminal> terminal;
  ChatLog chat_log;
  Editor editor = Editor::with_prompt("> ");
  Loader spinner;
  Text status, header, footer;
  TuiState state;
  bool running = false;
  std::function<void(const std::string&)> on_submit, on_command;
  std::function<void()> on_escape, on_ctrl_c, on_ctrl_d, on_ctrl_o;
  bool render_requested = false;
  std::int64_t last_render_ms = 0;
  std::int32_t last_width = 0, last_height = 0;
  bool full_repaint = true;
  std::string previous_body, previous_editor_line;
  std::int32_t previous_cursor_column = -1, previous_cursor_row = -1;

  // The clock of the frame spacing (replaceable in tests; it must outlive the UI).
  const trelmont::clock::Clock* clock = &trelmont::clock::epoch;
  // Whether the event loop watches the terminal's signals (resize, continue): on for the process's terminal.
  // The signals that end the process are the front end's (platform/loop/termination).
  bool watch_signals = false;

 private:
  TUI() = default;
  platform::Task<void> key_loop();
  platform::Task<void> repaint_loop();
  platform::Task<void> signal_loop();
  platform::Task<void> render_locked();

  // Wakes the repaint task when a frame is asked for or the loop is to end.
  platform::Event wake_;
  // One frame at a time.
  platform::Semaphore render_lock_{1};
  // Counts repaint requests, so that a request made while a frame is being written is not lost.
  std::uint64_t render_generation_ = 0;
  platform::TaskGroup* loop_group_ = nullptr;
  // Bytes read from the terminal and not yet taken as keys.
  std::string read_ahead_;
  std::size_t read_pos_ = 0;
  std::string take_read_ahead(std::size_t n);
  // The layout work counted up to the last frame, for frame_watch.
  LayoutCounts watched_;
  bool in_paste_ = false;
  bool paste_after_cr_ = false;  // the last pasted key was a carriage return
};

// The status line's plain text, "[working] " or "[idle] ", the activity, " | " and the connection, within
// `width` columns: what does not fit gives up the connection first, then the middle of the activity (an
// ellipsis stands there), so its end (a retry's "trying again in 2 s (3 of 6)") shows at any width.
std::string status_line(bool busy, std::string_view activity, std::string_view connection,
                        std::int32_t width);

// The text cut to `width` columns and padded with blanks to exactly `width` (negative counts as 0).
std::string frame_line(std::string_view text, std::int32_t width);
// The prompt (bright green) and the visible input padded to the width, and the cursor column. An input
// wider than the line scrolls sideways so the cursor stays in view; a line break in it shows as U+21B5.
std::pair<std::string, std::int32_t> editor_frame_line(const Editor& editor, std::int32_t width);
std::string spaces(std::int32_t count);
// ESC "[" row+1 ";" column+1 "H".
std::string cursor_to(std::int32_t column, std::int32_t row);
void write_repainted_lines(RenderOutput& out, std::int32_t first_row, const std::vector<std::string>& lines);
void write_changed_lines(RenderOutput& out, std::int32_t first_row, const std::vector<std::string>& lines,
                         const std::vector<std::string>& old_lines);

}  // namespace internal::tui
