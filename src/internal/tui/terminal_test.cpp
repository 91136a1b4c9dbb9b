/*
 * Runs Terminal against a fake device whose shared state records writes and injects failures. A
 * test sets the state, drives a coroutine to its end with block_on, then checks the bytes sent as
 * well as the mode flags.
 */
#include "internal/tui/terminal.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/tui/fake_terminal.hpp"

namespace internal::tui {
namespace {

struct Fixture {
  // Must stay declared before `t`, whose initializer uses it. Terminal owns the fake, while this
  // shared pointer lets the test reach its state. Building `t` already queries the size, so a
  // failure set afterwards affects later calls only.
  std::shared_ptr<FakeTerminalIo::State> s = std::make_shared<FakeTerminalIo::State>();
  std::unique_ptr<Terminal> t = Terminal::new_(std::make_unique<FakeTerminalIo>(s));
};

TEST(TuiTerminal, StartAndStopSequences) {
  Fixture f;
  // size() is (width, height), the reverse of window_size().
  EXPECT_EQ(f.t->size(), std::make_pair(80, 24));
  platform::block_on(f.t->start());
  EXPECT_TRUE(f.s->raw);
  EXPECT_TRUE(f.t->raw_mode);
  EXPECT_TRUE(f.t->alt_screen);
  // One element per write: clear_screen accounts for two of the four.
  EXPECT_EQ(f.s->writes, (std::vector<std::string>{"\x1b[?1049h", "\x1b[2J", "\x1b[H", "\x1b[?2004h"}));
  f.s->writes.clear();
  platform::block_on(f.t->stop());
  EXPECT_EQ(f.s->writes, (std::vector<std::string>{"\x1b[?2004l", "\x1b[?25h", "\x1b[?1049l"}));
  EXPECT_FALSE(f.t->raw_mode);
  EXPECT_FALSE(f.t->alt_screen);
  EXPECT_FALSE(f.s->raw);  // the earlier attributes are back
}

TEST(TuiTerminal, StopWithoutStartStillLeavesTheAlternateScreen) {
  Fixture f;
  // stop() does not look at the flags, so it sends the same three sequences as after a start.
  platform::block_on(f.t->stop());
  EXPECT_EQ(f.s->all(), "\x1b[?2004l\x1b[?25h\x1b[?1049l");
  EXPECT_FALSE(f.t->raw_mode);
}

TEST(TuiTerminal, RawModeFailureWritesNothing) {
  Fixture f;
  f.s->raw_fails = true;
  EXPECT_THROW(platform::block_on(f.t->start()), platform::OsError);
  EXPECT_TRUE(f.s->writes.empty());
  EXPECT_FALSE(f.t->raw_mode);
  EXPECT_FALSE(f.t->alt_screen);
}

TEST(TuiTerminal, WouldBlockIsRetriedAfterAPause) {
  Fixture f;
  // Two refusals, then success: three calls with two 5 ms pauses between them, hence at least 10
  // ms. Only the lower bound is checked, as a sleep may run longer.
  f.s->eagain_before_accept = 2;
  auto begin = std::chrono::steady_clock::now();
  platform::block_on(f.t->write_bytes("abc"));
  auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(f.s->write_calls, 3);
  EXPECT_EQ(f.s->writes, std::vector<std::string>{"abc"});
  EXPECT_GE(elapsed, std::chrono::milliseconds(10));
}

TEST(TuiTerminal, OtherWriteErrorsAreRaisedAtOnce) {
  Fixture f;
  f.s->fail_errno = EIO;
  try {
    platform::block_on(f.t->enter_alt_screen());
    FAIL();
  } catch (const platform::OsError& e) {
    EXPECT_EQ(e.code(), EIO);
  }
  // A single call shows that EIO was not retried; the flag stays false because it is set after the
  // write.
  EXPECT_EQ(f.s->write_calls, 1);
  EXPECT_FALSE(f.t->alt_screen);
}

TEST(TuiTerminal, FlushWritesNoByteAndSizeSurvivesAFailedQuery) {
  Fixture f;
  platform::block_on(f.t->flush());
  EXPECT_EQ(f.s->all(), "");
  // The new row count stays unseen while the query fails: height remains 24, then becomes 30 once
  // a query succeeds.
  f.s->rows = 30;
  f.s->size_fails = true;
  EXPECT_THROW(f.t->update_size(), platform::OsError);
  EXPECT_EQ(f.t->size(), std::make_pair(80, 24));
  f.s->size_fails = false;
  f.t->update_size();
  EXPECT_EQ(f.t->size(), std::make_pair(80, 30));
}

TEST(TuiTerminal, NewFailsWhenTheSizeCannotBeRead) {
  auto s = std::make_shared<FakeTerminalIo::State>();
  s->size_fails = true;
  EXPECT_THROW(Terminal::new_(std::make_unique<FakeTerminalIo>(s)), platform::OsError);
}

}  // namespace
}  // namespace internal::tui
