// The executable's entry: command dispatch, the version line, error exits and the CI exit report.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "internal/mock/mock.hpp"
#include "support/run.hpp"

using testsupport::run_tarnwick;
using testsupport::RunOptions;

namespace {

// The exit report the built program writes for `args` after its own path, made by the program's own rule
// (one line while it is short, one element per line past it): the build's path decides which.
std::string exit_report(const std::vector<std::string>& args) {
  // The executable's own path goes in first because the report covers the whole argument vector,
  // and the path's length counts towards the choice between the one-line and the multi-line form.
  // Without it both the text and the layout could differ from what the program writes.
  std::vector<std::string> argv{testsupport::tarnwick_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Since the layout comes from render_args, the tests here check that a report appears, where it
  // stands and which arguments it names, but not the layout rule itself.
  return internal::mock::render_args(argv) + " exited\n";
}

// Runs both spellings of the command under each CI value and compares standard output whole, so a
// stray line fails as surely as a missing report. Only the exact texts "true" and "1" turn the
// report on: "TRUE" and " true" do not, so the value is neither case-folded nor trimmed.
TEST(Entry, VersionAndExitReport) {
  struct Case {
    std::optional<std::string> ci;
    bool report;
  };
  // An empty optional stands for CI being unset and is a separate case from CI set to an empty
  // string; neither gives a report.
  const Case cases[] = {{std::nullopt, false}, {"true", true}, {"1", true},      {"TRUE", false},
                        {"yes", false},        {"0", false},   {" true", false}, {"", false}};
  for (const auto& c : cases) {
    RunOptions opts;
    opts.env["CI"] = c.ci;
    // --version is the word version.
    for (const char* word : {"version", "--version"}) {
      auto r = run_tarnwick({word}, opts);
      EXPECT_EQ(r.status, 0) << word;
      // The version line is spelled out in full, so a change of the program's version has to be
      // made here as well.
      std::string expected = "0.1.4+2638.232248bf\n";
      // The report carries the word as it was typed: a run with --version reports --version,
      // although it behaves as version does.
      if (c.report) expected += exit_report({word});
      EXPECT_EQ(r.out, expected) << word << " CI=" << c.ci.value_or("(unset)");
    }
  }
}

// The comparisons are on standard output and are exact, so each message has to arrive there, alone
// and ended by one newline. The last run adds CI to show how the error line and the exit report
// combine.
TEST(Entry, ErrorsPrintOneLineAndExitOne) {
  // Refusals of the command line and failures of the commands go through the entry's error path: one line
  // that names the refused word first.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The rows also fix how words are read. "TUI" and "Code" are refused, so commands and agent
  // names are case-sensitive, and --version with an extra word is refused under the name version.
  const Case cases[] = {
      {{"daemon", "-p", "abc"}, "Invalid port -p abc for tarnwick daemon: expected a whole number\n"},
      {{"version", "x"}, "Unexpected argument x for tarnwick version (see `tarnwick version --help`)\n"},
      {{"--version", "x"}, "Unexpected argument x for tarnwick version (see `tarnwick version --help`)\n"},
      {{"TUI"}, "Unknown command TUI for tarnwick (see `tarnwick --help`)\n"},
      {{"-m"}, "Option -m of tarnwick needs a value (see `tarnwick --help`)\n"},
      {{"-r", "123"}, "Invalid resume ID: '123' is not a valid UUID.\n"},
      {{"tui", "--agent", "Code"}, "--agent must be either 'code' or 'general', got 'Code'\n"},
  };
  for (const auto& c : cases) {
    auto r = run_tarnwick(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.line);
  }
  // A failing command gets the exit report too: the error line comes first, the report follows it,
  // and the status stays 1.
  RunOptions ci;
  ci.env["CI"] = "true";
  auto r = run_tarnwick({"daemon", "-p", "abc"}, ci);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Invalid port -p abc for tarnwick daemon: expected a whole number\n" +
                       exit_report({"daemon", "-p", "abc"}));
}

// Every file and folder under `root`, as paths relative to it.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  // This iterator overload throws if root does not exist, so a run that removed its directory
  // would fail the test rather than look empty. The order of entries is unspecified, which does no
  // harm while callers compare only with an empty list.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    out.push_back(std::filesystem::relative(e.path(), root).string());
  return out;
}

// Points a run at a home and a working directory that start empty. The caller keeps both TempDir
// objects because it lists their contents once the run is over.
RunOptions empty_surroundings(const testsupport::TempDir& home, const testsupport::TempDir& cwd) {
  RunOptions o = testsupport::home_options(home.path(), cwd.path());
  // A command that started a server instead would still run at a hung run's bound: a status of its kill.
  o.timeout_ms = testsupport::kLoadedMachineBoundMs;
  return o;
}

