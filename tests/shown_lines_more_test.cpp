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

#include "platform/json/value.hpp"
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

// The options of a proposal command on the test's HOME in `work`, its model "fake/m" at `model_url`.
RunOptions proposal_options(const TempDir& home, const TempDir& work, const std::string& model_url) {
  testsupport::write_git_identity(home.path());
  testsupport::write_fake_providers(home.path(), model_url);
  RunOptions o = testsupport::home_options(home.path(), work.path());
  o.env["TARNWICK_EXECUTABLE"] = std::nullopt;
  return o;
}

// The run id a text report names on its "Run: " line ("" when none does).
std::string run_id_in(const std::string& bytes) {
  for (const std::string& line : terminal_lines(bytes))
    if (line.starts_with("Run: ")) return line.substr(5);
  return "";
}

// A provider step whose provider program fails with the names and a line feed on its standard error: the
// step's error quotes it, and `proposal import` and `proposal status` show it on the step's error line, the
// names inert and the line feed escaped, so the text after it starts no line of its own.
TEST(ShownLinesMore, AProviderProgramsStandardErrorIsShownInert) {
  TempDir home, work;
  const ShownName names = all_shown_names();
  const std::string said = "refused " + names.raw + "\nWorkspace: /evil";
  fs::create_directories(work.file("bin"));
  fs::create_directories(work.file("book"));
  fs::create_directories(work.file(".ostrane"));
  testsupport::write_file(work.file("bin/provider.sh"),
                          "#!/bin/sh\nprintf '%s\\n' " + sh_quoted(said) + " >&2\nexit 3\n", 0755);
  json::array providers{json::object{{"name", "reef"},
                                     {"kind", "extension"},
                                     {"metadata", json::object{{"command", work.file("bin/provider.sh")},
                                                               {"workspace_root", work.file("book")}}}}};
  testsupport::write_file(work.file(".ostrane/resource-providers.json"), json::write(providers));
  testsupport::write_file(work.file("tarnwick.jobs.json"),
                          R"({"jobs":{"profiles":{"reef":{"family":"reef","steps":[)"
                          R"({"id":"refresh","title":"Refresh","kind":"job.analysis",)"
                          R"("execution_mode":"provider","prompt_template":"Refresh: ${request}"}]}}}})");
  testsupport::write_file(work.file("provider.json"),
                          R"({"request_text":"Refresh the reef","profile":"reef","output_contract":"x.md",)"
                          R"("context_pages":["wiki/a.md"],"skill_paths":["s.md"],)"
                          R"("metadata":{"step_metadata":{"model":"fake/m","extension_task_id":"t1"}}})");
  const RunOptions options = proposal_options(home, work, "http://127.0.0.1:9/v1");
  const std::string shown = "refused " + names.shown + kShownLineFeed + "Workspace: /evil";

  auto import = on_a_terminal({"proposal", "import", "provider.json", "--confirm", "--inline"}, options);
  EXPECT_EQ(import.status, 1) << import.out;
  const std::string run_id = run_id_in(import.out);
  ASSERT_FALSE(run_id.empty()) << import.out;
  auto status = on_a_terminal({"proposal", "status", run_id}, options);
  EXPECT_EQ(status.status, 0) << status.out;
  const std::pair<const char*, const RunResult*> reports[] = {{"import", &import}, {"status", &status}};
  for (const auto& [what, report] : reports) {
    SCOPED_TRACE(what);
    EXPECT_EQ(obeyed_in(report->out), "") << report->out;
    expect_no_raw_name(report->out);
    EXPECT_TRUE(has_line_starting(report->out, "Step error: ")) << report->out;
    EXPECT_NE(report->out.find(shown + "\r\n"), std::string::npos) << report->out;
    EXPECT_FALSE(has_line_starting(report->out, "Workspace: /evil")) << report->out;
  }
}

