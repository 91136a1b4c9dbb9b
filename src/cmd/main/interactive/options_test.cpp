/*
 * Checks parse_options through two helpers, one returning the parsed options and the other the
 * message of the refusal, so both outcomes are compared as plain values.
 */
#include "cmd/main/interactive/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cmd::main::interactive {
namespace {

Options parse(std::vector<std::string> args) { return parse_options(args); }

std::string rejection(std::vector<std::string> args) {
  try {
    parse_options(args);
  } catch (const argument::InvalidArgument& e) {
    return e.message();
  }
  // Differs from each message expected below, so input accepted by mistake fails the comparison.
  return "(accepted)";
}

TEST(InteractiveOptions, ValuesFlagsAndLastOccurrence) {
  Options none = parse({});
  EXPECT_FALSE(none.prompt || none.model || none.log_file || none.resume);
  EXPECT_FALSE(none.web_search || none.tui);

  Options o = parse({"-p", "hi", "--web-search", "-m", "gpt", "--prompt", "bye", "--log-file", "l.jsonl",
                     "-r", "123e4567-e89b-12d3-a456-426614174000", "--tui"});
  EXPECT_EQ(o.prompt, "bye");
  EXPECT_EQ(o.model, "gpt");
  EXPECT_EQ(o.log_file, "l.jsonl");
  // ASSERT ends the test here when the id is absent, since the next check dereferences it.
  ASSERT_TRUE(o.resume);
  EXPECT_EQ(o.resume->to_string(), "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_TRUE(o.web_search);
  EXPECT_TRUE(o.tui);

  // A value option takes the next argument whatever it looks like.
  Options m = parse({"--model", "--tui"});
  EXPECT_EQ(m.model, "--tui");
  EXPECT_FALSE(m.tui);
}

TEST(InteractiveOptions, Rejections) {
  for (const char* last : {"--model", "--prompt", "-p", "-m", "--log-file", "--resume", "-r"}) {
    // The flag moves the index to 1, and 1 + 1 < 2 is false, so the option itself is reported.
    EXPECT_EQ(rejection({"--web-search", last}), last);
  }
  EXPECT_EQ(rejection({"-r", "123"}), "Invalid resume ID: '123' is not a valid UUID.");
  EXPECT_EQ(rejection({"hello"}), "hello");
  // Having "code" after it, --agent passes the missing-value check and is refused as unknown.
  EXPECT_EQ(rejection({"--tui", "--agent", "code"}), "--agent");
  // The first bad argument wins: --bogus is never reached.
  EXPECT_EQ(rejection({"-r", "123", "--bogus"}), "Invalid resume ID: '123' is not a valid UUID.");
}

}  // namespace
}  // namespace cmd::main::interactive