// Each case runs twice, with --help and with -h, and must exit 0, show its usage and leave both
// directories empty.
TEST(Entry, HelpOnEveryCommandPrintsItsUsageAndStartsNothing) {
  struct Case {
    std::vector<std::string> args;  // --help is appended, then the run is repeated with -h
    std::string usage;              // in standard output
  };
  // These four texts have names because they serve twice: as expected usages in the table, and
  // further down to recognise the cases where a list of subcommands is allowed.
  const std::string gateway = "Usage: tarnwick gateway <command> [options]";
  const std::string onboard = "Usage: tarnwick onboard <command> [options]";
  const std::string proposal = "Usage: tarnwick proposal import <packet.json> [options]";
  const std::string flow = "tarnwick flow-adapter usage:";
  // Rows with further arguments show that help wins over them: p.txt does not exist in the empty
  // working directory, and a daemon with --detach must not start. A usage that ends in a newline
  // here pins the end of that line, so nothing may follow the last word shown. Help for gateway
  // proposal is that of the top-level proposal command.
  std::vector<Case> cases = {
      {{}, "Usage: tarnwick [options]"},
      {{"-p", "hi", "-m", "x/y"}, "Usage: tarnwick [options]"},
      {{"version"}, "Usage: tarnwick version"},
      {{"conversations"}, "Usage: tarnwick conversations"},
      {{"conversation"}, "Usage: tarnwick conversation <id> [--output <file.md>]"},
      {{"exec", "--prompt-file", "p.txt", "-m", "x/y"}, "Usage: tarnwick exec --prompt-file"},
      {{"tui"}, "Usage: tarnwick tui [options]"},
      {{"daemon"}, "Usage: tarnwick daemon [options]"},
      {{"daemon", "--detach", "-p", "0"}, "Usage: tarnwick daemon [options]"},
      {{"server"}, "Usage: tarnwick server [options]"},
      {{"server", "--port", "0"}, "Usage: tarnwick server [options]"},
      {{"gateway"}, gateway},
      {{"gateway", "start"}, "Usage: tarnwick gateway start [options]\n"},
      {{"gateway", "start", "--port", "0"}, "Usage: tarnwick gateway start [options]\n"},
      {{"gateway", "version"}, "Usage: tarnwick gateway version\n"},
      {{"gateway", "proposal"}, proposal},
      {{"onboard"}, onboard},
      {{"acp"}, "Usage: tarnwick acp <command> [options]"},
      {{"acp", "add", "codex"}, "Usage: tarnwick acp add codex [options]\n"},
      {{"acp", "version"}, "Usage: tarnwick acp version\n"},
      {{"acp", "help"}, "Usage: tarnwick acp help\n"},
      {{"proposal"}, proposal},
      {{"flow-adapter"}, flow},
      {{"flow-adapter", "execute"}, "Usage: tarnwick flow-adapter execute --workspace <root> "},
      {{"flow-adapter", "attest"}, "Usage: tarnwick flow-adapter attest --workspace <root> "},
      {{"flow-adapter", "review"}, "Usage: tarnwick flow-adapter review --workspace <root> "},
      {{"evidence"}, "Usage: tarnwick evidence validate <book-root> <dossier.json> <receipt.json>"},
      {{"evidence", "validate"}, "Usage: tarnwick evidence validate"},
  };
  // The space added after each word keeps one name from passing for a longer one: "gateway job "
  // is not found in "gateway jobs" or "gateway job-create".
  for (const char* word : {"connect",
                           "agent",
                           "jobs",
                           "job",
                           "job-create",
                           "job-update",
                           "job-run",
                           "job-cancel",
                           "job-force-cancel",
                           "job-runs",
                           "job-run-status",
                           "runs",
                           "run",
                           "job-ask",
                           "channels",
                           "channel",
                           "channel-configure",
                           "channel-start",
                           "channel-stop",
                           "health"})
    cases.push_back({{"gateway", word}, "Usage: tarnwick gateway " + std::string(word) + " "});
  // Each word's own usage, not its command's.
  for (const char* word :
       {"status", "doctor", "models", "auth", "init", "configure", "switch", "print-config", "version"})
    cases.push_back({{"onboard", word}, "Usage: tarnwick onboard " + std::string(word)});
  cases.push_back({{"onboard", "auth", "codex"}, "Usage: tarnwick onboard auth "});
  cases.push_back({{"onboard", "switch", "codex"}, "Usage: tarnwick onboard switch <model> "});
  // The same words are tried directly and through gateway, and both routes must print the usage
  // that names tarnwick proposal.
  for (const char* word : {"import", "status", "cancel", "run"}) {
    cases.push_back({{"proposal", word, "x"}, "Usage: tarnwick proposal " + std::string(word) + " <"});
    cases.push_back(
        {{"gateway", "proposal", word, "x"}, "Usage: tarnwick proposal " + std::string(word) + " <"});
  }
  for (const auto& c : cases)
    for (const char* help : {"--help", "-h"}) {
      // Fresh directories for every run, so that a file left behind is reported against the run
      // that made it.
      testsupport::TempDir home, cwd;
      std::vector<std::string> args = c.args;
      args.emplace_back(help);
      auto r = run_tarnwick(args, empty_surroundings(home, cwd));
      std::string label;
      for (const auto& a : args) label += a + " ";
      EXPECT_EQ(r.status, 0) << label << "\n" << r.out << r.err;
      EXPECT_NE(r.out.find(c.usage), std::string::npos) << label << "\n" << r.out;
      // A word's help is its own: not the list of its command's words.
      const bool whole = c.usage == gateway || c.usage == onboard || c.usage == proposal || c.usage == flow ||
                         c.usage.starts_with("Usage: tarnwick acp <command>");
      // The empty check has to come before c.args[0] is read, as the first case has no arguments.
      // For example, gateway start must not print "Commands:", while plain gateway may, because
      // its usage equals the shared text above.
      if (!whole && !c.args.empty() &&
          (c.args[0] == "gateway" || c.args[0] == "onboard" || c.args[0] == "proposal" ||
           c.args[0] == "flow-adapter" || c.args[0] == "acp"))
        EXPECT_EQ(r.out.find("Commands:"), std::string::npos) << label << "\n" << r.out;
      EXPECT_EQ(tree(home.path()), std::vector<std::string>{}) << label;
      EXPECT_EQ(tree(cwd.path()), std::vector<std::string>{}) << label;
    }
}

