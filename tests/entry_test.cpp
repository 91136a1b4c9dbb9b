// The executable's entry: command dispatch, the version line, error exits and the CI exit report.
#include <gtest/gtest.h>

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
  // Commands that are not built yet fail through the entry's error path; "version" with more words is not the
  // version command but goes to the interactive chat, whose option parser rejects the unknown word.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"daemon", "-p", "abc"}, "invalid syntax\n"},
      {{"version", "x"}, "version\n"},
      {{"TUI"}, "TUI\n"},
      {{"-m"}, "-m\n"},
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
  EXPECT_EQ(r.out, "invalid syntax\n[\"" + testsupport::tarnwick_bin() +
                       "\", \"daemon\", \"-p\", \"abc\"] exited\n");
}

}  // namespace