// A run whose first step's model asks for input waits for it: `proposal import` says what the step waits
// for on a line of its own, "Waiting for: <step>: <what>", the names in it inert, and tells no step error
// for it (the step did not fail).
TEST(ShownLinesMore, AnImportWaitingForInputSaysWhatItWaitsFor) {
  TempDir home, work;
  const ShownName names = all_shown_names();
  testsupport::write_file(
      work.file("tarnwick.jobs.json"),
      R"({"jobs":{"profiles":{"deck":{"family":"deck","steps":[)"
      R"({"id":"first","title":"First","kind":"job.analysis","prompt_template":"One: ${request}"},)"
      R"({"id":"second","title":"Second","kind":"job.analysis","prompt_template":"Two: ${request}"}]}}}})");
  testsupport::write_file(work.file("p.json"),
                          R"({"title":"Deck","request_text":"Build the deck","profile":"deck",)"
                          R"("output_contract":"slides.pdf","context_pages":["wiki/a.md"],)"
                          R"("skill_paths":["skills/deck/SKILL.md"],)"
                          R"("metadata":{"step_metadata":{"model":"fake/m"}}})");
  support::with_fake_server([&](FakeHttpServer& server) -> Task<void> {
    const RunOptions options = proposal_options(home, work, server.url());
    server.set_default(testsupport::text_reply(R"({"verdict":"needs_input","summary":"the audience )" +
                                               names.json + R"(","missing_inputs":["audience )" + names.json +
                                               R"("]})"));
    auto import = co_await platform::run_blocking([options] {
      return on_a_terminal({"proposal", "import", "p.json", "--confirm", "--inline"}, options);
    });
    EXPECT_NE(import.out.find("Run status: \"WaitingForInput\""), std::string::npos) << import.out;
    EXPECT_TRUE(has_line_starting(import.out, "Waiting for: first: ")) << import.out;
    EXPECT_FALSE(has_line_starting(import.out, "Step error:")) << import.out;
    EXPECT_NE(import.out.find("audience " + names.shown), std::string::npos) << import.out;
    EXPECT_EQ(obeyed_in(import.out), "") << import.out;
    expect_no_raw_name(import.out);
  });
}

// A peer that speaks the gateway's protocol answers `gateway health` with a status word holding the names:
// the status line shows them inert.
TEST(ShownLinesMore, AGatewaysStatusWordIsShownInert) {
  TempDir home;
  const ShownName names = all_shown_names();
  support::with_fake_server([&](FakeHttpServer& peer) -> Task<void> {
    peer.push_for(
        "/v1/rpc",
        FakeReply::text(200, R"({"type":"res","id":"x","ok":true,"payload":{"status":"ok )" + names.json +
                                 R"(","uptime_ms":5,"active_sessions":1,"pending_requests":2}})"));
    RunOptions options = testsupport::home_options(home.path(), home.path());
    options.env["TARNWICK_GATEWAY_TOKEN"] = std::nullopt;
    const std::vector<std::string> args = {"gateway", "health", "--url", peer.url(), "--home", home.path()};
    auto health = co_await platform::run_blocking([args, options] { return on_a_terminal(args, options); });
    EXPECT_EQ(health.status, 0) << health.out;
    EXPECT_TRUE(has_line(health.out, "Status: ok " + names.shown)) << health.out;
    EXPECT_TRUE(has_line(health.out, "Pending requests: 2")) << health.out;
    EXPECT_EQ(obeyed_in(health.out), "") << health.out;
    expect_no_raw_name(health.out);
  });
}

// An onboarding report names the working folder on lines of its own: a folder whose name holds a line feed
// (and a line after it that reads as a report's own) is shown on its one line, the line feed escaped.
TEST(ShownLinesMore, AFolderNameKeepsToItsOwnReportLine) {
  TempDir dir;
  const std::string home = dir.path() + "/home";
  const std::string project = dir.path() + "/p\nWorkspace: /evil";
  fs::create_directories(home);
  fs::create_directories(project);
  for (const char* command : {"status", "doctor"}) {
    SCOPED_TRACE(command);
    auto r = on_a_terminal({"onboard", command, "--cwd", project}, testsupport::home_options(home, project));
    EXPECT_EQ(obeyed_in(r.out), "") << r.out;
    EXPECT_TRUE(has_line(r.out, "Workspace: " + dir.path() + "/p" + kShownLineFeed + "Workspace: /evil"))
        << r.out;
    EXPECT_FALSE(has_line_starting(r.out, "Workspace: /evil")) << r.out;
  }
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