// The options a help text lists under "Options:", each with whether a value follows it.
std::vector<std::pair<std::string, bool>> listed_options(const std::string& help) {
  std::vector<std::pair<std::string, bool>> out;
  // The leading newline makes the heading match only at the start of a line, not inside a
  // sentence.
  auto at = help.find("\nOptions:\n");
  if (at == std::string::npos) return out;
  // 10 is the length of "\nOptions:\n", so reading starts at the first option line.
  std::istringstream lines(help.substr(at + 10));
  // The list ends at the first line not indented by two spaces, a blank one included. Every
  // indented line counts as an option, so a description wrapped onto a second indented line would
  // be taken for one.
  for (std::string line; std::getline(lines, line) && line.starts_with("  ");) {
    std::istringstream words(line);
    std::string name, next;
    words >> name;
    // For a line such as "  -p, --port <n>  text", the first word "-p," ends in a comma, so the
    // name becomes "--port", and the next word "<n>" marks it as taking a value. For "  --json
    // text" the next word is "text", so no value follows.
    if (name.ends_with(",")) words >> name;  // a short form first
    words >> next;
    out.emplace_back(name, next.starts_with("<"));
  }
  return out;
}

// A word's help lists the options its parser takes: each option it lists is accepted (the refusal that
// follows names the option after it), and the help is that word's alone.
TEST(Entry, AWordsHelpListsTheOptionsItsParserTakes) {
  // A word belongs here only if its help has an options section, because an empty list fails the
  // test below.
  const std::vector<std::vector<std::string>> words = {
      {"gateway", "start"},
      {"gateway", "connect"},
      {"gateway", "agent"},
      {"gateway", "jobs"},
      {"gateway", "job"},
      {"gateway", "job-create"},
      {"gateway", "job-update"},
      {"gateway", "job-run"},
      {"gateway", "job-cancel"},
      {"gateway", "job-runs"},
      {"gateway", "job-run-status"},
      {"gateway", "run"},
      {"gateway", "job-ask"},
      {"gateway", "channel-configure"},
      {"gateway", "channel-start"},
      {"gateway", "channel-stop"},
      {"gateway", "health"},
      {"onboard", "status"},
      {"onboard", "models"},
      {"onboard", "auth"},
      {"onboard", "init"},
      {"onboard", "switch"},
      {"onboard", "print-config"},
      {"proposal", "import"},
      {"proposal", "status"},
      {"proposal", "cancel"},
      {"proposal", "run"},
      {"flow-adapter", "execute"},
      {"flow-adapter", "attest"},
      {"flow-adapter", "review"},
  };
  for (const auto& word : words) {
    // One pair of directories serves all runs of a word, so the two checks after the option loop
    // cover its help run and every refusal together.
    testsupport::TempDir home, cwd;
    const std::string command = "tarnwick " + word[0] + " " + word[1];
    std::vector<std::string> args = word;
    args.emplace_back("--help");
    auto help = run_tarnwick(args, empty_surroundings(home, cwd));
    EXPECT_EQ(help.status, 0) << command;
    // With position 0, rfind can match only at the very start, so this is a prefix test: the help
    // must open with the word's own usage.
    EXPECT_EQ(help.out.rfind("Usage: " + command, 0), 0U) << help.out;
    auto options = listed_options(help.out);
    // Without this check, a help text whose heading changed would yield no options and the loop
    // would pass without testing any.
    EXPECT_FALSE(options.empty()) << help.out;
    for (const auto& [name, takes_value] : options) {
      // Starting again from the bare word tests each option by itself.
      args = word;
      args.push_back(name);
      if (takes_value) args.emplace_back("v");
      args.emplace_back("--prot");
      auto r = run_tarnwick(args, empty_surroundings(home, cwd));
      EXPECT_EQ(r.status, 1) << command << " " << name;
      // A search rather than a whole comparison, since gateway client words wrap the same sentence
      // in a JSON object.
      EXPECT_NE(r.out.find("Unknown option --prot for " + command + " "), std::string::npos)
          << command << " " << name << "\n"
          << r.out;
    }
    EXPECT_EQ(tree(home.path()), std::vector<std::string>{}) << command;
    EXPECT_EQ(tree(cwd.path()), std::vector<std::string>{}) << command;
  }
}

