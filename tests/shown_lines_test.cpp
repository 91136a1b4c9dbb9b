// The lines the commands write for a person name folders, paths, model ids, a suite's gateway address and a
// prompt, any of which a cloned project or a user can fill with a terminal's control sequence (a title, the
// clipboard's OSC 52, BEL, the C1 CSI). Run on a real terminal (a pty of `script`'s, whose standard output
// carries every byte the terminal was sent), each command shows the name with its
// controls visible and sends the terminal none of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e_names.hpp"
#include "support/run.hpp"
#include "support/shown_bytes.hpp"

// Lambda coroutines here capture, and take the fake server by reference, only while the lambda and the server
// outlive their coroutine: owned by with_fake_server, which awaits it (see docs/conventions.md, "Coroutine
// lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {

using namespace testsupport::e2e;

using testsupport::obeyed_in;
using testsupport::on_a_terminal;
using Name = testsupport::ShownName;

const std::vector<Name>& names() { return testsupport::shown_names(); }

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
