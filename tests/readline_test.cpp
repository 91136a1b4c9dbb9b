// The line editor in a real terminal: editing keys on lines with wide and combining characters, kill and
// yank, undo, history search, Ctrl-C, Tab completion, history kept across runs, and the terminal back in its
// own mode after the editor ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "agent/testing.hpp"
#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/planted.hpp"
#include "support/provider_env.hpp"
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

// Coroutines here take references only to what their caller keeps alive until they end; lambda coroutines
// capture only while the lambda outlives its coroutine: awaited in the statement that calls it, or owned by
// the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

// A namespace of its own: the end-to-end tests build as unity units, whose anonymous namespaces are one.
namespace readline_history {

using namespace testsupport::e2e;

using Plant = testsupport::Planted;

// The line chat's history file planted as a FIFO, a link to /dev/zero or a 64 GiB sparse file: the chat
// shows its prompt, names the file in one line, answers and ends at Ctrl-D, and the planted file is left as
// it was. The chat runs under an address-space bound (but under the address sanitizer, whose shadow memory
// counts), which a read of the whole file runs out of at once.
TEST(LineChatHistory, APlantedHistoryFileIsNamedAndLeftAloneAndTheChatGoesOn) {
  constexpr std::uintmax_t kSparseBytes = std::uintmax_t{64} << 30;
  for (Plant kind : {Plant::Fifo, Plant::DevZero, Plant::Sparse}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TempDir dir;
    const std::string home = dir.path() + "/home", proj = dir.path() + "/proj";
    const std::string history = home + "/.ostrane/products/tarnwick/history";
    fs::create_directories(fs::path(history).parent_path());
    fs::create_directories(proj);
    testsupport::plant(history, kind, kSparseBytes);
    support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      testsupport::write_fake_providers(home, s.url() + "/v1");
      s.set_default(testsupport::text_reply("history reply"));
      const std::string bound = testsupport::kAddressSanitizer ? "" : "prlimit --as=1073741824 ";
      testsupport::TmuxSession tmux("cd " + proj + " && env -u CI -u OPENAI_API_KEY -u OPENROUTER_API_KEY " +
                                        bound + testsupport::tarnwick_bin() +
                                        " -m fake/m 2> chat.err; echo exited $?; sleep 600",
                                    home, 100, 40);
      const bool prompt = co_await platform::run_blocking([&] { return tmux.wait_for("$"); });
      EXPECT_TRUE(prompt) << tmux.capture();
      if (!prompt) co_return;
      tmux.type("hello");
      tmux.keys({"Enter"});
      EXPECT_TRUE(co_await platform::run_blocking([&] { return tmux.wait_for("history reply"); }))
          << tmux.capture();
      tmux.keys({"C-d"});
      EXPECT_TRUE(co_await platform::run_blocking([&] { return tmux.wait_for("exited 0"); }))
          << tmux.capture();
      const std::string said = testsupport::read_file(proj + "/chat.err");
      std::istringstream lines(said);
      int naming = 0;
      for (std::string line; std::getline(lines, line);)
        if (line.find(history) != std::string::npos &&
            (line.find("not a regular file") != std::string::npos ||
             line.find("larger than ") != std::string::npos))
          ++naming;
      EXPECT_EQ(naming, 1) << said;
    });
    // Left as it was: nothing was written through it or over it.
    const auto status = fs::symlink_status(history);
    if (kind == Plant::Fifo) EXPECT_EQ(status.type(), fs::file_type::fifo);
    if (kind == Plant::DevZero) EXPECT_EQ(fs::read_symlink(history), "/dev/zero");
    if (kind == Plant::Sparse) EXPECT_EQ(fs::file_size(history), kSparseBytes);
  }
}

}  // namespace readline_history
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
