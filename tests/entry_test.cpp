// The executable's entry: command dispatch, the version line, error exits and the CI exit report.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run.hpp"

using testsupport::run_tarnwick;
using testsupport::RunOptions;

namespace {

TEST(Entry, VersionAndExitReport) {
  struct Case {
    std::optional<std::string> ci;
    bool report;
  };
  const Case cases[] = {{std::nullopt, false}, {"true", true}, {"1", true},      {"TRUE", false},
                        {"yes", false},        {"0", false},   {" true", false}, {"", false}};
  const std::string bin = testsupport::tarnwick_bin();
  for (const auto& c : cases) {
    RunOptions opts;
    opts.env["CI"] = c.ci;
    auto r = run_tarnwick({"version"}, opts);
    EXPECT_EQ(r.status, 0);
    std::string expected = "0.1.4+2638.232248bf\n";
    if (c.report) expected += "[\"" + bin + "\", \"version\"] exited\n";
    EXPECT_EQ(r.out, expected) << "CI=" << c.ci.value_or("(unset)");
  }
}

TEST(Entry, ErrorsPrintOneLineAndExitOne) {
  // Refusals of the command line and failures of the commands go through the entry's error path: one line
  // that names the refused word first.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"daemon", "-p", "abc"}, "Invalid port -p abc for tarnwick daemon: expected a whole number\n"},
      {{"version", "x"}, "Unexpected argument x for tarnwick version (see `tarnwick version --help`)\n"},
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
  RunOptions ci;
  ci.env["CI"] = "true";
  auto r = run_tarnwick({"daemon", "-p", "abc"}, ci);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Invalid port -p abc for tarnwick daemon: expected a whole number\n[\"" +
                       testsupport::tarnwick_bin() + "\", \"daemon\", \"-p\", \"abc\"] exited\n");
}

// Every file and folder under `root`, as paths relative to it.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    out.push_back(std::filesystem::relative(e.path(), root).string());
  return out;
}

RunOptions empty_surroundings(const testsupport::TempDir& home, const testsupport::TempDir& cwd) {
  RunOptions o = testsupport::home_options(home.path(), cwd.path());
  o.timeout_ms = 20000;  // a command that started a server instead would still run: a status of its kill
  return o;
}

TEST(Entry, HelpOnEveryCommandPrintsItsUsageAndStartsNothing) {
  struct Case {
    std::vector<std::string> args;  // --help is appended, then the run is repeated with -h
    std::string usage;              // in standard output
  };
  const std::string gateway = "Usage: tarnwick gateway <command> [options]";
  const std::string onboard = "Usage: tarnwick onboard <command> [options]";
  const std::string proposal = "Usage: tarnwick proposal import <packet.json> [options]";
  const std::string flow = "tarnwick flow-adapter usage:";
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
      {{"gateway", "start"}, gateway},
      {{"gateway", "start", "--port", "0"}, gateway},
      {{"gateway", "version"}, gateway},
      {{"gateway", "proposal"}, proposal},
      {{"onboard"}, onboard},
      {{"acp"}, "Usage: tarnwick acp <command> [options]"},
      {{"acp", "add", "codex"}, "Usage: tarnwick acp <command> [options]"},
      {{"proposal"}, proposal},
      {{"flow-adapter"}, flow},
      {{"flow-adapter", "execute"}, flow},
      {{"flow-adapter", "attest"}, "--attestor-id <id> --draft <ref> --final <ref>"},
      {{"flow-adapter", "review"}, flow},
      {{"evidence"}, "Usage: tarnwick evidence validate <book-root> <dossier.json> <receipt.json>"},
      {{"evidence", "validate"}, "Usage: tarnwick evidence validate"},
  };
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
    cases.push_back({{"gateway", word}, gateway});
  for (const char* word :
       {"status", "doctor", "models", "auth", "init", "configure", "switch", "print-config", "version"})
    cases.push_back({{"onboard", word}, onboard});
  cases.push_back({{"onboard", "auth", "codex"}, onboard});
  cases.push_back({{"onboard", "switch", "codex"}, onboard});
  for (const char* word : {"import", "status", "cancel", "run"})
    cases.push_back({{"proposal", word, "x"}, proposal});
  for (const auto& c : cases)
    for (const char* help : {"--help", "-h"}) {
      testsupport::TempDir home, cwd;
      std::vector<std::string> args = c.args;
      args.emplace_back(help);
      auto r = run_tarnwick(args, empty_surroundings(home, cwd));
      std::string label;
      for (const auto& a : args) label += a + " ";
      EXPECT_EQ(r.status, 0) << label << "\n" << r.out << r.err;
      EXPECT_NE(r.out.find(c.usage), std::string::npos) << label << "\n" << r.out;
      EXPECT_EQ(tree(home.path()), std::vector<std::string>{}) << label;
      EXPECT_EQ(tree(cwd.path()), std::vector<std::string>{}) << label;
    }
}

TEST(Entry, AnUnknownOptionIsRefusedByNameBeforeAnythingStarts) {
  struct Case {
    std::vector<std::string> args;  // --prot is appended
    std::string command;            // named in the refusal
  };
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
      {{"gateway", "proposal", "import", "p.json"}, "tarnwick proposal"},
      {{"onboard", "init"}, "tarnwick onboard"},
      {{"onboard", "auth", "codex"}, "tarnwick onboard"},
      {{"acp", "add", "codex"}, "tarnwick acp"},
      {{"proposal", "import", "p.json"}, "tarnwick proposal"},
      {{"flow-adapter", "execute", "--workspace", "."}, "tarnwick flow-adapter execute"},
      {{"evidence", "validate", "a", "b", "c"}, "tarnwick evidence"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir home, cwd;
    std::vector<std::string> args = c.args;
    args.emplace_back("--prot");
    auto r = run_tarnwick(args, empty_surroundings(home, cwd));
    EXPECT_EQ(r.status, 1) << c.command << "\n" << r.out << r.err;
    const std::string line = "Unknown option --prot for " + c.command + " (see `" + c.command + " --help`)";
    // The gateway's client commands tell it in their one Error record on standard error, as their other
    // argument errors.
    if (c.command.starts_with("tarnwick gateway ") && c.command != "tarnwick gateway start")
      EXPECT_NE(r.err.find("\"msg\":\"" + line + "\""), std::string::npos) << r.err;
    else
      EXPECT_EQ(r.out, line + "\n") << r.err;
    EXPECT_EQ(tree(home.path()), std::vector<std::string>{}) << c.command;
    EXPECT_EQ(tree(cwd.path()), std::vector<std::string>{}) << c.command;
  }
}

}  // namespace
