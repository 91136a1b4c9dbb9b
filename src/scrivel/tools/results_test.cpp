#include "scrivel/tools/results.hpp"

#include <gtest/gtest.h>

#include "scrivel/testkit.hpp"

namespace json = platform::json;
using namespace scrivel;
using scrivel::testkit::keys;

namespace {

TEST(ScrivelToolResult, BuildersKeepSixKeysInOrder) {
  auto ok = tool_ok_result("read", "read a", "text", json::object{{"path", "a"}});
  auto failed = tool_error_result("read", "nope");
  std::vector<std::string> six = {"tool", "ok", "is_error", "message", "output", "metadata"};
  EXPECT_EQ(keys(ok), six);
  EXPECT_EQ(keys(failed), six);
  EXPECT_TRUE(ok.at("ok").as_bool());
  EXPECT_FALSE(ok.at("is_error").as_bool());
  EXPECT_FALSE(failed.at("ok").as_bool());
  EXPECT_TRUE(failed.at("is_error").as_bool());
  EXPECT_EQ(failed.at("output"), json::value(""));
  EXPECT_EQ(failed.at("metadata"), json::value(json::object()));
}

TEST(ScrivelToolOutputCap, LimitsAndLengths) {
  struct Row {
    std::size_t length;
    std::int64_t asked;
    std::int64_t limit;
    bool truncated;
  };
  for (auto row : std::vector<Row>{{12000, 0, 12000, false},
                                   {12001, 0, 12000, true},
                                   {12001, -5, 12000, true},
                                   {60000, 60000, 50000, true},
                                   {10, 10, 10, false},
                                   {11, 10, 10, true}}) {
    auto capped = cap_tool_output(std::string(row.length, 'x'), row.asked);
    EXPECT_EQ(keys(capped),
              (std::vector<std::string>{"output", "truncated", "max_output_chars", "char_count"}));
    EXPECT_EQ(capped.at("max_output_chars").as_int64(), row.limit) << row.length << " " << row.asked;
    EXPECT_EQ(capped.at("truncated").as_bool(), row.truncated) << row.length << " " << row.asked;
    EXPECT_EQ(capped.at("char_count").as_int64(), static_cast<std::int64_t>(row.length));
    EXPECT_EQ(capped.at("output").as_string().size(), std::min<std::size_t>(row.length, row.limit));
  }
}

// Lengths count UTF-16 units: "é" is one unit, "😀" two; a cut inside a pair leaves the pair out.
TEST(ScrivelToolOutputCap, CountsUtf16AndKeepsPairsWhole) {
  auto capped = cap_tool_output(
      "a\xF0\x9F\x98\x80"
      "b",
      2);
  EXPECT_EQ(capped.at("char_count").as_int64(), 4);
  EXPECT_EQ(capped.at("output"), json::value("a"));
  EXPECT_TRUE(capped.at("truncated").as_bool());
  auto accented = cap_tool_output("\xC3\xA9\xC3\xA9", 1);
  EXPECT_EQ(accented.at("output"), json::value("\xC3\xA9"));
  EXPECT_EQ(accented.at("char_count").as_int64(), 2);
}

TEST(ScrivelToolCall, NameAndCommandIdFallbacks) {
  EXPECT_EQ(scrivel_tool_name(json::parse(R"({"tool":"","name":"read"})")), "read");
  EXPECT_EQ(scrivel_tool_name(json::parse(R"({"tool_call":{"name":"edit"}})")), "edit");
  EXPECT_EQ(scrivel_tool_name(json::parse(R"({"tool":"shell","name":"read"})")), "shell");
  EXPECT_EQ(scrivel_tool_name(json::parse("[1]")), "");
  EXPECT_EQ(tool_command_id(json::parse(R"({"command_id":"","packet":{"command_id":"c-1"}})")), "c-1");
  EXPECT_EQ(tool_command_id(
                json::parse(R"({"command_packet":{"command_id":"c-2"},"packet":{"command_id":"c-1"}})")),
            "c-2");
  EXPECT_EQ(tool_arguments(json::parse(R"({"arguments":"x"})")), json::object());
  for (auto name : {"Read", " read", "read ", "", "apply-patch"}) EXPECT_FALSE(tool_supported(name));
  for (auto name : {"read", "write", "edit", "apply_patch", "revert_patch", "shell", "roza_ide", "roza_cmd",
                    "roza_check", "finish"})
    EXPECT_TRUE(tool_supported(name));
}

TEST(ScrivelToolFinish, AnswerIsOutputAndMetadata) {
  auto none = tool_finish({});
  EXPECT_EQ(none, tool_ok_result("finish", "finished", "", json::object{{"answer", ""}}));
  auto some = tool_finish(json::object{{"answer", "done it"}});
  EXPECT_EQ(some.at("output"), json::value("done it"));
}

TEST(ScrivelToolDiff, WholeFileRendering) {
  struct Row {
    std::string old_text, new_text;
    bool existed;
    std::string diff;
  };
  for (const auto& row : std::vector<Row>{
           {"", "", false, ""},
           {"same", "same", true, ""},
           {"a", "b", true, "--- a/p.md\n+++ b/p.md\n@@\n-a\n+b\n"},
           {"", "x\n", false, "--- /dev/null\n+++ b/p.md\n@@\n+x\n+\n"},
           {"a\nb", "", true, "--- a/p.md\n+++ b/p.md\n@@\n-a\n-b\n"},
           {"a\r\n", "a", true, "--- a/p.md\n+++ b/p.md\n@@\n-a\r\n-\n+a\n"},
       })
    EXPECT_EQ(tool_unified_diff("p.md", row.old_text, row.new_text, row.existed), row.diff);
}

TEST(ScrivelToolDiff, SideCutAfterEightyPieces) {
  auto text = [](int pieces) {
    std::string out;
    for (int i = 0; i < pieces; ++i) out += (i ? "\n" : "") + std::to_string(i);
    return out;
  };
  auto eighty = tool_diff_side("+", text(80));
  EXPECT_EQ(eighty.size(), 80u);
  EXPECT_EQ(eighty.back(), "+79");
  auto more = tool_diff_side("-", text(81));
  ASSERT_EQ(more.size(), 81u);
  EXPECT_EQ(more[79], "-79");
  EXPECT_EQ(more.back(), "-... diff truncated after 80 lines");
  EXPECT_TRUE(tool_diff_side("+", "").empty());
}

TEST(ScrivelToolApproval, RulesInOrder) {
  const std::string kExplicit = "This operation explicitly requires operator approval.";
  const std::string kOperator = "This operation crosses an operator-controlled boundary.";
  const std::string kShell =
      "This shell command can affect external systems, dependencies, or broad workspace state.";
  const std::string kRoza = "This Roza command can update accepted outputs or publish a package.";
  struct Row {
    const char* call;
    std::string reason;
  };
  for (const auto& row : std::vector<Row>{
           {R"({"tool":"read","requires_approval":true})", kExplicit},
           {R"({"tool":"read","arguments":{"requires_approval":true}})", kExplicit},
           {R"({"tool":"read","requires_approval":"true"})", ""},
           {R"({"tool":"shell","requires_approval":true,"arguments":{"cmd":"rm -rf x"}})", kExplicit},
           {R"({"tool":"read","approval":"operator"})", kOperator},
           {R"({"tool":"read","approval":"Operator"})", ""},
           {R"({"tool":"read","arguments":{"approval":"operator"}})", kOperator},
           {R"({"tool":"read","approval":"auto","arguments":{"approval":"operator"}})", ""},
           {R"({"tool":"shell","arguments":{"cmd":"Git Push origin main"}})", kShell},
           {R"({"tool":"shell","arguments":{"cmd":"git status"}})", ""},
           {R"({"tool":"shell","arguments":{"cmd":"ls -rm"}})", ""},
           {R"({"tool":"shell","arguments":{"cmd":"npm run storm x"}})", kShell},
           {R"({"tool":"shell","arguments":{"cmd":"curl-config"}})", ""},
           {R"({"tool":"shell","arguments":{"cmd":"publish --update"}})", ""},
           {R"({"tool":"roza_cmd","arguments":{"command":"test","args":["--update"]}})", kRoza},
           {R"({"tool":"roza_cmd","arguments":{"command":"build","path":"publish-notes"}})", kRoza},
           {R"({"tool":"roza_cmd","arguments":{"command":"test","test_update_reason":"before Publishing"}})",
            kRoza},
           {R"({"tool":"roza_cmd","arguments":{"command":"test"}})", ""},
           {R"({"name":"shell","arguments":{"cmd":"rm x"}})", ""},
           {R"({"tool":"write","arguments":{"content":"rm -rf /"}})", ""},
       })
    EXPECT_EQ(runtime_tool_approval_reason(json::parse(row.call)), row.reason) << row.call;
}

TEST(ScrivelToolApproval, SixteenRiskyShellSubstrings) {
  for (auto risky :
       {"rm ", "sudo ", "curl ", "wget ", "ssh ", "scp ", "git push", "git reset", "roza publish",
        "npm publish", "pnpm publish", "npm install", "pnpm add", "yarn add", "pip install", "brew "}) {
    json::object call{{"tool", "shell"}, {"arguments", {{"cmd", std::string("x ") + risky + "y"}}}};
    EXPECT_FALSE(runtime_tool_approval_reason(call).empty()) << risky;
    std::string cut(risky);
    cut.pop_back();
    call["arguments"] = json::object{{"cmd", cut}};
    EXPECT_TRUE(runtime_tool_approval_reason(call).empty()) << cut;
  }
}

}  // namespace
