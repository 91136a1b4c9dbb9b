/*
 * Applies key presses to the line: pastes, runs of typed text and single editing keys each take
 * their own path. Control enters at handle_queued, which sends paste marks and pasted bytes to
 * handle_paste, batches plain text for insert_run, and gives other presses to handle_keypress.
 * Queued presses are used before the bytes in pending_input_, which came later, so text keeps its
 * order. The paths share bookkeeping such as run_open_, history_prefix, last_was_yank and
 * last_return_ms, and each must leave it correct for the next press.
 */
#include "internal/readline/readline.hpp"
#include "internal/readline/unicode/unicode.hpp"

namespace internal::readline {

namespace {

bool plain(const Key& k) { return !k.ctrl && !k.meta && !k.shift; }

// Tests only the letter and shift; callers have already checked k.ctrl.
bool ctrl_letter(const Key& k, char32_t c) { return k.is_char(c) && !k.shift; }

}  // namespace

// Decides whether a press may join a batched run. It has to agree with handle_keypress: a key that
// has an action there must give false here, or the run would swallow the action and insert the
// bytes.
bool Interface::inserts_text(const KeyPress& press) const {
  const Key& k = press.key;
  if (!press.text || press.text->empty() || k.ctrl || k.meta) return false;
  // These two bytes mean redo and undo in handle_keypress, even when the press carries text.
  if (k.sequence[0] == '\x1e' || k.sequence[0] == '\x1f') return false;
  switch (k.name) {
    case keys::Name::Escape:
    case keys::Name::Enter:
    case keys::Name::Return:
    case keys::Name::Backspace:
    case keys::Name::Delete:
    case keys::Name::Up:
    case keys::Name::Down:
    case keys::Name::Left:
    case keys::Name::Right:
    case keys::Name::Home:
    case keys::Name::End:
      return false;
    case keys::Name::Tab:
      // Tab is ordinary text unless handle_keypress would start a completion with it.
      return !(completer && completion_enabled);
    default:
      return true;
  }
}

namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";

// The pasted bytes as they go into the buffer: CR LF and a lone CR become LF (terminals send line breaks of
// a paste as CR), tabs and line feeds stay, other control characters are dropped so nothing pasted acts on
// the terminal when the line is drawn.
std::string paste_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up pass the >= 0x20 test below. ESC is dropped but
    // the printable rest of its sequence stays: ESC [31m becomes the text [31m.
    auto c = static_cast<unsigned char>(raw[i]);
    if (c == '\r') {
      out += '\n';
      // Skips the LF of a CR LF pair, so "a\r\n\rb" gives two line feeds, not three.
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else if (c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7f)) {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// Collects raw sequences in paste_ without acting on them, so a pasted Return does not submit the
// line. If the input runs out before the end mark, it returns with in_paste_ still set, and
// handle_queued brings the next press back here.
platform::Task<void> Interface::handle_paste(KeyPress first) {
  std::optional<KeyPress> next = std::move(first);
  while (next) {
    if (next->key.name == keys::Name::PasteEnd) {
      co_await end_paste();
      co_return;
    }
    if (next->key.name == keys::Name::PasteStart) {
      in_paste_ = true;
    } else {
      paste_ += next->key.sequence;
    }
    next = events.key_presses.try_pop();
    // The queue is empty: the rest of the paste is taken straight from the bytes read ahead.
    if (!next && take_read_ahead_paste()) {
      co_await end_paste();
      co_return;
    }
  }
}

// Moves pasted bytes from the read-ahead input to paste_ and returns true once the end mark has
// been consumed. On false the paste is still open.
bool Interface::take_read_ahead_paste() {
  std::string_view ahead = std::string_view(pending_input_).substr(pending_pos_);
  if (auto at = ahead.find(kPasteEnd); at != std::string_view::npos) {
    paste_.append(ahead.substr(0, at));
    // Steps over the mark as well, so it is not decoded again as a key.
    pending_pos_ += at + kPasteEnd.size();
    return true;
  }
  // An end mark cut by the read is left to the decoder, which hands it over as a key once it is whole.
  std::size_t keep = 0;
  // Looks for the longest tail that could begin the mark; a whole mark was ruled out above, hence
  // size - 1. With "abc" followed by ESC [20 ahead, n = 4 matches, "abc" is taken and four bytes
  // stay pending.
  for (std::size_t n = std::min(ahead.size(), kPasteEnd.size() - 1); n > 0; --n)
    if (ahead.substr(ahead.size() - n) == kPasteEnd.substr(0, n)) {
      keep = n;
      break;
    }
  paste_.append(ahead.substr(0, ahead.size() - keep));
  pending_pos_ += ahead.size() - keep;
  return false;
}

// Inserts the collected paste as one edit and resets the state that typed keys depend on.
platform::Task<void> Interface::end_paste() {
  in_paste_ = false;
  std::string text = paste_text(paste_);
  paste_.clear();
  paste_.shrink_to_fit();
  last_was_yank = false;
  history_prefix.reset();
  last_return_ms = 0;
  // Text typed after the paste must not extend an undo step opened before it.
  run_open_ = false;
  // A paste with nothing left after filtering records no undo step.
  if (text.empty()) co_return;
  record_undo();
  co_await insert_bytes(text);
  goal_column = -1;
}

// Inserting a whole run at once saves an insert and an undo record for each character when input
// arrives faster than it is handled.
platform::Task<void> Interface::handle_queued(KeyPress first) {
  if (in_paste_ || first.key.name == keys::Name::PasteStart) {
    co_await handle_paste(std::move(first));
    co_return;
  }
  if (!inserts_text(first)) {
    co_await handle_keypress(first);
    co_return;
  }
  std::string run = first.key.sequence;
  Key last = std::move(first.key);
  std::size_t presses = 1;
  while (true) {
    // Presses already queued come first, then the bytes read ahead and not yet decoded.
    std::optional<KeyPress> next = events.key_presses.try_pop();
    if (next && !inserts_text(*next)) {
      // This press is already off the queue and must come after the run, so it is kept in
      // held_press_.
      held_press_ = std::move(next);
      break;
    }
    if (!next) next = take_read_ahead_text();
    if (!next) break;
    run += next->key.sequence;
    last = std::move(next->key);
    ++presses;
  }
  co_await insert_run(run, last, presses);
}

platform::Task<void> Interface::insert_run(std::string_view bytes, const Key& last, std::size_t presses) {
  // The key map's bookkeeping for a text key, done once for the run.
  last_key = last;
  last_was_yank = false;
  history_prefix.reset();
  last_return_ms = 0;
  // A run continues the previous undo step only if cursor and size are exactly where that run left
  // them. After a run that ended at cursor 5 in a 5-byte buffer, another run starting there adds
  // no undo record; a cursor moved to 3 does. A single press gets its own step.
  bool extends = presses > 1 && run_open_ && cursor == run_end_cursor_ && buffer.size() == run_end_size_ &&
                 !undo_stack.empty();
  // Closed before the insert, so a failure in it cannot leave a run open with stale end values.
  run_open_ = false;
  if (!extends) record_undo();
  co_await insert_bytes(bytes, extends);
  goal_column = -1;
  run_open_ = presses > 1;
  // Taken after the insert, as the next run is compared with the state it finds then.
  run_end_cursor_ = cursor;
  run_end_size_ = buffer.size();
}

platform::Task<void> Interface::handle_keypress(const KeyPress& press) {
  const Key& key = press.key;
  run_open_ = false;
  // Kept because last_key is overwritten next, while Tab needs to know whether the press before it
  // was also Tab.
  std::optional<Key> previous = std::move(last_key);
  last_key = key;
  bool reset_goal = true;
  // Meta-y leaves the flag alone, so repeated yank_pop calls can still see it.
  if (!(key.meta && key.is_char('y'))) last_was_yank = false;

  bool vertical = (key.name == keys::Name::Up || key.name == keys::Name::Down) && plain(key);
  if (vertical) {
    // Set on the first Up or Down of a series and kept for the rest: with "git st" and the cursor
    // at 3, the prefix is "git" even after the buffer changes.
    if (!history_prefix && !multiline) history_prefix = buffer.substr(0, static_cast<std::size_t>(cursor));
  } else {
    // The search prefix holds for one run of Up and Down presses; the next run searches with the text then
    // before the cursor.
    history_prefix.reset();
  }

  if (!key.sequence.empty() && key.sequence[0] == '\x1e') {
    co_await redo();
    co_return;
  }
  if (!key.sequence.empty() && key.sequence[0] == '\x1f') {
    co_await undo();
    co_return;
  }
  if (key.name == keys::Name::Escape) co_return;

  auto at = [this] { return std::string_view(buffer); };
  // Length before any edit; the branches below use it only to work out a move or test for the end.
  int length = static_cast<int>(buffer.size());

  if (key.ctrl) {
    // Shift is tested first, so ctrl+shift with a letter or an arrow does nothing.
    if (key.shift) {
      if (key.name == keys::Name::Delete) {
        co_await delete_line_right();
      } else if (key.name == keys::Name::Backspace) {
        co_await delete_line_left();
      }
    } else if (key.name == keys::Name::Delete) {
      co_await delete_word_right();
    } else if (key.name == keys::Name::Left) {
      co_await word_left();
    } else if (key.name == keys::Name::Right) {
      co_await word_right();
    } else if (key.name == keys::Name::Backspace) {
      co_await delete_word_left();
    } else if (ctrl_letter(key, 'a')) {
      co_await move_cursor(-cursor);
    } else if (ctrl_letter(key, 'b')) {
      co_await move_cursor(-unicode::char_size_left(at(), cursor));
    } else if (ctrl_letter(key, 'c')) {
      ++interrupts_;
      throw Aborted();
    } else if (ctrl_letter(key, 'd')) {
      // Ends the input only on an empty line; at the end of a line with text the key does nothing.
      if (buffer.empty() && cursor == 0) throw Eof();
      if (cursor != length) co_await delete_right();
    } else if (ctrl_letter(key, 'e')) {
      co_await move_cursor(length - cursor);
    } else if (ctrl_letter(key, 'f')) {
      co_await move_cursor(unicode::char_size_right(at(), cursor));
    } else if (ctrl_letter(key, 'h')) {
      co_await delete_left();
    } else if (ctrl_letter(key, 'k')) {
      co_await delete_line_right();
    } else if (ctrl_letter(key, 'l')) {
      co_await cursor_to(0, 0);
      co_await terminal_->write("\x1b[0J");
      // refresh_line first moves up cursor_row rows, and the cursor is already on the top row.
      cursor_row = 0;
      co_await refresh_line();
    } else if (ctrl_letter(key, 'n')) {
      co_await history_next();
    } else if (ctrl_letter(key, 'p')) {
      co_await history_prev();
    } else if (ctrl_letter(key, 'u')) {
      co_await delete_line_left();
    } else if (ctrl_letter(key, 'w')) {
      co_await delete_word_left();
    } else if (ctrl_letter(key, 'y')) {
      co_await yank();
    } else if (ctrl_letter(key, 'z')) {
      // Stops this process (the terminal's own mode is back meanwhile); once continued the line is drawn
      // afresh where the cursor now stands.
      terminal_->suspend();
      cursor_row = 0;
      co_await refresh_line();
    }
  } else if (!key.meta) {
    // Zero means no Return is pending. Any other key here ends the wait for the second half of a
    // CR LF pair.
    if (last_return_ms != 0 && key.name != keys::Name::Enter) last_return_ms = 0;
    switch (key.name) {
      case keys::Name::Enter:
        // An Enter close behind a Return is the LF of the same line break and is swallowed once.
        // With a window of 100, Return at 5000 and Enter at 5010 submit one line; a further Enter
        // submits again.
        if (last_return_ms != 0 && clock->now() - last_return_ms <= crlf_window_ms) {
          last_return_ms = 0;
        } else {
          co_await line();
          last_return_ms = 0;
        }
        break;
      case keys::Name::Return:
        last_return_ms = clock->now();
        co_await line();
        break;
      case keys::Name::Backspace:
        co_await delete_left();
        break;
      case keys::Name::Delete:
        co_await delete_right();
        break;
      case keys::Name::Up:
        // Successive vertical moves keep goal_column, so passing a short row does not lose the
        // column aimed for.
        reset_goal = false;
        co_await move_up_or_history_prev();
        break;
      case keys::Name::Down:
        reset_goal = false;
        co_await move_down_or_history_next();
        break;
      case keys::Name::Left:
        co_await move_cursor(-unicode::char_size_left(at(), cursor));
        break;
      case keys::Name::Right:
        co_await move_cursor(unicode::char_size_right(at(), cursor));
        break;
      case keys::Name::Home:
        co_await move_cursor(-cursor);
        break;
      case keys::Name::End:
        co_await move_cursor(length - cursor);
        break;
      default:
        if (key.name == keys::Name::Tab && completer && completion_enabled) {
          // A Tab that ran the completion inserts nothing further.
          co_await tab_complete(previous && previous->name == keys::Name::Tab);
        } else if (press.text && !press.text->empty()) {
          co_await insert_string(key.sequence);
        }
        break;
    }
  } else {
    // Meta with a key not listed here changes no text.
    if (key.name == keys::Name::Backspace) {
      co_await delete_word_left();
    } else if (key.name == keys::Name::Delete) {
      co_await delete_word_right();
    } else if (key.is_char('b')) {
      co_await word_left();
    } else if (key.is_char('d')) {
      co_await delete_word_right();
    } else if (key.is_char('f')) {
      co_await word_right();
    } else if (key.is_char('y')) {
      co_await yank_pop();
    }
  }
  if (reset_goal) goal_column = -1;
}

}  // namespace internal::readline
