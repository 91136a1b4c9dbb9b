#include "tools/execute_command/execute_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "internal/buildinfo/sanitizer.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"
#include "tools/test_support.hpp"
#include "trelmont/spawn/spawn.hpp"

namespace tools::execute_command {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using testing::call;
using testing::failure_of;
using testing::text_of;

const bool ci_cleared = (::unsetenv("CI"), true);

// How long the memory probe lets `yes` write: long enough to pass the cap many times over.
constexpr int kYesMs = 3000;

class ExecuteCommandTest : public ::testing::Test {
 protected:
  tool::AgentResult run(const std::string& args) { return call(tool_, args); }
  // The result's JSON, or a marker with the failure.
  json::value result_of(const std::string& args) {
    tool::AgentResult r = run(args);
    if (!r.ok()) return json::value("<failure: " + r.failure().message + ">");
    return r.value().json;
  }

  testsupport::TempDir base_;
  tool::Tool<CommandResult> tool_ = create(base_.path());
};

TEST(ExecuteCommandDesc, Golden) {
  EXPECT_EQ(
      testing::openai_json(create("/ws")),
      R"({"type":"function","function":{"name":"execute_command","description":"Execute an shell command )"
      R"(with arguments and capture its output.","parameters":{"type":"object","properties":{"command":{"type":)"
      R"("string","description":"The shell command to execute"},"timeout":{"type":"number","description":"The )"
      R"(timeout in milliseconds for the shell command to execute. Defaults to 600000 (10 minutes).","default":)"
      R"(600000},"max_output_lines":{"type":"number","description":"The maximum number of output lines to )"
      R"(return directly. If the output exceeds this number, it will be truncated and saved to a )"
      R"(file.","default":100}},"required":["command"]}}})");
}

TEST_F(ExecuteCommandTest, CompletedWithStatusAndBothStreams) {
  EXPECT_EQ(
      text_of(run(R"({"command":"printf out; printf err >&2; exit 3"})")),
      R"(["Completed",{"command":"printf out; printf err >&2; exit 3","status":3,"stdout":"out","stderr":)"
      R"("err","max_output_lines":100}])");
  // Thousands of lines come back whole; max_output_lines is only echoed.
  json::value many = result_of(R"({"command":"seq 1 5000","max_output_lines":7.9})");
  ASSERT_TRUE(many.is_array()) << many;
  EXPECT_EQ(many.at(1).at("stdout").as_string().size(), std::string_view("1\n").size() * 9 +
                                                            std::size_t{90} * 3 + std::size_t{900} * 4 +
                                                            std::size_t{4001} * 5);
  EXPECT_EQ(many.at(1).at("max_output_lines"), 7);
  // A wrong type of max_output_lines is ignored.
  EXPECT_EQ(result_of(R"({"command":"true","max_output_lines":"x"})").at(1).at("max_output_lines"), 100);
}

TEST_F(ExecuteCommandTest, StandardInputIsEmpty) {
  // The child reads a pipe of its own that ends at once, never the terminal: cat returns immediately.
  EXPECT_EQ(result_of(R"({"command":"[ -p /dev/stdin ] && echo own-pipe; cat; echo done","timeout":10000})")
                .at(1)
                .at("stdout"),
            "own-pipe\ndone\n");
}

TEST_F(ExecuteCommandTest, TimeOutAnswersPromptlyWithTheOutputSoFar) {
  // The command would run past a hung run's bound: an answer that waited for its own end comes after that
  // bound, one the time-out gave comes well before it on any machine.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(text_of(run(R"({"command":"echo hi; sleep 120","timeout":100})")),
            R"(["TimedOut",{"command":"echo hi; sleep 120","timeout":100,"stdout":"hi\n","stderr":"",)"
            R"("max_output_lines":100}])");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs))
      << "the answer waited for the command's own end";
  // A grandchild in the background is stopped with the group and does not hold the answer back.
  start = std::chrono::steady_clock::now();
  json::value r = result_of(R"({"command":"(sleep 120; echo late) & echo early; wait","timeout":100})");
  EXPECT_EQ(r.at(0), "TimedOut");
  EXPECT_EQ(r.at(1).at("stdout"), "early\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs))
      << "the grandchild held the answer";
}

