// Parsing of the exec command's options.
#include "cmd/main/exec/exec.hpp"

#include <gtest/gtest.h>

namespace cmd::main::exec {
namespace {

// The span views the by-value parameter, which lives until the call returns; the result owns its
// strings, so nothing dangles.
ExecOptions parse(std::vector<std::string> args) { return ExecOptions::parse(argument::Args(args)); }

TEST(ExecOptionsParse, PairsAndTheirDefaults) {
  auto o = parse({"--prompt-file", "p.txt", "-m", "a", "--model", "b"});
  EXPECT_EQ(o.prompt_file, "p.txt");
  EXPECT_EQ(o.model, "b");
  EXPECT_EQ(o.log_file, "logs.jsonl");
  // The leading-dash refusal covers only a non-empty --prompt-file value; an empty path and a
  // dashed model pass.
  o = parse({"--log-file", "x/l.jsonl", "--prompt-file", "", "--model", "-starts-with-dash"});
  EXPECT_EQ(o.prompt_file, "");
  EXPECT_EQ(o.log_file, "x/l.jsonl");
  EXPECT_EQ(o.model, "-starts-with-dash");
}

TEST(ExecOptionsParse, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Order matters: in the third case the pair loop stops at index 2, and the leftover word is
  // reported before the missing prompt file is.
  const Case cases[] = {
      {{}, "--prompt-file is required"},
      {{"--prompt-file", "-x", "--model", "m"}, "--prompt-file requires a file path, got '-x'"},
      {{"--model", "m", "--prompt-file"}, "--prompt-file"},
      {{"-p", "f", "--model", "m"}, "-p"},
      {{"--prompt-file", "f"}, "--model is required"},
  };
  for (const auto& c : cases) {
    try {
      parse(c.args);
      // Reached only when parse accepted the arguments; it records a failure and lets the
      // remaining cases run.
      ADD_FAILURE() << c.message;
    } catch (const argument::InvalidArgument& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace cmd::main::exec
