// The lines the commands write for a person name folders, paths, model ids, a suite's gateway address and a
// prompt, any of which a cloned project or a user can fill with a terminal's control sequence (a title, the
// clipboard's OSC 52, BEL, the C1 CSI). Run on a real terminal (a pty of `script`'s, whose standard output
// carries every byte the terminal was sent), each command shows the name with its
// controls visible and sends the terminal none of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/utf.hpp"
#include "support/e2e_names.hpp"
#include "support/run.hpp"

// Lambda coroutines here capture, and take the fake server by reference, only while the lambda and the server
// outlive their coroutine: owned by with_fake_server, which awaits it (see docs/conventions.md, "Coroutine
// lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {

using namespace testsupport::e2e;

// A name's bytes, the form a terminal line shows them in, and the bytes as a JSON string holds them.
struct Name {
  std::string what, raw, shown, json;
};

const std::vector<Name>& names() {
  static const std::vector<Name> all = {
      {"an OSC title", "t\x1b]0;owned\x07", "t\xE2\x90\x9B]0;owned\xE2\x90\x87", "t\\u001b]0;owned\\u0007"},
      {"OSC 52, the clipboard", "c\x1b]52;c;aGk=\x07", "c\xE2\x90\x9B]52;c;aGk=\xE2\x90\x87",
       "c\\u001b]52;c;aGk=\\u0007"},
      {"a bare BEL",
       "b\x07"
       "b",
       "b\xE2\x90\x87"
       "b",
       "b\\u0007b"},
      {"the C1 CSI",
       "u\xC2\x9B"
       "2J",
       "u\xEF\xBF\xBD"
       "2J",
       "u\\u009b2J"},
  };
  return all;
}

// What `bytes`, sent to a terminal, holds that it would act on: a C0 control other than a line feed, a tab
// and the carriage return the terminal puts before a line feed, DEL, a C1 control, a byte that is not UTF-8;
// empty when there is none.
std::string obeyed_in(const std::string& bytes) {
  if (platform::utf::decode_lossy(bytes) != bytes) return "a byte that is not UTF-8";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const bool line_end = c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n';
    if ((c < 0x20 && c != '\n' && c != '\t' && !line_end) || c == 0x7F)
      return "control byte " + std::to_string(c) + " at " + std::to_string(i);
    if (c == 0xC2 && i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) < 0xA0)
      return "a C1 control at " + std::to_string(i);
  }
  return "";
}

// `text` quoted for sh: in single quotes, none of the names holding one.
std::string sh_quoted(const std::string& text) { return "'" + text + "'"; }

// The command line `tarnwick <args>` for sh.
std::string tarnwick_line(const std::vector<std::string>& args) {
  std::string line = sh_quoted(testsupport::tarnwick_bin());
  for (const auto& a : args) line += " " + sh_quoted(a);
  return line;
}

// Runs `tarnwick <args>` on a terminal of `script`'s: what the run's standard output holds is every byte the
// terminal was sent, the command's standard output and standard error both.
RunResult on_a_terminal(const std::vector<std::string>& args, const RunOptions& options) {
  return testsupport::run({"script", "-qefc", tarnwick_line(args), "/dev/null"}, options);
}

// onboard status, doctor and models, and acp add codex, run in a folder named with each name: the name is
// shown in the working folder's lines, the paths and the model ids with its controls visible, and the
// terminal is sent none of them.
TEST(ShownLines, OnboardAndAcpShowTheWorkingFolderInert) {
  struct Command {
    std::vector<std::string> args;
    bool names_the_folder;
  };
  for (const Name& name : names()) {
    SCOPED_TRACE(name.what);
    TempDir dir;
    const std::string home = dir.path() + "/home";
    const std::string project = dir.path() + "/p-" + name.raw;
    fs::create_directories(home);
    fs::create_directories(project);
    const std::vector<Command> commands = {
        {{"onboard", "status", "--cwd", project}, true},
        {{"onboard", "doctor", "--cwd", project}, true},
        {{"onboard", "models", "--cwd", project}, false},
        {{"acp", "add", "codex", "--home", home, "--cwd", project, "--workspace", project, "--model",
          "m-" + name.raw},
         true},
    };
    for (const Command& command : commands) {
      SCOPED_TRACE(command.args[0] + " " + command.args[1]);
      auto r = on_a_terminal(command.args, testsupport::home_options(home, project));
      EXPECT_EQ(obeyed_in(r.out), "") << r.out;
      EXPECT_EQ(r.out.find(name.raw), std::string::npos) << r.out;
      if (command.names_the_folder) EXPECT_NE(r.out.find("p-" + name.shown), std::string::npos) << r.out;
    }
  }
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
