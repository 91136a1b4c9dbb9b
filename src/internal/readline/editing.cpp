#include "internal/readline/readline.hpp"
#include "internal/readline/unicode/unicode.hpp"
#include "internal/readline/word.hpp"

namespace internal::readline {

namespace {

std::string spliced(std::string_view buffer, std::size_t from, std::size_t to, std::string_view middle) {
  std::string out;
  out.reserve(buffer.size() - (to - from) + middle.size());
  out.append(buffer.substr(0, from));
  out.append(middle);
  out.append(buffer.substr(to));
  return out;
}

}  // namespace

void Interface::push_to_undo_stack(std::string_view contents, int cursor_at) {
  undo_stack.push_back(Edit{std::string(contents), cursor_at});
  // Bounded by count and by bytes: after a long paste every state holds a copy of the long line.
  std::size_t bytes = 0;
  for (const Edit& e : undo_stack) bytes += e.buffer.size();
  while (undo_stack.size() > kUndoLimit || (bytes > kUndoByteLimit && undo_stack.size() > 1)) {
    bytes -= undo_stack.front().buffer.size();
    undo_stack.pop_front();
  }
  // A new edit starts a new line of changes: what was undone can no longer be redone.
  if (!undoing_) redo_stack.clear();
}

void Interface::record_undo() { push_to_undo_stack(buffer, cursor); }

void Interface::push_to_kill_ring(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!kill_ring.empty() && kill_ring.back() == bytes) return;
  kill_ring.emplace_back(bytes);
  yank_index = 0;
  while (kill_ring.size() > kKillRingLimit) kill_ring.pop_front();
}

platform::Task<void> Interface::insert_string(std::string_view t) {
  record_undo();
  co_await insert_bytes(t);
}

platform::Task<void> Interface::insert_bytes(std::string_view t, bool continues_run) {
  std::size_t at = static_cast<std::size_t>(cursor);
  // Text with a line break (a paste) is laid out again whole: the buffer becomes a multi-line one.
  if (at < buffer.size() || t.find('\n') != std::string_view::npos) {
    set_line(spliced(buffer, at, at, t));
    cursor += static_cast<int>(t.size());
    co_await refresh_line();
    co_return;
  }
  auto [before, after] = positions_around_append(t, continues_run);
  buffer.append(t);
  cursor = static_cast<int>(buffer.size());
  if (after.row != before.row && shown_) {
    // Text that wraps is written as it is (a long paste is not drawn again whole). The terminal has put the
    // cursor where the layout says, except after text that ends exactly at the right edge: the terminal
    // then holds the cursor in its deferred wrap on the row above, so a space and a move to the first column
    // take it onto the next row, as the redraw does. The cursor's row is kept for the next
    // redraw, which starts by moving up to the prompt's row.
    std::string out = shown(t);
    if (after.column == 0) {
      out += ' ';
      out += cursor_to_sequence(0);
    }
    co_await terminal_->write(out);
    cursor_row = after.row;
  } else {
    co_await refresh_line();
  }
}

platform::Task<void> Interface::erase_before_cursor(int n) {
  record_undo();
  std::size_t at = static_cast<std::size_t>(cursor);
  buffer = spliced(buffer, at - static_cast<std::size_t>(n), at, {});
  cursor -= n;
  co_await refresh_line();
}

platform::Task<void> Interface::erase_after_cursor(int n) {
  record_undo();
  std::size_t at = static_cast<std::size_t>(cursor);
  buffer = spliced(buffer, at, at + static_cast<std::size_t>(n), {});
  co_await refresh_line();
}

platform::Task<void> Interface::delete_left() {
  if (cursor == 0 || buffer.empty()) co_return;
  int n = unicode::char_size_left(buffer, cursor);
  // Only zero-width characters before the cursor: they go together.
  if (n == 0) n = cursor;
  co_await erase_before_cursor(n);
}

platform::Task<void> Interface::delete_right() {
  if (cursor >= static_cast<int>(buffer.size())) co_return;
  int n = unicode::char_size_right(buffer, cursor);
  co_await erase_after_cursor(n);
}

platform::Task<void> Interface::delete_word_left() {
  if (cursor == 0) co_return;
  int n = word_size_left(buffer, cursor);
  co_await erase_before_cursor(n);
}

platform::Task<void> Interface::delete_word_right() {
  if (cursor >= static_cast<int>(buffer.size())) co_return;
  int n = word_right_left(buffer, cursor);
  co_await erase_after_cursor(n);
}

platform::Task<void> Interface::delete_line_left() {
  record_undo();
  std::size_t at = static_cast<std::size_t>(cursor);
  std::string killed = buffer.substr(0, at);
  set_line(buffer.substr(at));
  cursor = 0;
  push_to_kill_ring(killed);
  co_await refresh_line();
}

platform::Task<void> Interface::delete_line_right() {
  record_undo();
  std::size_t at = static_cast<std::size_t>(cursor);
  std::string killed = buffer.substr(at);
  set_line(buffer.substr(0, at));
  push_to_kill_ring(killed);
  co_await refresh_line();
}

