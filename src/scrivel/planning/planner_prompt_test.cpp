/*
 * Checks the planner prompt functions by value: the tool list and two full prompts against golden
 * files, tool choice and path finding against tables of rows. Golden comparisons append a line
 * feed to the produced text to match the end of the stored file. The tests share no state, and a
 * failing row prints its own input.
 */
#include "scrivel/planning/planner_prompt.hpp"

#include <gtest/gtest.h>

#include "scrivel/testkit.hpp"

namespace json = platform::json;
using namespace scrivel;

namespace {

// The golden files beside this source.
std::string golden(const std::string& name) { return testkit::golden("planning", name); }

std::vector<std::string> names(const std::vector<transport::ChatCompletionToolParam>& tools) {
  std::vector<std::string> out;
  for (const auto& tool : tools) out.push_back(tool.function.name);
  return out;
}

// Keeps the vector's order, so moving a tool within the list fails the golden comparison just as a
// changed description does.
std::string tools_json(const std::vector<transport::ChatCompletionToolParam>& tools) {
  json::array out;
  for (const auto& tool : tools) out.push_back(tool.to_json());
  return json::write_pretty(out) + "\n";
}

TEST(ScrivelPlannerPrompt, GoldenToolsAndPrompts) {
  auto expected = golden("planner-tools.json");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(tools_json(runtime_turn_model_tools()), expected);

  auto plain = json::parse(R"({"command":"prompt","text":"  Explain the design\n"})");
  auto prompt = golden("planner-prompt-plain.txt");
  ASSERT_FALSE(prompt.empty());
  EXPECT_EQ(runtime_turn_model_prompt(plain) + "\n", prompt);
  auto full = json::parse(
      R"({"command":"steer","text":"Fix the DIDAROR parser","context_path":"src/p.drr","payload":{"web_search":true},)"
      R"("deferred_steering":[{"command_id":"st1","steering_text":"a/b"}],)"
      R"("active_capability":{"scope_id":"sc","assignment":"baseline"}})");
  EXPECT_EQ(runtime_turn_model_prompt(full) + "\n", golden("planner-prompt-full.txt"));

  auto messages = runtime_turn_model_initial_messages(plain);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].at("role"), json::value("system"));
  EXPECT_EQ(messages[0].at("content"), json::value(runtime_turn_model_system_prompt()));
  EXPECT_EQ(messages[1].at("content"), json::value(runtime_turn_model_prompt(plain)));
  // Empty steering and a capability without scope add nothing.
  auto bare = json::parse(
      R"({"text":"Explain the design","deferred_steering":[],"active_capability":{"scope_id":""}})");
  // The plain command has blanks round its text and names its command, while this one has neither.
  // Equality therefore also shows that outer blanks are dropped and that a missing command gives
  // the same prompt as "prompt".
  EXPECT_EQ(runtime_turn_model_prompt(bare), runtime_turn_model_prompt(plain));
}

TEST(ScrivelPlannerPrompt, ToolsOfferedPerRequest) {
  struct Row {
    std::string command;
    std::vector<std::string> tools;
  };
  const std::vector<std::string> all{"read",     "write",    "edit",       "shell",
                                     "roza_ide", "roza_cmd", "roza_check", "finish"};
  // Tool names are compared in order. A command of "package" is enough for all eight tools even
  // when the text is just "hello". "apply it" counts as coding work but "just fix", with nothing
  // after the verb, does not.
  for (const auto& row : std::vector<Row>{
           {R"({"text":"Please explain src/main.drr"})", {"read", "finish"}},
           {R"({"text":"explain the design"})", {"finish"}},
           {R"({"text":"implement a parser"})", all},
           {R"({"command":"package","text":"hello"})", all},
           {R"({"text":"please test the parser"})", all},
           {R"({"text":"show the code."})", all},
           {R"({"text":"apply it"})", all},
           {R"({"text":"just fix"})", {"finish"}},
           {R"({"text":"summarize notes.md, please"})", {"read", "finish"}},
       })
    EXPECT_EQ(names(runtime_turn_model_tools_for_command(json::parse(row.command))), row.tools)
        << row.command;
}

TEST(ScrivelPlannerPrompt, FileNamedByRequest) {
  struct Row {
    std::string text;
    std::string path;
  };
  // Absolute paths, "../" and "./" forms, a bare extension and an upper-case extension all give no
  // path. A slash is enough without an extension, as in docs/a, and the surrounding backticks or a
  // trailing comma are stripped.
  for (const auto& row : std::vector<Row>{{"read /etc/hosts and ../notes.md", ""},
                                          {"see notes.md, then", "notes.md"},
                                          {"open ./src/main.drr", ""},
                                          {"the .md file", ""},
                                          {"look\tat\n`docs/a`", "docs/a"},
                                          {"NOTES.MD", ""},
                                          {"two  spaces x.json", "x.json"}})
    EXPECT_EQ(runtime_turn_prompt_path(row.text), row.path) << row.text;
}

}  // namespace
