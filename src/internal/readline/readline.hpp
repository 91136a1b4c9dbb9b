#pragma once
// The asynchronous, Emacs-style line editor of the line-mode chat.
//
// Pipeline: a decoding task reads the terminal and turns each key press into a KeyPress on the `key_presses`
// queue; a key-handling task takes them in order and hands each to the key map (`handle_keypress`), which
// edits the buffer, redraws it and, on Enter, submits the line to the `lines` queue; the consumer takes
// finished lines with `read_line`. Both queues are unbounded. Everything runs on the event loop.
//
// The buffer, kill ring, undo states, history and submitted lines are the bytes the terminal sent (UTF-8 or
// not); the cursor and every
// offset count bytes. A submitted line becomes text only in `read_line`. The line is drawn as the
// conversation views show text (`platform::terminal::sanitize`): a control byte or one that is not UTF-8
// shows as an inert character of one column, never reaching the terminal raw.
//
// The editor works on a `Terminal`. The real one (`open_terminal`) goes through the platform's terminal
// layer, which puts the attributes found before raw mode back on every way out of the process.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/readline/key.hpp"
#include "platform/error.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/clock/clock.hpp"

namespace internal::readline {

// The input ended, or the user asked to end it (Ctrl-D on an empty line).
class Eof : public platform::NamedError {
 public:
  Eof() : NamedError("internal/readline", "EOF", "EOF") {}
};

// The user pressed Ctrl-C.
class Aborted : public platform::NamedError {
 public:
  Aborted() : NamedError("internal/readline", "Aborted", "CtrlC") {}
};

// ---- byte helpers ----

// The pieces between `sep` bytes, in order; n separators give n + 1 pieces, empty ones included.
std::vector<std::string_view> split(std::string_view view, char sep);
// Drop leading, trailing or both leading and trailing space bytes (0x20 only).
std::string_view trim_start(std::string_view view);
std::string_view trim_end(std::string_view view);
std::string_view trim(std::string_view view);
// Splits at every `sep` byte and joins the pieces in reverse order with `joiner` between neighbours.
std::string reverse_string(std::string_view bytes, char sep, char joiner);
// The longest prefix, in whole characters, that every string of the list begins with; "" for none.
std::string common_prefix(const std::vector<std::string>& strings);

// ---- layout and escape sequences ----

// A place on the screen: column and row from 0, the row counted from the row on which the prompt begins.
struct DisplayPosition {
  std::int32_t column = 0;
  std::int32_t row = 0;
  bool operator==(const DisplayPosition&) const = default;
};

// The position just after `text` (prompt and buffer bytes) on a terminal `columns` wide: tabs go to the next
// stop, a line feed ends a row (and with `continuation` the next row starts after a 2-column "| "), other
// characters take their standard display width (one column for bytes that are not well-formed UTF-8 and for
// control characters). A terminal reporting fewer than one column is laid out as 80 columns.
DisplayPosition display_position(std::string_view text, std::int32_t columns, bool continuation,
                                 int tab_width);

// Buffer bytes as they are drawn: as the conversation views show text (`platform::terminal::sanitize`: a
// control character as its control picture, DEL as U+2421, a C1 control as U+FFFD; line feed and tab as
// they are), and each byte of an ill-formed UTF-8 sequence as one U+FFFD, so that every byte the layout
// counts as one column is drawn in one column and nothing in a line (a recalled history entry, a paste)
// reaches the terminal as a control sequence.
std::string shown(std::string_view bytes);

// ESC "[" dx "C" / "D" then ESC "[" dy "B" / "A"; empty when both are zero.
std::string move_cursor_sequence(int dx, int dy);
// ESC "[" x+1 "G", or ESC "[" y+1 ";" x+1 "H" with a row.
std::string cursor_to_sequence(int x, std::optional<int> y = std::nullopt);

// ---- the terminal ----

class Terminal {
 public:
  virtual ~Terminal() = default;
  // At most `max` bytes, waiting until at least one is there; empty at the end of input. Cancellable.
  virtual platform::Task<std::string> read_some(std::size_t max) = 0;
  // Writes every byte.
  virtual platform::Task<void> write(std::string_view bytes) = 0;
  // (rows, columns); raises when the size cannot be read.
  virtual std::pair<std::int32_t, std::int32_t> window_size() = 0;
  // Ctrl-Z: stops the process until it is continued, with the terminal's own mode in force meanwhile.
  virtual void suspend() = 0;
  // Whether bytes wait to be read now (never waits); none by default.
  virtual bool input_waiting() { return false; }
};

// The terminal on the standard input, in raw mode through the platform's terminal layer (the earlier
// attributes are put back on every way out). Raises trelmont::errno_::Errno when the standard input is not
// a terminal or raw mode cannot be set.
std::unique_ptr<Terminal> open_terminal();

// ---- history ----

class HistoryManager {
 public:
  explicit HistoryManager(int capacity);