platform::Task<void> Interface::move_cursor(int distance) {
  if (distance == 0) co_return;
  DisplayPosition before = get_cursor_pos();
  long target = static_cast<long>(cursor) + distance;
  if (target < 0) target = 0;
  if (target > static_cast<long>(buffer.size())) target = static_cast<long>(buffer.size());
  cursor = static_cast<int>(target);
  DisplayPosition after = get_cursor_pos();
  if (after.row == before.row) {
    co_await write_move_cursor(after.column - before.column, 0);
  } else {
    co_await refresh_line();
  }
}

platform::Task<void> Interface::word_left() {
  if (cursor > 0) co_await move_cursor(-word_size_left(buffer, cursor));
}

platform::Task<void> Interface::word_right() {
  if (cursor < static_cast<int>(buffer.size())) co_await move_cursor(word_right_left(buffer, cursor));
}

platform::Task<void> Interface::yank() {
  if (kill_ring.empty()) co_return;
  last_was_yank = true;
  int n = static_cast<int>(kill_ring.size());
  int i = yank_index % n;
  std::string entry = kill_ring[static_cast<std::size_t>(n - 1 - i)];
  co_await insert_string(entry);
}

platform::Task<void> Interface::yank_pop() {
  if (!last_was_yank || kill_ring.size() < 2) co_return;
  int n = static_cast<int>(kill_ring.size());
  const std::string& y = kill_ring[static_cast<std::size_t>(n - 1 - yank_index % n)];
  int next = (yank_index + 1) % n;
  const std::string& entry = kill_ring[static_cast<std::size_t>(n - 1 - next)];
  int start = cursor - static_cast<int>(y.size());
  // The yanked text ends at the cursor; anything else means the line changed under the yank.
  if (start < 0 || std::string_view(buffer).substr(static_cast<std::size_t>(start), y.size()) != y) co_return;
  record_undo();
  set_line(spliced(buffer, static_cast<std::size_t>(start), static_cast<std::size_t>(cursor), entry));
  yank_index = next;
  cursor = start + static_cast<int>(entry.size());
  co_await refresh_line();
}

platform::Task<void> Interface::undo() {
  if (undo_stack.empty()) co_return;
  Edit state = std::move(undo_stack.back());
  undo_stack.pop_back();
  redo_stack.push_back(Edit{buffer, cursor});
  set_line(std::move(state.buffer));
  cursor = state.cursor;
  co_await refresh_line();
}

platform::Task<void> Interface::redo() {
  if (redo_stack.empty()) co_return;
  Edit state = std::move(redo_stack.back());
  redo_stack.pop_back();
  undoing_ = true;
  push_to_undo_stack(buffer, cursor);
  undoing_ = false;
  set_line(std::move(state.buffer));
  cursor = state.cursor;
  co_await refresh_line();
}

platform::Task<void> Interface::move_up_or_history_prev() {
  DisplayPosition pos = get_cursor_pos();
  if (multiline && pos.row > 0) {
    std::vector<std::string_view> lines = split(buffer, '\n');
    if (pos.row < static_cast<int>(lines.size())) {
      co_await multiline_move(-1, lines, pos);
      co_return;
    }
  }
  goal_column = -1;
  co_await history_prev();
}

platform::Task<void> Interface::move_down_or_history_next() {
  DisplayPosition pos = get_cursor_pos();
  if (multiline) {
    std::vector<std::string_view> lines = split(buffer, '\n');
    if (pos.row + 1 < static_cast<int>(lines.size())) {
      co_await multiline_move(1, lines, pos);
      co_return;
    }
  }
  goal_column = -1;
  co_await history_next();
}

platform::Task<void> Interface::multiline_move(int s, const std::vector<std::string_view>& lines,
                                               DisplayPosition pos) {
  int r = pos.row, b = pos.column;
  int n = static_cast<int>(lines.size());
  // The row counts wrapped rows too; with a row that names no line, or no line in the direction of the move,
  // the cursor stays.
  if (r < 0 || r >= n || r + s < 0 || r + s >= n) co_return;
  int d_minus_c = static_cast<int>(lines[static_cast<std::size_t>(r)].size());
  int L = static_cast<int>(lines[static_cast<std::size_t>(r + s)].size());
  int default_distance = s > 0 ? d_minus_c + L + 3 - b : 1 - b;
  int same_column = s > 0 ? d_minus_c + 1 : -(L + 1);
  int distance;
  if (b <= L + 1) {
    if (goal_column == -1) {
      distance = same_column;
    } else if (goal_column < L) {
      distance = same_column + (goal_column - b);
      goal_column = -1;
    } else {
      distance = default_distance;
    }
  } else {
    if (goal_column == -1) goal_column = b;
    distance = default_distance;
  }
  co_await move_cursor(distance);
}

}  // namespace internal::readline
