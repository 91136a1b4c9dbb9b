#include "internal/tui/tui.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "internal/tui/fake_terminal.hpp"
#include "internal/tui/text.hpp"
#include "platform/text/utf.hpp"
#include "support/pace.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace internal::tui {
namespace {

using K = keys::Name;
const Theme& T = Theme::default_();

struct Fixture {
  std::shared_ptr<FakeTerminalIo::State> s = std::make_shared<FakeTerminalIo::State>();
  std::unique_ptr<TUI> ui;
  std::int64_t now = 1'000'000;
  // Reads `now`, which the tests move.
  struct FixedClock final : trelmont::clock::Clock {
    explicit FixedClock(const std::int64_t& ms) : ms(ms) {}
    std::int64_t now() const override { return ms; }
    const std::int64_t& ms;
  } fixed_clock{now};
  // Real time, monotonic.
  struct SteadyClock final : trelmont::clock::Clock {
    std::int64_t now() const override {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    }
  } steady_clock;
  explicit Fixture(std::int32_t cols = 80, std::int32_t rows = 24) {
    s->cols = cols;
    s->rows = rows;
    ui = TUI::new_(std::make_unique<FakeTerminalIo>(s));
    ui->clock = &fixed_clock;
  }
  // Frames spaced by real time, for the tests that wait for the loop.
  void use_steady_clock() { ui->clock = &steady_clock; }
  // Output of one frame.
  std::string frame() {
    s->writes.clear();
    platform::block_on(ui->render());
    return s->all();
  }
  std::string input_line(const std::string& shown = dim("")) {
    return frame_line(
        colorize("> ", Color::named(Color::Name::BrightGreen)) + truncate_styled(shown, s->cols - 2),
        s->cols);
  }
  // Starts the UI and runs its event loop while `drive` feeds it; ends when the loop does.
  platform::Task<void> with_loop(std::function<platform::Task<void>()> drive) {
    co_await ui->start();
    platform::TaskGroup g;
    g.spawn(ui->run_event_loop());
    co_await drive();
    co_await g.wait();
  }
};

std::string row(std::int32_t r, const std::string& line) { return cursor_to(0, r) + "\x1b[K" + line; }

TEST(TuiFrame, CursorToAndHelpers) {
  EXPECT_EQ(cursor_to(0, 0), "\x1b[1;1H");
  EXPECT_EQ(cursor_to(4, 9), "\x1b[10;5H");
  EXPECT_EQ(spaces(0), "");
  EXPECT_EQ(spaces(-2), "");
  EXPECT_EQ(spaces(3), "   ");
  EXPECT_EQ(frame_line("abc", 5), "abc\x1b[0m  ");
  EXPECT_EQ(frame_line("abcdef", 3), "abc\x1b[0m");
  EXPECT_EQ(frame_line("abc", -1), "");
}

TEST(TuiFrame, FirstFrameRepaintsEveryLine) {
  Fixture f;
  platform::block_on(f.ui->start());
  EXPECT_TRUE(f.ui->running);
  std::string header = frame_line(T.header("tarnwick tui - general - agent default - session default"), 80);
  std::string status = frame_line(T.dim_style("[idle] idle | connecting"), 80);
  std::string footer = frame_line(T.dim_style("general | agent default | session default | unknown"), 80);
  std::string want = "\x1b[?1049h\x1b[2J\x1b[H\x1b[?2004h\x1b[?25l" + row(0, header);
  for (int r = 1; r <= 20; ++r) want += row(r, frame_line("", 80));
  want += row(21, status) + row(22, footer) + row(23, f.input_line()) + cursor_to(2, 23) + "\x1b[?25h";
  EXPECT_EQ(f.s->all(), want);
  EXPECT_FALSE(f.ui->full_repaint);
  EXPECT_EQ(f.ui->previous_cursor_column, 2);
  EXPECT_EQ(f.ui->previous_cursor_row, 23);
  EXPECT_EQ(f.ui->last_render_ms, f.now);
}

TEST(TuiFrame, UnchangedFrameWritesNothing) {
  Fixture f;
  f.frame();
  f.ui->request_render();
  f.now += 5;
  EXPECT_EQ(f.frame(), "");
  EXPECT_EQ(f.s->write_calls, 2);  // only the first frame's write and flush
  EXPECT_FALSE(f.ui->render_requested);
  EXPECT_EQ(f.ui->last_render_ms, f.now);
}

TEST(TuiFrame, TypingRewritesOnlyTheInputRow) {
  Fixture f;
  f.frame();
  f.ui->handle_key(Key::character('h'));
  EXPECT_TRUE(f.ui->render_requested);
  EXPECT_EQ(f.frame(), row(23, f.input_line("h")) + cursor_to(3, 23));
  f.ui->handle_key(Key::of(K::Left));
  EXPECT_EQ(f.frame(), row(23, f.input_line("h")) + cursor_to(2, 23));
}

TEST(TuiFrame, ANewMessageRewritesOnlyTheChangedChatRows) {
  Fixture f;
  f.frame();
  f.ui->chat_log.add_system("hello", 80, 20);
  std::string system_line = frame_line(colorize(" System: ", T.system) + colorize("hello", T.dim), 80);
  // Row 1 is the spacer (unchanged), row 2 the message.
  EXPECT_EQ(f.frame(),
            "\x1b[?25l" + row(2, system_line) + row(23, f.input_line()) + cursor_to(2, 23) + "\x1b[?25h");
}

TEST(TuiFrame, StatusTextForABusyUi) {
  Fixture f;
  f.ui->state.set_busy(true);
  f.ui->state.set_activity_status("");
  f.ui->update_status();
  EXPECT_EQ(f.ui->status.text, T.dim_style("[working] idle | connecting"));
}

// A line wider than the terminal gives up the connection, then the middle of the activity: a retry's count
// stays at the end, at any width.
TEST(TuiFrame, TheStatusLineKeepsTheEndOfItsActivityAtAnyWidth) {
  const std::string retry =
      "the model server 127.0.0.1:9 refused the connection; trying again in 1 s (2 of 6)";
  const struct {
    std::int32_t width;
    std::string line;
  } cases[] = {
      {120, "[working] " + retry + " | connected"},
      {92, "[working] " + retry},
      {80, "[working] the model server 127.0.0.1:9 refuse\u2026tion; trying again in 1 s (2 of 6)"},
      {40, "[working] the model ser\u2026 in 1 s (2 of 6)"},
      {20, "[working] \u2026 (2 of 6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    const std::string line = status_line(true, retry, "connected", c.width);
    EXPECT_EQ(line, c.line);
    EXPECT_LE(visible_width(line), c.width);
  }
  EXPECT_EQ(status_line(false, "idle", "connected", 80), "[idle] idle | connected");
}

TEST(TuiFrame, ResizeRepaintsTheWholeBody) {
  Fixture f;
  f.frame();
  f.s->cols = 100;
  f.s->rows = 30;
  std::string out = f.frame();
  EXPECT_EQ(out.rfind("\x1b[?25l", 0), 0u);
  for (int r = 0; r <= 28; ++r) EXPECT_NE(out.find(cursor_to(0, r) + "\x1b[K"), std::string::npos) << r;
  EXPECT_NE(out.find(row(29, f.input_line()) + cursor_to(2, 29)), std::string::npos);
}

TEST(TuiFrame, TinyTerminalKeepsFourBodyLines) {
  Fixture f(20, 3);
  Frame fr = f.ui->build_frame(20, 3);
  EXPECT_EQ(split_lines(fr.body).size(), 4u);
  EXPECT_EQ(fr.input_row, 2);
  std::string out = f.frame();
  EXPECT_NE(out.find(cursor_to(0, 3) + "\x1b[K"), std::string::npos);
  EXPECT_NE(out.find(row(2, f.input_line())), std::string::npos);
}

// An input wider than the line scrolls sideways: the part before the cursor that fits (one column kept for
// the cursor) is shown, so the cursor never leaves the screen; near the start the beginning is shown.
TEST(TuiFrame, InputWiderThanTheTerminal) {
  Fixture f(10, 24);
  for (char c : std::string("abcdefghijkl")) f.ui->editor.insert_char(static_cast<char32_t>(c));
  auto [line, column] = editor_frame_line(f.ui->editor, 10);
  EXPECT_EQ(line, f.input_line("fghijkl"));
  EXPECT_EQ(visible_width(line), 10);
  EXPECT_EQ(column, 9);
  f.ui->editor.cursor = 3;
  EXPECT_EQ(editor_frame_line(f.ui->editor, 10).first, f.input_line("abcdefghijkl"));
  EXPECT_EQ(editor_frame_line(f.ui->editor, 10).second, 5);
  // The cursor inside the tail of a long text: the text before it fills the line up to it.
  f.ui->editor.cursor = 10;
  auto [mid, at] = editor_frame_line(f.ui->editor, 10);
  EXPECT_EQ(mid, f.input_line("defghijkl"));
  EXPECT_EQ(at, 9);
  // A line break shows as one visible mark, not as a break of the frame.
  f.ui->editor.text = u"ab\ncd";
  f.ui->editor.cursor = 5;
  EXPECT_EQ(editor_frame_line(f.ui->editor, 10).first, f.input_line("ab\u21b5cd"));
}

TEST(TuiFrame, PlaceholderIsDimmedAndControlsAreShownInert) {
  Fixture f;
  f.ui->editor.placeholder = u"type here";
  EXPECT_EQ(editor_frame_line(f.ui->editor, 80).first, f.input_line(dim("type here")));
  f.ui->editor.insert_char(0x1F);
  EXPECT_EQ(editor_frame_line(f.ui->editor, 80).first.find('\x1f'), std::string::npos);
}

TEST(TuiFrame, FailedWriteKeepsTheLastWrittenFrame) {
  Fixture f;
  f.frame();
  std::string body = f.ui->previous_body;
  f.ui->chat_log.add_system("x", 80, 20);
  f.ui->request_render();
  f.s->fail_errno = EIO;
  EXPECT_THROW(f.frame(), platform::OsError);
  EXPECT_EQ(f.ui->previous_body, body);
  EXPECT_TRUE(f.ui->render_requested);
  EXPECT_NE(f.frame(), "");
}

TEST(TuiKeys, RoutingToScrollCallbacksAndEditor) {
  Fixture f;
  for (int i = 0; i < 30; ++i) f.ui->chat_log.add_system("m", 80, 20);  // 60 lines
  f.ui->chat_log.scroll_offset = 10;
  f.ui->render_requested = false;
  f.ui->handle_key(Key::of(K::PageUp));
  EXPECT_EQ(f.ui->chat_log.scroll_offset, 0);
  EXPECT_FALSE(f.ui->chat_log.follow);
  EXPECT_TRUE(f.ui->render_requested);
  f.ui->handle_key(Key::of(K::PageDown));
  f.ui->handle_key(Key::of(K::PageDown));
  EXPECT_EQ(f.ui->chat_log.scroll_offset, 40);
  EXPECT_TRUE(f.ui->chat_log.follow);

  f.ui->render_requested = false;
  f.ui->editor.insert_char('a');
  for (Key k : {Key::ctrl('c'), Key::ctrl('d'), Key::ctrl('o'), Key::of(K::Escape)})
    EXPECT_TRUE(f.ui->handle_key(k));
  EXPECT_EQ(f.ui->editor.text, u"a");  // the editor saw none of them
  EXPECT_FALSE(f.ui->render_requested);
  int calls = 0;
  f.ui->set_on_ctrl_c([&] { ++calls; });
  f.ui->handle_key(Key::ctrl('c'));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(f.ui->handle_key(Key::of(K::F3)));
  EXPECT_FALSE(f.ui->render_requested);
}

TEST(TuiKeys, SubmitTrimsAndRoutesCommands) {
  Fixture f;
  std::vector<std::string> messages, commands;
  f.ui->set_on_submit([&](const std::string& t) { messages.push_back(t); });
  f.ui->set_on_command([&](const std::string& t) { commands.push_back(t); });
  auto enter = [&](std::u16string text) {
    f.ui->editor.text = text;
    f.ui->editor.cursor = static_cast<std::int32_t>(text.size());
    f.ui->handle_key(Key::of(K::Enter));
  };
  enter(u"  /help  ");
  enter(u"say /x");
  enter(u" \t ");
  EXPECT_EQ(commands, std::vector<std::string>{"/help"});
  EXPECT_EQ(messages, std::vector<std::string>{"say /x"});
  EXPECT_EQ(f.ui->editor.history, (std::vector<std::u16string>{u"  /help  ", u"say /x"}));
  EXPECT_EQ(f.ui->editor.text, u"");
  EXPECT_EQ(f.ui->editor.cursor, 0);
}

// Between the bracketed-paste marks every key is text: line breaks (CR, LF, CR LF as one) and tabs go into
// the input, Enter does not submit, other keys are dropped; the paste may come over several reads. After the
// end mark Enter submits the whole text.
TEST(TuiKeys, ABracketedPasteKeepsItsLineBreaksUntilEnter) {
  Fixture f;
  f.use_steady_clock();
  std::vector<std::string> messages;
  std::u16string before_enter;
  f.ui->set_on_submit([&](const std::string& t) { messages.push_back(t); });
  f.ui->set_on_ctrl_d([&] { f.ui->request_stop(); });
  platform::block_on(f.with_loop([&]() -> platform::Task<void> {
    co_await platform::sleep_ms(20);
    f.s->input.push("\x1b[200~one\rtwo\r");
    co_await platform::sleep_ms(20);
    f.s->input.push("\nthree\tx\x1b[Afour\nfive\x1b[201~");
    co_await platform::sleep_ms(20);
    before_enter = f.ui->editor.text;
    // After the end mark Enter submits the whole text; outside a paste Enter submits as before.
    f.s->input.push("\ra\rb\x04");
  }));
  EXPECT_EQ(before_enter, u"one\ntwo\nthree\txfour\nfive");
  EXPECT_EQ(messages, (std::vector<std::string>{"one\ntwo\nthree\txfour\nfive", "a"}));
  EXPECT_EQ(f.ui->editor.text, u"b");
}

// The event loop against queued input: a key's frame comes at once; a repaint asked for by another task
// comes without a key, spaced 90 ms from the last frame; a stop from a callback ends the loop.
TEST(TuiLoop, KeysRepaintsAndStop) {
  Fixture f;
  f.use_steady_clock();
  f.ui->set_on_ctrl_c([&] { f.ui->request_stop(); });
  std::vector<std::int64_t> frames_at;
  std::string screen_after_key, screen_after_request;
  platform::block_on(f.with_loop([&]() -> platform::Task<void> {
    f.s->writes.clear();
    f.s->input.push("x");
    co_await platform::sleep_ms(20);
    screen_after_key = f.s->all();
    f.s->writes.clear();
    f.ui->chat_log.add_system("from the agent", 80, 20);
    f.ui->request_render();
    co_await platform::sleep_ms(200);
    screen_after_request = f.s->all();
    f.s->input.push("\x03");
  }));
  EXPECT_NE(screen_after_key.find(row(23, f.input_line("x"))), std::string::npos);
  EXPECT_NE(screen_after_request.find("from the agent"), std::string::npos);
  EXPECT_FALSE(f.ui->running);
}

TEST(TuiLoop, EscapeWaitsForTheNextBytesAndMultiByteKeysAreWhole) {
  Fixture f;
  std::vector<std::string> keys;
  platform::block_on([&]() -> platform::Task<void> {
    f.s->input.push("\x1b");
    f.s->input.push("[A");
    f.s->input.push("\xe4");
    f.s->input.push("\xb8\xad");
    f.s->input.push("");
    for (int i = 0; i < 3; ++i) {
      auto k = co_await f.ui->read_key_bytes();
      keys.push_back(k.value_or("<none>"));
    }
  }());
  EXPECT_EQ(keys, (std::vector<std::string>{"\x1b[A", "\xe4\xb8\xad", "<none>"}));
}

// A key's bytes end where they stop being UTF-8: a stray byte (a Latin-1 key, a cut or overlong sequence,
// a surrogate, a lone continuation byte) is a key of its own and never takes the bytes after it, whether
// they came in the same read or a later one; a sequence cut by the read still waits for its rest.
TEST(TuiLoop, AByteThatIsNotUtf8IsAKeyOfItsOwn) {
  Fixture f;
  std::vector<std::string> keys;
  platform::block_on([&]() -> platform::Task<void> {
    f.s->input.push("\xe9\x1b[201~");
    f.s->input.push("\xe9");
    f.s->input.push("ab");
    f.s->input.push("\xf0\x9f");
    f.s->input.push("\x98x\xc0\xaf\xed\xa0\x80\x80");
    f.s->input.push("\xe4");
    f.s->input.push("\xb8\xad");
    f.s->input.push("");
    for (int i = 0; i < 14; ++i) {
      auto k = co_await f.ui->read_key_bytes();
      keys.push_back(k.value_or("<none>"));
    }
  }());
  EXPECT_EQ(keys, (std::vector<std::string>{"\xe9", "\x1b[201~", "\xe9", "a", "b", "\xf0\x9f\x98", "x",
                                            "\xc0", "\xaf", "\xed", "\xa0", "\x80", "\x80", "\xe4\xb8\xad"}));
}

// A paste that holds or ends in such a byte ends at its end mark: its text goes into the input with
// U+FFFD there, and Enter after it submits.
TEST(TuiLoop, APasteEndingInAByteThatIsNotUtf8EndsAtItsMark) {
  Fixture f;
  std::vector<std::string> submitted;
  f.ui->set_on_submit([&](const std::string& text) { submitted.push_back(text); });
  f.ui->running = true;
  f.s->input.push(
      "\x1b[200~a\xe9"
      "b\xc0\xaf\x1b[201~x\xe9\x1b[200~c\xf0\x9f\x98\x1b[201~\r");
  std::optional<std::string> first = platform::block_on(f.ui->read_key_bytes());
  ASSERT_TRUE(first);
  f.ui->handle_keys(*first);
  EXPECT_EQ(submitted, (std::vector<std::string>{"a\uFFFDb\uFFFD\uFFFDx\uFFFDc\uFFFD"}));
}

TEST(TuiLoop, ALargePasteArrivesWholeAndQuicklyWithOneFramePerRead) {
  Fixture f;
  f.use_steady_clock();
  // Mixed-width text: ASCII words, CJK, a combining mark, an emoji.
  const std::string piece = "some pasted words \xE6\x97\xA5\xE6\x9C\xAC e\xCC\x81 \xF0\x9F\x98\x80 ";
  std::string text;
  while (text.size() < (std::size_t{1} << 20)) text += piece;
  std::size_t reads = 0;
  for (std::size_t at = 0; at < text.size(); at += 4096, ++reads) f.s->input.push(text.substr(at, 4096));
  std::u16string expected = platform::utf::to_utf16(text);
  const double cpu_before = testsupport::thread_cpu_ms();
  platform::block_on([&]() -> platform::Task<void> {
    co_await f.ui->start();
    f.s->writes.clear();
    platform::TaskGroup g;
    g.spawn_background(f.ui->run_event_loop());
    for (int i = 0; i < 120000 && f.ui->editor.text.size() < expected.size(); ++i)
      co_await platform::sleep_ms(1);
    co_await g.wait();
  }());
  const double cpu_ms = testsupport::thread_cpu_ms() - cpu_before;
  EXPECT_TRUE(f.ui->editor.text == expected) << f.ui->editor.text.size() << " units of " << expected.size();
  // Frame by frame per key this takes hours of the thread's CPU; the bound leaves room for the sanitizers,
  // and a loaded machine stretches only the wall time.
  EXPECT_LT(cpu_ms, 60000);
  // One frame per read at most (a frame is one write of its bytes; empty writes are flushes).
  std::size_t frames = 0;
  for (const auto& w : f.s->writes) frames += w.empty() ? 0 : 1;
  EXPECT_LE(frames, reads + 2);
  // The input line shows the paste's end, where the cursor is, in its last column.
  EXPECT_EQ(f.ui->previous_editor_line, editor_frame_line(f.ui->editor, 80).first);
  EXPECT_EQ(f.ui->previous_cursor_column, 79);
}

TEST(TuiLoop, KeysReadTogetherAreEachRouted) {
  Fixture f;
  f.use_steady_clock();
  int ctrl_o = 0;
  f.ui->set_on_ctrl_o([&] { ++ctrl_o; });
  f.ui->set_on_ctrl_d([&] { f.ui->request_stop(); });
  platform::block_on(f.with_loop([&]() -> platform::Task<void> {
    co_await platform::sleep_ms(20);
    f.s->input.push(
        "ab\x1b[Dc\x0f\xe4\xb8\xad\x1b[A\x1b[1;5Ax\x7f"
        "d\x04ignored");
  }));
  EXPECT_EQ(platform::utf::from_utf16(f.ui->editor.text),
            "ac\xe4\xb8\xad"
            "db");
  EXPECT_EQ(ctrl_o, 1);
}

TEST(TuiLoop, StopEndsALoopWaitingForAKey) {
  Fixture f;
  platform::block_on([&]() -> platform::Task<void> {
    co_await f.with_loop([&]() -> platform::Task<void> {
      co_await platform::sleep_ms(20);
      f.ui->request_stop();
    });
    co_await f.ui->stop();
  }());
  EXPECT_FALSE(f.ui->running);
  EXPECT_EQ(f.s->writes.back(), "\x1b[?1049l");
  EXPECT_FALSE(f.s->raw);
}

}  // namespace
}  // namespace internal::tui
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