TEST(Entry, AnUnknownOptionIsRefusedByNameBeforeAnythingStarts) {
  struct Case {
    std::vector<std::string> args;  // --prot is appended
    std::string command;            // named in the refusal
  };
  // The command expected in the refusal is not always the words typed: gateway proposal import is
  // named as tarnwick proposal import, and evidence validate only as tarnwick evidence. The first
  // of these therefore also answers in plain text, not JSON.
  const Case cases[] = {
      {{}, "tarnwick"},
      {{"version"}, "tarnwick version"},
      {{"conversations"}, "tarnwick conversations"},
      {{"conversation", "0f0e0d0c-0b0a-4908-8706-050403020100"}, "tarnwick conversation"},
      {{"exec", "--prompt-file", "p.txt", "-m", "x/y"}, "tarnwick exec"},
      {{"tui"}, "tarnwick tui"},
      {{"daemon", "-p", "0"}, "tarnwick daemon"},
      {{"server", "--port", "0"}, "tarnwick server"},
      {{"gateway", "start", "--port", "0"}, "tarnwick gateway start"},
      {{"gateway", "jobs"}, "tarnwick gateway jobs"},
      {{"gateway", "agent", "--message", "hi"}, "tarnwick gateway agent"},
      {{"gateway", "proposal", "import", "p.json"}, "tarnwick proposal import"},
      {{"onboard", "init"}, "tarnwick onboard init"},
      {{"onboard", "auth", "codex"}, "tarnwick onboard auth"},
      {{"onboard", "--home", "h"}, "tarnwick onboard"},
      {{"acp", "add", "codex"}, "tarnwick acp add codex"},
      {{"proposal", "import", "p.json"}, "tarnwick proposal import"},
      {{"flow-adapter", "execute", "--workspace", "."}, "tarnwick flow-adapter execute"},
      {{"evidence", "validate", "a", "b", "c"}, "tarnwick evidence"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir home, cwd;
    std::vector<std::string> args = c.args;
    args.emplace_back("--prot");
    auto r = run_tarnwick(args, empty_surroundings(home, cwd));
    EXPECT_EQ(r.status, 1) << c.command << "\n" << r.out << r.err;
    // The command appears twice, in the refusal and in the hint, so a wrong name in either place
    // fails the exact comparison.
    const std::string line = "Unknown option --prot for " + c.command + " (see `" + c.command + " --help`)";
    // The gateway's client commands answer in JSON: the refusal is their one JSON object.
    if (c.command.starts_with("tarnwick gateway ") && c.command != "tarnwick gateway start")
      EXPECT_EQ(r.out, R"({"error":")" + line + "\"}\n") << r.err;
    else
      EXPECT_EQ(r.out, line + "\n") << r.err;
    // Rows such as acp add codex or onboard init are complete commands apart from --prot, so an
    // empty tree here shows that the refusal came before any file was written.
    EXPECT_EQ(tree(home.path()), std::vector<std::string>{}) << c.command;
    EXPECT_EQ(tree(cwd.path()), std::vector<std::string>{}) << c.command;
  }
}

}  // namespace