TEST_F(ExecuteCommandTest, WorkingDirectories) {
  fs::create_directory(base_.file("sub"));
  std::string real_base = fs::canonical(base_.path());
  testsupport::TempDir elsewhere;
  EXPECT_EQ(result_of(R"({"command":"pwd -P"})").at(1).at("stdout"), json::value(real_base + "\n"));
  EXPECT_EQ(result_of(R"({"command":"pwd -P","working_directory":"sub/"})").at(1).at("stdout"),
            json::value(real_base + "/sub\n"));
  EXPECT_EQ(
      result_of(json::write(json::object{{"command", "pwd -P"}, {"working_directory", elsewhere.path()}}))
          .at(1)
          .at("stdout"),
      json::value(std::string(fs::canonical(elsewhere.path())) + "\n"));
  EXPECT_EQ(result_of(R"({"command":"pwd -P","working_directory":7})").at(1).at("stdout"),
            json::value(real_base + "\n"));
  tool::AgentResult missing = run(R"({"command":"true","working_directory":"nope"})");
  EXPECT_THAT(failure_of(missing), ::testing::StartsWith("Failed to execute command 'true': "));
  EXPECT_THAT(failure_of(missing), ::testing::HasSubstr("No such file or directory"));
  if (!missing.ok()) EXPECT_EQ(missing.failure().error_json(), json::value(missing.failure().error->text()));
}

TEST_F(ExecuteCommandTest, ArgumentErrors) {
  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {"[]", "Error: 'command' parameters is required"},
      {"{}", "Error: 'command' parameters is required"},
      {R"({"command":5})", "Error: 'command' parameters is required"},
      {R"({"command":"true","timeout":"1"})", "'timeout' must be a number"},
      {R"({"command":"true","timeout":0})", "'timeout' must be a positive integer"},
      {R"({"command":"true","timeout":-5})", "'timeout' must be a positive integer"},
      {R"({"command":"true","max_output_lines":0})", "'max_output_lines' must be a positive integer"},
      {R"({"command":"true","background":true})",
       "Background execution is not supported in this environment."},
      {R"({"command":"true","background":"no"})", "'background' must be a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(run(c.args)), c.message) << c.args;
  EXPECT_EQ(result_of(R"({"command":"true","background":false,"timeout":3e12})").at(0), "Completed");
}

TEST_F(ExecuteCommandTest, OutputPerStreamIsCapped) {
  json::value r = result_of(R"({"command":"head -c 20000000 /dev/zero | tr '\\0' x; echo small >&2"})");
  ASSERT_TRUE(r.is_array()) << r;
  EXPECT_EQ(r.at(1).at("stdout").as_string(),
            std::string(kOutputCap, 'x') +
                "\n[output truncated after 16777216 bytes: 3222784 more bytes were left out]\n");
  EXPECT_EQ(r.at(1).at("stderr"), "small\n");
}

// The tool alone, in a fresh process of this test binary: `yes` until the time-out keeps the call's peak
// memory to a few copies of the cap, and each stream ends with the cut line saying how much was left out.
TEST(ExecuteCommandMemory, YesUntilTheTimeOutStaysWithinAFewCopiesOfTheCap) {
  if (internal::buildinfo::kAddressSanitizer)
    GTEST_SKIP()
        << "memory bounds are measured without the address sanitizer, whose shadow memory counts too";
  if (const char* dir = std::getenv("TARNWICK_EXECUTE_PROBE")) {
    tool::AgentResult r = call(create(dir), R"({"command":"yes","timeout":)" + std::to_string(kYesMs) + "}");
    const std::string& text = r.ok() ? r.value().text : r.failure().message;
    std::cout << "answer bytes: " << text.size() << "\n"
              << text.substr(text.size() > 300 ? text.size() - 300 : 0)
              << "\npeak: " << testing::peak_rss_kib() << std::endl;
    return;
  }
  testsupport::TempDir dir;
  int status = testing::run_child(
      {"/proc/self/exe",
       "--gtest_filter=ExecuteCommandMemory.YesUntilTheTimeOutStaysWithinAFewCopiesOfTheCap"},
      {{"TARNWICK_EXECUTE_PROBE", dir.path()}, {"HOME", dir.path()}, {"CI", std::nullopt}},
      dir.file("out.txt"));
  std::string out = testsupport::read_file(dir.file("out.txt"));
  ASSERT_EQ(status, 0) << out;
  // The answer (the cap, escaped as JSON, and the cut line) and at most a few copies of the cap on the way.
  long answer = testing::reported(out, "answer bytes");
  EXPECT_GT(answer, 0) << out;
  EXPECT_LT(answer, static_cast<long>(kOutputCap) * 2);
  EXPECT_THAT(
      out,
      ::testing::ContainsRegex(
          "\\[output truncated after 16777216 bytes: [0-9]+ more bytes were left out\\]\\\\n\",\"stderr\""));
  long peak = testing::reported(out, "peak");
  EXPECT_GT(peak, 0) << out;
  EXPECT_LT(peak, 8 * static_cast<long>(kOutputCap / 1024)) << "peak resident memory in KiB";
  RecordProperty("peak_rss_kib", std::to_string(peak));
}

}  // namespace
}  // namespace tools::execute_command