  // Stores a submitted line and returns the line to deliver: empty and blank (spaces only) lines are not
  // stored; a line equal to the newest entry is stored once; a multi-line buffer is stored with its lines in
  // reverse order joined with carriage returns and delivered in its own order, joined the same way.
  std::string add_history(std::string_view line, bool multiline, bool replace);
  bool can_navigate_to_prev() const;
  bool can_navigate_to_next() const;
  // Towards older (previous) or newer (next) entries beginning with `prefix`; none when there is nowhere to
  // go; the prefix itself when no entry further on matches.
  std::optional<std::string> navigate_to_previous(std::string_view prefix);
  std::optional<std::string> navigate_to_next(std::string_view prefix);

  std::deque<std::string> entries;  // oldest at the front
  int index = -1;                   // -1 while a fresh line is edited; entries back from the newest otherwise
  int capacity;
  // Called with the entries after every stored line (for example to keep them in a file).
  std::function<void(const std::deque<std::string>&)> on_update;
};

// ---- the editor ----

struct Edit {
  std::string buffer;
  int cursor = 0;
};

struct Events {
  platform::Queue<std::string> lines;
  platform::Queue<KeyPress> key_presses;
};

// Given the text before the cursor, returns the candidates and the trailing part of that text they replace.
using Completer =
    std::function<platform::Task<std::pair<std::vector<std::string>, std::string>>(std::string before)>;

class Interface {
 public:
  explicit Interface(std::unique_ptr<Terminal> terminal);

  // Runs the decoding and the key-handling task until one of them fails, and raises that failure (Eof at the
  // end of input or on Ctrl-D, Aborted on Ctrl-C). May be called again afterwards: queued key presses and the
  // buffer stay.
  platform::Task<void> start();
  // The next submitted line as text: each maximal ill-formed UTF-8 subpart of its bytes reads as U+FFFD.
  platform::Task<std::string> read_line();
  // Returns once every key the terminal holds now has been read and handled, at once when none waits: what
  // was typed before a moment (a Ctrl-C) is acted on before what comes after it. The keys are read by
  // `start`, which must be running or started again.
  platform::Task<void> keys_taken();
  // The Ctrl-C presses handled so far.
  std::uint64_t interrupts() const { return interrupts_; }
  void set_prompt(std::string prompt);
  // Redraws prompt and line, first putting the cursor at 0 unless `preserve_cursor`.
  platform::Task<void> prompt(bool preserve_cursor = false);
  // Submits the buffer: history, undo stacks emptied, the line ended on screen, the line queued.
  platform::Task<void> line();
  // Ends the displayed line below its last row and empties the buffer.
  platform::Task<void> clear_line();
  // Shows what others write while the prompt and the line may be on the screen (a reply that arrives while
  // the user types ahead): they are taken off the screen, `write` runs where they began, and they are drawn
  // again below what it wrote, the cursor where it was in the line. `write` must end its output with a line
  // break.
  platform::Task<void> write_above(std::function<platform::Task<void>()> write);
  // Whether the prompt and the line are on the screen: drawn, and not ended or taken off since.
  bool line_shown() const { return shown_; }
  // Where the cursor stands relative to the start of the prompt.
  DisplayPosition get_cursor_pos();
  DisplayPosition get_display_position(std::string_view text);

  // Decoding: one key press onto `key_presses`.
  platform::Task<void> emit_keypress();
  platform::Task<unsigned char> read_byte();
  // The key map.
  platform::Task<void> handle_keypress(const KeyPress& press);

  // Display.
  platform::Task<void> refresh_line();
  platform::Task<void> write_move_cursor(int dx, int dy);
  platform::Task<void> cursor_to(int x, std::optional<int> y = std::nullopt);
  void set_line(std::string bytes);

  // Editing.
  platform::Task<void> insert_string(std::string_view bytes);
  platform::Task<void> delete_left();
  platform::Task<void> delete_right();
  platform::Task<void> delete_word_left();
  platform::Task<void> delete_word_right();
  platform::Task<void> delete_line_left();
  platform::Task<void> delete_line_right();
  platform::Task<void> move_cursor(int distance);
  platform::Task<void> word_left();
  platform::Task<void> word_right();
  platform::Task<void> yank();
  platform::Task<void> yank_pop();
  platform::Task<void> undo();
  platform::Task<void> redo();
  platform::Task<void> move_up_or_history_prev();
  platform::Task<void> move_down_or_history_next();
  platform::Task<void> multiline_move(int direction, const std::vector<std::string_view>& lines,
                                      DisplayPosition pos);
  void push_to_kill_ring(std::string_view bytes);
  void push_to_undo_stack(std::string_view contents, int cursor_at);
  void before_edit(std::string_view contents, int cursor_at) { push_to_undo_stack(contents, cursor_at); }
  void save_previous_state();

  // History.
  std::string add_history();
  platform::Task<void> history_prev();
  platform::Task<void> history_next();

  // Completion.
  platform::Task<void> tab_complete(bool last_was_tab);
  platform::Task<void> tab_completer(bool last_was_tab,
                                     const std::pair<std::vector<std::string>, std::string>& result);

