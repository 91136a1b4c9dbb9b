#include "internal/tui/tui.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "internal/keys/keys.hpp"
#include "internal/tui/layout.hpp"
#include "internal/tui/text.hpp"
#include "platform/error.hpp"
#include "platform/text/terminal.hpp"
#include "platform/text/utf.hpp"

namespace internal::tui {

namespace {

constexpr std::int64_t frame_spacing_ms = 90;
// A paste arrives in as few reads as the terminal allows.
constexpr std::size_t kReadSize = std::size_t{64} * 1024;
// At most this many bytes follow ESC in one key.
constexpr std::size_t kEscapeTail = 16;

void append_utf16(std::u16string& out, char32_t c) {
  if (c >= 0x10000) {
    out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
    out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
  } else {
    out += static_cast<char16_t>(c);
  }
}

std::int32_t chat_rows(std::int32_t rows) { return std::max(rows - 4, 1); }

// The longest tail of `text` within `width` columns, whole clusters.
std::string tail_within(std::string_view text, std::int32_t width) {
  const std::vector<Cluster> parts = clusters(text);
  std::size_t from = text.size();
  for (std::size_t i = parts.size(); i > 0 && parts[i - 1].columns <= width; --i) {
    width -= parts[i - 1].columns;
    from = i > 1 ? parts[i - 2].end : 0;
  }
  return std::string(text.substr(from));
}

// `text` in `width` (at least 2) columns: its start, an ellipsis, and its end, which gets half the room and
// never less than 16 columns (or all there is), so a closing count or wait stays whole.
std::string middle_cut(std::string_view text, std::int32_t width) {
  constexpr std::int32_t kTailAtLeast = 16;
  const std::int32_t room = width - 1;
  const std::int32_t tail = std::max(room / 2, std::min(room, kTailAtLeast));
  std::string end = tail_within(text, tail);
  std::string start = truncate_to_width(text, room - text_width(end));
  return start + "\u2026" + end;
}

}  // namespace

std::unique_ptr<TUI> TUI::new_(std::unique_ptr<TerminalIo> io) {
  bool real = !io;
  if (real) io = open_tty();
  std::unique_ptr<TUI> ui(new TUI());
  ui->terminal = Terminal::new_(std::move(io));
  ui->watch_signals = real;
  TUI* self = ui.get();
  ui->editor.set_on_submit([self](const std::u16string& text) { self->submit(text); });
  return ui;
}

TUI::~TUI() = default;

platform::Task<void> TUI::start() {
  co_await terminal->start();
  running = true;
  co_await render();
}

platform::Task<void> TUI::stop() {
  co_await terminal->stop();
  running = false;
  wake_.notify_all();
}

void TUI::request_render() {
  render_requested = true;
  ++render_generation_;
  wake_.notify_all();
}

void TUI::request_stop() {
  running = false;
  wake_.notify_all();
}

platform::Task<void> TUI::render_if_due(bool force) {
  if (render_requested && (force || clock->now() - last_render_ms >= frame_spacing_ms)) co_await render();
}

void TUI::scroll_chat_to_bottom() {
  auto [w, h] = terminal->size();
  chat_log.maybe_scroll_to_bottom(w, h - 4);
}

void TUI::submit(const std::u16string& raw) {
  std::string text = platform::utf::from_utf16(raw);
  std::string trimmed(trim_blanks(text));
  if (trimmed.empty()) return;
  if (trimmed.front() == '/') {
    if (on_command) on_command(trimmed);
  } else if (on_submit) {
    on_submit(trimmed);
  }
  editor.add_to_history(raw);
  editor.text.clear();
  editor.cursor = 0;
}

bool TUI::handle_key(const Key& key) {
  using K = keys::Name;
  auto [w, h] = terminal->size();
  if (key.kind == K::PageUp) {
    chat_log.scroll_up(h - 2);
    request_render();
    return true;
  }
  if (key.kind == K::PageDown) {
    chat_log.scroll_down(h - 2, w, h - 4);
    request_render();
    return true;
  }
  auto call = [](const std::function<void()>& f) {
    if (f) f();
    return true;
  };
  if (key.kind == K::Escape) return call(on_escape);
  if (key.is_ctrl('o')) return call(on_ctrl_o);
  if (key.is_ctrl('d')) return call(on_ctrl_d);
  if (key.is_ctrl('c')) return call(on_ctrl_c);
  if (!editor.handle_key(key)) return false;
  request_render();
  return true;
}

std::string TUI::take_read_ahead(std::size_t n) {
  n = std::min(n, read_ahead_.size() - read_pos_);
  std::string out = read_ahead_.substr(read_pos_, n);
  read_pos_ += n;
  if (read_pos_ == read_ahead_.size()) {
    read_ahead_.clear();
    read_pos_ = 0;
  }
  return out;
}

std::optional<std::string> TUI::buffered_key_bytes() {
  std::string_view left = std::string_view(read_ahead_).substr(read_pos_);
  if (left.empty()) return std::nullopt;
  auto lead = static_cast<unsigned char>(left[0]);
  std::optional<std::size_t> n =
      lead == keys::kEsc ? keys::key_length(left.substr(0, kEscapeTail + 1)) : keys::char_length(left);
  if (!n || *n > left.size()) return std::nullopt;
  return take_read_ahead(*n);
}

platform::Task<std::optional<std::string>> TUI::read_key_bytes() {
  TerminalIo& io = terminal->io();
  if (read_pos_ >= read_ahead_.size()) {
    std::string chunk = co_await io.read_some(kReadSize);
    if (chunk.empty()) co_return std::nullopt;
    read_ahead_ = std::move(chunk);
    read_pos_ = 0;
  }
  if (std::optional<std::string> whole = buffered_key_bytes()) co_return whole;
  // The key's bytes run past what has been read.
  std::string key = take_read_ahead(kEscapeTail + 1);
  auto lead = static_cast<unsigned char>(key[0]);
  if (lead == keys::kEsc) {
    // The rest of an escape sequence comes with the next read, or ESC stands alone.
    if (key.size() == 1) co_await platform::sleep_ms(1);
    if (key.size() <= kEscapeTail) key += co_await io.read_some(kEscapeTail + 1 - key.size());
    std::size_t n = keys::key_length(key).value_or(key.size());
    if (n < key.size()) {
      read_ahead_ = key.substr(n) + read_ahead_.substr(read_pos_);
      read_pos_ = 0;
      key.resize(n);
    }
    co_return key;
  }
  // The rest of a character cut by the read: a whole block is read, and what follows the character waits as
  // read-ahead, so a paste still costs one frame per read. The character ends where its bytes stop being
  // UTF-8 (a byte that cannot continue it is the next key's), so a stray byte never takes the paste's end
  // mark or the keys typed after it.
  while (!keys::char_length(key)) {
    std::string part = co_await io.read_some(kReadSize);
    if (part.empty()) break;
    key += part;
  }
  std::size_t n = keys::char_length(key).value_or(key.size());
  if (n < key.size()) {
    read_ahead_ = key.substr(n) + read_ahead_.substr(read_pos_);
    read_pos_ = 0;
    key.resize(n);
  }
  co_return key;
}

void TUI::handle_keys(std::string bytes) {
  std::u16string run;
  auto flush = [&] {
    if (run.empty()) return;
    editor.insert_text(run);
    request_render();
    run.clear();
  };
  std::optional<std::string> next = std::move(bytes);
  while (next && running) {
    Key key = parse_key(*next);
    const bool after_cr = paste_after_cr_;
    paste_after_cr_ = false;
    if (key.kind == keys::Name::PasteStart) {
      in_paste_ = true;
    } else if (key.kind == keys::Name::PasteEnd) {
      in_paste_ = false;
      flush();
    } else if (key.kind == keys::Name::Char) {
      append_utf16(run, key.ch);
    } else if (in_paste_) {
      if (key.kind == keys::Name::Enter) {
        const bool lf = (*next)[0] == '\n';
        if (!(lf && after_cr)) run += u'\n';
        paste_after_cr_ = !lf;
      } else if (key.kind == keys::Name::Tab) {
        run += u'\t';
      }
    } else {
      flush();
      handle_key(key);
    }
    next = buffered_key_bytes();
  }
  flush();
}

platform::Task<void> TUI::key_loop() {
  while (running) {
    try {
      terminal->update_size();
    } catch (const platform::Error&) {
    }
    std::optional<std::string> bytes;
    // A failed read is dropped.
    (void)co_await platform::failure_of([&]() -> platform::Task<void> { bytes = co_await read_key_bytes(); });
    if (bytes && !bytes->empty()) {
      handle_keys(std::move(*bytes));
      if (render_requested) co_await render();
      continue;
    }
    co_await render_if_due(false);
    // A failed read, or the end of input (a terminal that went away): wait a little before reading again.
    co_await platform::sleep_ms(10);
  }
}

platform::Task<void> TUI::repaint_loop() {
  while (running) {
    if (!render_requested) {
      co_await wake_.wait();
      continue;
    }
    std::int64_t wait = last_render_ms + frame_spacing_ms - clock->now();
    if (wait > 0) {
      co_await platform::sleep_ms(wait);
      continue;
    }
    co_await render_if_due(false);
  }
  // The loop is to end: let a frame being written finish, then end the key reader and the signal watcher.
  co_await render_lock_.acquire();
  render_lock_.release();
  if (loop_group_) loop_group_->cancel();
}

platform::Task<void> TUI::signal_loop() {
  platform::terminal::SignalWatcher signals;
  while (true) {
    platform::terminal::Signal s = co_await signals.next();
    switch (s) {
      case platform::terminal::Signal::Resize:
        request_render();
        break;
      case platform::terminal::Signal::Continue:
        full_repaint = true;
        request_render();
        break;
    }
  }
}

platform::Task<void> TUI::run_event_loop() {
  if (!running) co_return;
  platform::TaskGroup group;
  loop_group_ = &group;
  group.spawn(key_loop());
  group.spawn(repaint_loop());
  if (watch_signals) group.spawn(signal_loop());
  // The group's pointer is cleared however the loop ends, a cancel too, before the group ends.
  auto forget = platform::defer([this] { loop_group_ = nullptr; });
  co_await group.wait();
}

void TUI::update_header() {
  header.set_text(Theme::default_().header("tarnwick tui - " + state.agent_kind + " - agent " +
                                           state.agent_id + " - session " + state.session_key));
}

void TUI::update_footer() {
  footer.set_text(Theme::default_().dim_style(state.agent_kind + " | agent " + state.agent_id +
                                              " | session " + state.session_key + " | " + state.model));
}

void TUI::update_status() {
  const std::string& activity = state.activity_status.empty() ? std::string("idle") : state.activity_status;
  const std::int32_t width = terminal && terminal->width > 0 ? terminal->width : INT32_MAX;
  status.set_text(
      Theme::default_().dim_style(status_line(state.busy, activity, state.connection_status, width)));
  spinner.stop();
}

Frame TUI::build_frame(std::int32_t width, std::int32_t height) const {
  std::string body = frame_line(header.text, width);
  for (const std::string& line : chat_log.visible_lines(width, chat_rows(height))) {
    body += '\n';
    body += frame_line(line, width);
  }
  body += '\n';
  body += frame_line(status.text, width);
  body += '\n';
  body += frame_line(footer.text, width);
  auto [input, column] = editor_frame_line(editor, width);
  return Frame{std::move(body), std::move(input), column, height - 1};
}

platform::Task<void> TUI::render() {
  auto permit = co_await render_lock_.acquire_permit();
  co_await render_locked();
}

platform::Task<void> TUI::render_locked() {
  try {
    terminal->update_size();
  } catch (const platform::Error&) {
  }
  update_header();
  update_footer();
  update_status();
  auto [w, r] = terminal->size();
  bool size_changed = w != last_width || r != last_height;
  last_width = w;
  last_height = r;
  chat_log.normalize_scroll(w, chat_rows(r));
  std::uint64_t generation = render_generation_;
  Frame frame = build_frame(w, std::max(r, 1));
  if (frame_watch != nullptr) {
    const LayoutCounts now = layout_counts();
    frame_watch({now.laid_out - watched_.laid_out, now.rendered - watched_.rendered});
    watched_ = now;
  }
  auto finish = [&] {
    last_render_ms = clock->now();
    // A repaint asked for while this frame was being written is still to come.
    if (generation == render_generation_) render_requested = false;
  };
  bool body_changed = size_changed || full_repaint || frame.body != previous_body;
  if (!body_changed && frame.input_line == previous_editor_line &&
      frame.cursor_column == previous_cursor_column && frame.input_row == previous_cursor_row) {
    finish();
    co_return;
  }
  RenderOutput out = RenderOutput::new_();
  if (body_changed) {
    std::vector<std::string> lines = split_lines(frame.body);
    out.write("\x1b[?25l");
    if (size_changed || full_repaint)
      write_repainted_lines(out, 0, lines);
    else
      write_changed_lines(out, 0, lines, split_lines(previous_body));
    out.write(cursor_to(0, frame.input_row));
    out.write("\x1b[K");
    out.write(frame.input_line);
    full_repaint = false;
    out.write(cursor_to(frame.cursor_column, frame.input_row));
    out.write("\x1b[?25h");
  } else {
    out.write(cursor_to(0, frame.input_row));
    out.write("\x1b[K");
    out.write(frame.input_line);
    out.write(cursor_to(frame.cursor_column, frame.input_row));
  }
  co_await terminal->write_bytes(out.to_bytes());
  co_await terminal->flush();
  previous_body = std::move(frame.body);
  previous_editor_line = std::move(frame.input_line);
  previous_cursor_column = frame.cursor_column;
  previous_cursor_row = frame.input_row;
  finish();
}

std::string spaces(std::int32_t count) { return count <= 0 ? std::string() : std::string(count, ' '); }

std::string status_line(bool busy, std::string_view activity, std::string_view connection,
                        std::int32_t width) {
  const std::string tag = busy ? "[working] " : "[idle] ";
  std::string whole = tag + std::string(activity) + " | " + std::string(connection);
  if (text_width(whole) <= width) return whole;
  const std::int32_t room = width - text_width(tag);
  if (text_width(activity) <= room) return tag + std::string(activity);
  if (room < 2) return whole;  // the frame cuts it
  return tag + middle_cut(activity, room);
}

std::string frame_line(std::string_view text, std::int32_t width) {
  width = std::max(width, 0);
  std::string line = truncate_styled(text, width);
  return line + spaces(width - visible_width(line));
}

namespace {

// The input as one line shows it: a line feed as U+21B5, other controls made visible by `sanitize`.
std::string shown_text(std::u16string_view units) {
  std::string text = platform::terminal::sanitize(platform::utf::from_utf16(units));
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\u21b5";
    } else {
      out += c;
    }
  }
  return out;
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The part of `units` a line of `room` columns can show: a prefix that is wider than `room`, with a few
// units to spare, or all of it. A long input (a paste) is thus never converted and measured whole.
std::u16string_view shown_prefix(std::u16string_view units, std::int32_t room) {
  constexpr std::size_t spare = 16;
  std::size_t k = std::min(units.size(), static_cast<std::size_t>(room) * 2 + spare);
  while (k < units.size()) {
    if (is_high_surrogate(units[k - 1])) ++k;
    if (text_width(shown_text(units.substr(0, k))) > room)
      return units.substr(0, std::min(units.size(), k + spare));
    k = std::min(units.size(), k * 2);
  }
  return units;
}

}  // namespace

