// The line editor in a real terminal: editing keys on lines with wide and combining characters, kill and
// yank, undo, history search, Ctrl-C, Tab completion, history kept across runs, and the terminal back in its
// own mode after the editor ends.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run.hpp"
#include "support/tmux.hpp"

namespace {

using testsupport::TempDir;
using testsupport::TmuxSession;

std::string probe_path() { return testsupport::test_program("readline_probe"); }

constexpr auto trimmed = testsupport::trim_end;

std::string session_script(const std::string& d) {
  return "cd " + d + " && stty -g > before && " + probe_path() + " " + d +
         "/history complete; stty -g > after; echo exited; sleep 600";
}

const std::string kWide = "\xe4\xb8\xad\xe6\x96\x87";  // two CJK characters, two columns each
const std::string kEAcute = "e\xcc\x81";               // e and a combining acute accent

TEST(LineEditorTerminal, EditingKeysHistoryCompletionAndTheTerminalRestored) {
  TempDir dir;
  std::string d = dir.path();
  {
    TmuxSession tmux(session_script(d), d, 80, 24);
    ASSERT_TRUE(tmux.wait_for("$")) << tmux.capture();

    // Word moves over wide and combining text, kill to the end, yank at the start.
    tmux.type("abc " + kWide + " " + kEAcute + "x");
    tmux.keys({"C-a", "M-f", "M-f", "C-k", "C-a", "C-y", "Enter"});
    EXPECT_TRUE(tmux.wait_for("line: [" + kEAcute + "xabc " + kWide + " ]")) << tmux.capture();

    // Undo brings back a deleted word.
    tmux.type("hello");
    tmux.keys({"C-w", "C-_", "Enter"});
    EXPECT_TRUE(tmux.wait_for("line: [hello]")) << tmux.capture();

    // Cursor moves by whole characters: Left over a space and a wide character, then an insertion.
    tmux.type(kWide + " word");
    tmux.keys({"M-b", "Left", "Left"});
    tmux.type("X");
    std::string edited = "\xe4\xb8\xadX\xe6\x96\x87 word";
    EXPECT_TRUE(tmux.wait_for("$ " + edited)) << tmux.capture();
    tmux.keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for("line: [" + edited + "]")) << tmux.capture();

    // Ctrl-C discards the typed line.
    tmux.type("junk");
    tmux.keys({"C-c"});
    tmux.type("ok");
    tmux.keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for("line: [ok]")) << tmux.capture();
    EXPECT_EQ(tmux.capture().find("line: [junk"), std::string::npos);

    // Up searches the history with the text before the cursor.
    tmux.type("\xe4\xb8\xad");
    tmux.keys({"Up", "End"});
    tmux.type("!");
    tmux.keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for("line: [" + edited + "!]")) << tmux.capture();

    // Tab: a second Tab lists the candidates; a unique one is completed.
    tmux.type("co");
    tmux.keys({"Tab", "Tab"});
    EXPECT_TRUE(tmux.wait_for("commit  config")) << tmux.capture();
    tmux.type("m");
    tmux.keys({"Tab", "Enter"});
    EXPECT_TRUE(tmux.wait_for("line: [commit]")) << tmux.capture();

    // Kill ring: Meta-y after Ctrl-Y cycles to the older kill.
    tmux.type("one");
    tmux.keys({"C-u"});
    tmux.type("two");
    tmux.keys({"C-u", "C-y", "M-y", "Enter"});
    EXPECT_TRUE(tmux.wait_for("line: [one]")) << tmux.capture();

    // Ctrl-D on an empty line ends the editor; the terminal is in its own mode again.
    tmux.keys({"C-d"});
    ASSERT_TRUE(tmux.wait_for("exited")) << tmux.capture();
    EXPECT_TRUE(tmux.wait_for("end of input")) << tmux.capture();
    EXPECT_EQ(trimmed(testsupport::read_file(dir.file("after"))),
              trimmed(testsupport::read_file(dir.file("before"))));
  }
  {
    // A second run finds the history of the first.
    TmuxSession tmux(session_script(d), d, 80, 24);
    ASSERT_TRUE(tmux.wait_for("$")) << tmux.capture();
    tmux.keys({"Up", "Up", "Enter"});
    EXPECT_TRUE(tmux.wait_for("line: [commit]")) << tmux.capture();
    tmux.keys({"C-d"});
    ASSERT_TRUE(tmux.wait_for("exited")) << tmux.capture();
  }
}

}  // namespace
