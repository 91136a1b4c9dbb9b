// More of the lines the commands write for a person, each filled from a source a cloned project, a provider
// program, a model or a peer writes: the Portavel start-up line (a project's committed suite status names the
// address), the line chat's echo of its prompt, a provider program's standard error as a step's error, what
// a step waits for, a gateway's status word, and the folder names of an onboarding report. Run on a real
// terminal (a pty of `script`'s, whose recording is every byte the terminal was sent), each command shows
// the text with its controls visible, sends the terminal none of them, and a line feed inside a text never
// starts a line of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/provider_env.hpp"
#include "support/raw_socket.hpp"
#include "support/run.hpp"
#include "support/shown_bytes.hpp"
#include "support/tmux.hpp"

// Lambda coroutines here capture, and take the fake server by reference, only while the lambda and the server
// outlive their coroutine: owned by with_fake_server, which awaits it (see docs/conventions.md, "Coroutine
// lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {

using namespace testsupport::e2e;
using testsupport::all_shown_names;
using testsupport::obeyed_in;
using testsupport::on_a_terminal;
using testsupport::sh_quoted;
using testsupport::shown_names;
using testsupport::ShownName;
using testsupport::terminal_lines;

// A line feed inside a text, as a terminal line shows it: U+240A.
constexpr const char* kShownLineFeed = "\xE2\x90\x8A";

// Whether one of `bytes`' lines, as the terminal shows them, is `line` exactly.
bool has_line(const std::string& bytes, const std::string& line) {
  const auto lines = terminal_lines(bytes);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Whether one of `bytes`' lines starts with `start`.
bool has_line_starting(const std::string& bytes, const std::string& start) {
  const auto lines = terminal_lines(bytes);
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
}

// None of the names' raw bytes is in `bytes`.
void expect_no_raw_name(const std::string& bytes) {
  for (const ShownName& name : shown_names()) {
    SCOPED_TRACE(name.what);
    EXPECT_EQ(bytes.find(name.raw), std::string::npos) << bytes;
  }
}

// The line chat, the full-screen chat and `server`, each started on a real terminal in a project whose
// committed suite status names the model gateway at an address holding every name (no gateway answers
// there): the start-up line says it is unavailable at the address, shown inert, and the line chat's echo of
// a prompt holding the names shows them inert too. The chats draw with cursor and line sequences (CSI) of
// their own; beside them the terminal is sent no OSC, BEL or C1.
TEST(ShownLinesMore, ChatsAndServerShowTheGatewayAddressAndThePromptInert) {
  // A step of a road: once the screen shows `shown`, `typed` is typed and `keys` sent.
  struct Step {
    std::string shown, typed;
    std::vector<std::string> keys;
  };
  struct Road {
    std::string what;
    std::vector<std::string> args;
    std::vector<Step> steps;  // the last one ends it
    int status;
    std::string echo;  // what the recording holds beside the start-up line ("" for nothing)
  };
  const ShownName names = all_shown_names();
  const std::vector<Road> roads = {
      // The model calls go to the suite's gateway too, where nothing answers: the turn is stopped once it
      // retries, and the chat ended on its next prompt.
      {"the line chat",
       {"-m", "fake/m", "-p", "ask " + names.raw},
       {{"trying again in 1 s", "", {"C-c"}}, {"\n$\n", "", {"C-d"}}},
       0,
       "$ ask " + names.shown},
      {"the full-screen chat", {"tui", "-m", "fake/m"}, {{"[idle] idle", "/exit", {"Enter"}}}, 0, ""},
      {"server",
       {"server", "--port", std::to_string(testsupport::free_port())},
       {{"Listening on port", "", {"C-c"}}},
       130,
       ""},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    TempDir dir;
    const std::string home = dir.path() + "/home";
    const std::string project = dir.path() + "/project";
    fs::create_directories(home);
    fs::create_directories(project + "/.ostrane");
    testsupport::write_file(project + "/.ostrane/suite-status.json",
                            R"({"contract":"ostrane.status.v2","service":"portavel","manifest":{"contract":)"
                            R"("ostrane.service.v1","service":"portavel","baseUrl":"http://127.0.0.1:9/)" +
                                names.json + R"("}})");
    testsupport::write_fake_providers(home, "http://127.0.0.1:9/v1");
    // The command and the terminal around it are scripts of their own: tmux runs its command inside single
    // quotes, and `script` its own in a second shell.
    const std::string recorded = dir.path() + "/terminal.bin";
    const std::string command = dir.path() + "/command.sh";
    testsupport::write_file(command, "exec " + testsupport::tarnwick_line(road.args) + "\n");
    const std::string terminal = dir.path() + "/terminal.sh";
    testsupport::write_file(
        terminal,
        "cd " + sh_quoted(project) + " && env -u CI -u OPENAI_API_KEY -u OPENROUTER_API_KEY script -qefc " +
            sh_quoted("sh " + command) + " " + sh_quoted(recorded) + "; echo \"exit status $?\"; sleep 60\n");
    {
      testsupport::TmuxSession tmux("sh " + terminal, home, 200, 40);
      for (const Step& step : road.steps) {
        EXPECT_TRUE(tmux.wait_for(step.shown)) << step.shown << "\n" << tmux.capture();
        if (!step.typed.empty()) tmux.type(step.typed);
        tmux.keys(step.keys);
      }
      EXPECT_TRUE(tmux.wait_for("exit status " + std::to_string(road.status))) << tmux.capture();
    }
    const std::string bytes = testsupport::read_file(recorded);
    EXPECT_TRUE(has_line_starting(bytes, "Portavel unavailable at http://127.0.0.1:9/" + names.shown + ";"))
        << bytes;
    if (!road.echo.empty()) EXPECT_NE(bytes.find(road.echo), std::string::npos) << bytes;
    expect_no_raw_name(bytes);
    EXPECT_EQ(testsupport::foreign_sequence_in(bytes), "") << bytes;
  }
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