std::pair<std::string, std::int32_t> editor_frame_line(const Editor& editor, std::int32_t width) {
  std::int32_t p = text_width(editor.prompt);
  std::int32_t room = std::max(width - p, 0);
  auto cursor = std::min(static_cast<std::size_t>(std::max(editor.cursor, 0)), editor.text.size());
  // The first unit shown: the start, unless the text before the cursor needs more than the line's room less
  // one column (kept for the cursor); then as far back from the cursor as fits.
  std::size_t start = cursor;
  for (std::int32_t used = 0; start > 0;) {
    std::size_t j = start - 1;
    if (j > 0 && is_low_surrogate(editor.text[j]) && is_high_surrogate(editor.text[j - 1])) --j;
    used += text_width(shown_text(std::u16string_view(editor.text).substr(j, start - j)));
    if (used > room - 1) break;
    start = j;
  }
  std::u16string_view visible = shown_prefix(std::u16string_view(editor.text).substr(start), room);
  std::string shown = editor.text.empty() ? dim(shown_text(editor.placeholder)) : shown_text(visible);
  std::string line = frame_line(
      colorize(editor.prompt, Color::named(Color::Name::BrightGreen)) + truncate_styled(shown, room), width);
  cursor -= start;
  // Past the shown part the cursor's column is capped anyway.
  std::int32_t before = cursor > visible.size() ? room : text_width(shown_text(visible.substr(0, cursor)));
  std::int32_t column = std::min(p + std::min(before, room), std::max(width, 0));
  return {std::move(line), column};
}

std::string cursor_to(std::int32_t column, std::int32_t row) {
  return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
}

void write_repainted_lines(RenderOutput& out, std::int32_t first_row, const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out.write(cursor_to(0, first_row + static_cast<std::int32_t>(i)));
    out.write("\x1b[K");
    out.write(lines[i]);
  }
}

void write_changed_lines(RenderOutput& out, std::int32_t first_row, const std::vector<std::string>& lines,
                         const std::vector<std::string>& old_lines) {
  static const std::string empty;
  for (std::size_t i = 0; i < std::max(lines.size(), old_lines.size()); ++i) {
    const std::string& now = i < lines.size() ? lines[i] : empty;
    const std::string& before = i < old_lines.size() ? old_lines[i] : empty;
    if (now == before) continue;
    out.write(cursor_to(0, first_row + static_cast<std::int32_t>(i)));
    out.write("\x1b[K");
    out.write(now);
  }
}

}  // namespace internal::tui