  // Keeps the history in the file at `path` across runs: loads the entries found there as bytes (one stored
  // line per line of the file, oldest first; a missing file is an empty history) and rewrites the file,
  // readable by its owner alone, after every stored line, each entry as it was read or typed. A file that
  // cannot be written leaves the history in memory only; so does one that is refused when it is read (no
  // regular file: a FIFO, a link to a device; or one larger than its bound), which is named in one line on
  // standard error and left as it is.
  void keep_history_in(std::string path);

  Terminal& terminal() { return *terminal_; }

  std::string buffer;
  std::string prev_buffer;
  bool multiline = false;
  std::string prompt_text;
  int tab_width = 4;
  int cursor = 0;
  int prev_cursor = 0;
  int goal_column = 0;
  int cursor_row = 0;
  int prev_cursor_row = 0;
  std::optional<Key> last_key;
  std::deque<Edit> undo_stack;
  std::deque<Edit> redo_stack;
  std::deque<std::string> kill_ring;
  int yank_index = 0;
  bool last_was_yank = false;
  std::optional<std::string> history_prefix;
  Events events;
  HistoryManager history{1000};
  std::int64_t last_return_ms = 0;
  bool history_replace_last = false;
  std::int64_t crlf_window_ms = 500;
  bool completion_enabled = false;
  std::optional<Completer> completer;
  // The clock of the CR LF window (replaceable in tests; it must outlive the editor).
  const trelmont::clock::Clock* clock = &trelmont::clock::epoch;

  static constexpr std::size_t kUndoLimit = 2048;
  // The undo states together hold at most this many buffer bytes (the newest state is always kept).
  static constexpr std::size_t kUndoByteLimit = std::size_t{8} << 20;
  static constexpr std::size_t kKillRingLimit = 32;

 private:
  platform::Task<void> redraw_if_row_changed(DisplayPosition before);
  void record_undo();
  // Removes the `n` bytes before (the cursor moving back over them) or after the cursor, as one undo step.
  platform::Task<void> erase_before_cursor(int n);
  platform::Task<void> erase_after_cursor(int n);
  // Shows the previous or the next history entry matching the prefix, as one undo step, cursor at its end.
  platform::Task<void> show_history_entry(bool previous);
  std::int32_t columns();
  // Text insertion without its undo state; `continues_run` when it directly follows the last run's insertion.
  platform::Task<void> insert_bytes(std::string_view bytes, bool continues_run = false);
  // Whether the key map would do nothing with the press but insert its bytes.
  bool inserts_text(const KeyPress& press) const;
  // Handles `first` and every press queued behind it: a run of presses that only insert text becomes one
  // insertion with one redraw, as when a paste arrives.
  platform::Task<void> handle_queued(KeyPress first);
  platform::Task<void> insert_run(std::string_view bytes, const Key& last, std::size_t presses);
  bool has_read_ahead() const;
  // Bracketed paste (ESC [200~ ... ESC [201~): every press between the marks is gathered as text, line
  // breaks included, and inserted whole at the end mark; none of it is taken as a key, so Enter inside a
  // paste never submits.
  platform::Task<void> handle_paste(KeyPress first);
  // Takes the bytes read ahead into the paste up to its end mark; true when the end mark was among them.
  bool take_read_ahead_paste();
  platform::Task<void> end_paste();
  // The next key press among the bytes read ahead when it is whole and only inserts text; it is taken.
  std::optional<KeyPress> take_read_ahead_text();
  // The positions after the prompt and buffer, and after them with `tail` appended. With `continues_run`
  // the layout kept from the last append is taken up again instead of laying the buffer out anew.
  std::pair<DisplayPosition, DisplayPosition> positions_around_append(std::string_view tail,
                                                                      bool continues_run);

  std::unique_ptr<Terminal> terminal_;
  std::uint64_t interrupts_ = 0;
  bool handling_ = false;      // a key press is being handled
  platform::Event handled_;    // told after each key press handled
  std::string pending_input_;  // bytes read from the terminal and not yet decoded
  std::size_t pending_pos_ = 0;
  bool undoing_ = false;
  bool shown_ = false;
  bool in_paste_ = false;
  std::string paste_;  // the raw bytes of the paste so far
  // A press taken from the queue behind a run of text and not yet handled.
  std::optional<KeyPress> held_press_;
  // The last thing handled was a run of several text presses that ended with this cursor and buffer size;
  // a run that follows it directly (a paste arriving over several reads) extends its undo state.
  bool run_open_ = false;
  // The layout of the prompt and the buffer's first `split` bytes after the last append, and what it
  // depended on.
  struct AppendLayout {
    bool valid = false;
    std::size_t split = 0;
    std::int64_t width = 0, rows = 0;
    std::string prompt;
    std::int32_t columns = 0;
    bool multiline = false;
    int tab_width = 0;
  };
  AppendLayout append_layout_;
  int run_end_cursor_ = 0;
  std::size_t run_end_size_ = 0;
};

// The editor of the chat on the standard input's terminal, switched to raw mode; raises the errno error when
// that fails. Draws nothing.
std::unique_ptr<Interface> interface();

}  // namespace internal::readline
