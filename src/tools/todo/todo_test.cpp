#include "tools/todo/todo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/run.hpp"
#include "tools/test_support.hpp"
#include "trelmont/clock/clock.hpp"
#include "trelmont/uuid/generator.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace tools::todo {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using testing::call;
using testing::failure_of;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::text_of;

// Timestamps "T1", "T2", ... one per read.
class CountingClock final : public trelmont::clock::Clock {
 public:
  // The list code takes its stamps from now_str() alone, so a constant is enough here.
  std::int64_t now() const override { return 0; }
  std::string now_str() const override { return "T" + std::to_string(++reads_); }

 private:
  // Mutable because now_str() is const in the interface and still has to count.
  mutable int reads_ = 0;
};

// Draws 1, 2, 3, ... in the top 32 bits, so identifiers are "00000001", "00000003", ...
class TopCounter final : public trelmont::uuid::Source {
 public:
  // The increment comes before the shift, so the first draw is 1 << 32. Each identifier takes two
  // draws and shows only the first, which is why the identifiers are odd numbers.
  std::uint64_t uint64() override { return ++n_ << 32; }

 private:
  std::uint64_t n_ = 0;
};

class TodoTest : public ::testing::Test {
 protected:
  // Each list gets a fresh identifier counter but shares the clock: a second list starts again at
  // "00000001" while its stamps carry on.
  std::shared_ptr<Todo> make_list() {
    return std::make_shared<Todo>(Todo::create(std::make_shared<TopCounter>(), clock_, ws_.path()));
  }
  // Written out by hand rather than taken from Config, so a change of the storage location makes
  // the tests fail.
  std::string file() const { return ws_.path() + "/.ostrane/products/tarnwick/todos/current_session.json"; }
  // Parses in memory only; no file is read or written.
  std::vector<std::string> contents(const std::string& text) {
    Todo t = Todo::create(std::make_shared<TopCounter>(), clock_, ws_.path());
    t.parse(text, Priority::Medium, std::nullopt);
    std::vector<std::string> out;
    for (const auto& item : t.todos()) out.push_back(item.content);
    return out;
  }

  // The order of these members matters: make_list() uses ws_ and clock_, and tool_ is built from
  // list_, so each must be initialised before the next needs it.
  testsupport::TempDir ws_;
  std::shared_ptr<CountingClock> clock_ = std::make_shared<CountingClock>();
  // Creating the list reads the clock twice, so T1 and T2 are used up and a test's first stamp is
  // T3.
  std::shared_ptr<Todo> list_ = make_list();
  tool::Tool<TodoResult> tool_ = create(list_);
};

using Strings = std::vector<std::string>;

TEST_F(TodoTest, ParsingTasksFromText) {
  EXPECT_EQ(contents("1. First task\n2. Second task\n\n- Third task"),
            (Strings{"First task", "Second task", "Third task"}));
  // Text outside the markers is ignored, and the marked text is trimmed.
  EXPECT_EQ(contents("intro <task> one </task> between <task>two</task> after"), (Strings{"one", "two"}));
  // A blank marked text gives no task but still switches off reading by lines, so "some text" is
  // not picked up.
  EXPECT_EQ(contents("<task> </task>\nsome text"), Strings{});
  // Without a closing marker nothing counts as marked, so the lines are read and the opening
  // marker stays in the task as plain text.
  EXPECT_EQ(contents("<task>open\n- b"), (Strings{"<task>open", "b"}));
  EXPECT_EQ(contents("<task>a<task>b</task></task>"), Strings{"b"});
  EXPECT_EQ(contents("  \n \n"), Strings{});
  // Covers what is and is not a list marker: "1)" and "+" are kept, a number needs its dot, and
  // only the first of two dashes goes.
  EXPECT_EQ(contents("12. word\n1.word\n-word\n1) word\n+ word\n- [ ] box\n- - twice\n* star\n7 "
                     "seven\n\xe2\x80\xa2 dot"),
            (Strings{"word", "word", "word", "1) word", "+ word", "[ ] box", "- twice", "star", "7 seven",
                     "\xe2\x80\xa2 dot"}));
  // A bare marker leaves an empty string; the next check shows that the parser then drops the
  // line.
  EXPECT_EQ(remove_list_prefixes("-"), "");
  EXPECT_EQ(contents("-\n3.\nreal"), Strings{"real"});
  // A stray closing marker and an unclosed opening one add nothing, and bytes that are not valid
  // UTF-8 pass through unchanged.
  EXPECT_EQ(extract_task_tags("</task><task>\xff\xfe</task><task>dropped"), Strings{"\xff\xfe"});
}

// One long sequence in which each step builds on the file and the clock count left by the step
// before, so a call added in the middle shifts the later stamps.
TEST_F(TodoTest, ActionsAndTheFile) {
  // The new list takes T3 and its items T4 and T5. The priority is given as "high" but stored and
  // answered as "High".
  EXPECT_EQ(
      text_of(
          call(tool_, R"({"action":"create","content":"1. Plan\n2. Build","priority":"high","notes":"n"})")),
      R"(["Write",{"todos":[)"
      R"({"content":"Plan","created_at":"T4","id":"00000001","notes":"n","priority":"High","status":"Pending","updated_at":"T4"},)"
      R"({"content":"Build","created_at":"T5","id":"00000003","notes":"n","priority":"High","status":"Pending","updated_at":"T5"}],)"
      R"("message":"Created 2 new todo items","updated_todos":[)"
      R"({"content":"Plan","created_at":"T4","id":"00000001","notes":"n","priority":"High","status":"Pending","updated_at":"T4"},)"
      R"({"content":"Build","created_at":"T5","id":"00000003","notes":"n","priority":"High","status":"Pending","updated_at":"T5"}],)"
      R"("is_new_creation":true}])");
  // In the file created_at is T3 from parsing and updated_at is T6 from the save. The text has no
  // newline at its end.
  EXPECT_EQ(
      testsupport::read_file(file()),
      "{\n  \"todos\": [\n    {\n      \"content\": \"Plan\",\n      \"created_at\": \"T4\",\n"
      "      \"id\": \"00000001\",\n      \"notes\": \"n\",\n      \"priority\": \"High\",\n"
      "      \"status\": \"Pending\",\n      \"updated_at\": \"T4\"\n    },\n    {\n"
      "      \"content\": \"Build\",\n      \"created_at\": \"T5\",\n      \"id\": \"00000003\",\n"
      "      \"notes\": \"n\",\n      \"priority\": \"High\",\n      \"status\": \"Pending\",\n"
      "      \"updated_at\": \"T5\"\n    }\n  ],\n  \"created_at\": \"T3\",\n  \"updated_at\": \"T6\"\n}");
  EXPECT_EQ((fs::status(file()).permissions() & fs::perms::all), fs::perms(0644));

  // add_task keeps its status and the content as passed; the answer's updated_todos is the new item.
  tool::AgentResult added = call(tool_, R"({"action":"ADD_Task","content":"  Test  ","status":"completed"})");
  ASSERT_TRUE(added.ok()) << failure_of(added);
  EXPECT_EQ(
      json::write(added.value().json.at(1).at("updated_todos")),
      R"([{"content":"  Test  ","created_at":"T7","id":"00000005","priority":"Medium","status":"Completed","updated_at":"T7"}])");
  EXPECT_EQ(added.value().json.at(1).at("message"), "Added new task:   Test  ");
  EXPECT_EQ(added.value().json.at(1).at("todos").as_array().size(), 3u);

  // update rewrites status, priority and notes; marking changes the status alone.
  tool::AgentResult updated =
      call(tool_, R"({"action":"update","task_id":"00000001","content":"Plan more"})");
  // The arguments give neither notes nor priority, so the notes "n" disappear and the priority
  // falls from High to the default Medium. The item's stamp is T10.
  EXPECT_EQ(
      json::write(updated.value().json.at(1).at("updated_todos")),
      R"([{"content":"Plan more","created_at":"T4","id":"00000001","priority":"Medium","status":"Pending","updated_at":"T10"}])");
  EXPECT_EQ(updated.value().json.at(1).at("message"), "Updated task: Plan more");
  // The priority sent along has no effect here: the item keeps High and its notes. The update
  // before used T11 for the list and T12 for the save, so this item gets T13.
  tool::AgentResult marked =
      call(tool_, R"({"action":"mark_progress","task_id":"00000003","priority":"low"})");
  EXPECT_EQ(
      json::write(marked.value().json.at(1).at("updated_todos")),
      R"([{"content":"Build","created_at":"T5","id":"00000003","notes":"n","priority":"High","status":"InProgress","updated_at":"T13"}])");
  EXPECT_EQ(marked.value().json.at(1).at("message"), "Marked task as in progress: Build");
  EXPECT_EQ(
      call(tool_, R"({"action":"mark_completed","task_id":"00000003"})").value().json.at(1).at("message"),
      "Marked task as completed: Build");

  // A second agent on the same suite reads the same list.
  auto other = create(make_list());
  // This tool's own list starts empty, so the three items and the Completed status can only have
  // come from the file.
  tool::AgentResult read = call(other, R"({"action":"read"})");
  ASSERT_TRUE(read.ok()) << failure_of(read);
  EXPECT_EQ(read.value().json.at(0), "Read");
  EXPECT_EQ(json::write(read.value().json.at(1).at("todos").at(1).at("status")), R"("Completed")");
  EXPECT_EQ(read.value().json.at(1).at("todos").as_array().size(), 3u);

  EXPECT_EQ(failure_of(call(tool_, R"({"action":"update","task_id":"nope"})")),
            "Error: Task with ID 'nope' not found.");
  // Creating from empty content succeeds and replaces the three items with an empty list.
  EXPECT_EQ(
      text_of(call(tool_, R"({"action":"create","content":""})")),
      R"(["Write",{"todos":[],"message":"Created 0 new todo items","updated_todos":[],"is_new_creation":true}])");
}

// Covers arguments that are missing, of the wrong type or not among the accepted words, some of
// them sent with an action that does not use them: "read" still fails on a bad priority.
TEST_F(TodoTest, ArgumentErrors) {
  // Null counts as a wrong value, not as an absent one, and "High" is refused because arguments
  // use lower case. A content of 5 or a task_id of false counts as missing. The status
  // "in-progress" passes, so that case fails on its content instead.
  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {"[]", "Error: 'action' parameter is required"},
      {R"({"action":1})", "Error: 'action' parameter is required"},
      {R"({"action":"read "})",
       "Error: Invalid action 'read '. Supported actions: read, create, add_task, update, mark_progress, "
       "mark_completed."},
      {R"({"action":"read","priority":"High"})",
       R"(Error: Invalid priority 'String("High")'. Must be 'high', 'medium', or 'low'.)"},
      {R"({"action":"read","priority":3})",
       "Error: Invalid priority 'Number(3)'. Must be 'high', 'medium', or 'low'."},
      {R"({"action":"read","priority":null})",
       "Error: Invalid priority 'Null'. Must be 'high', 'medium', or 'low'."},
      {R"({"action":"read","status":"done"})",
       R"(Error: Invalid status 'String("done")'. Must be 'pending', 'in_progress', or 'completed'.)"},
      {R"({"action":"read","status":[1]})",
       "Error: Invalid status 'Array([1])'. Must be 'pending', 'in_progress', or 'completed'."},
      {R"({"action":"create"})", "Error: Content is required for creating todos."},
      {R"({"action":"create","content":5})", "Error: Content is required for creating todos."},
      {R"({"action":"add_task","status":"in-progress"})", "Error: Content is required for adding a task."},
      {R"({"action":"mark_completed","task_id":false})", "Error: Task ID is required for update operations."},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(call(tool_, c.args)), c.message) << c.args;
  // None of the refused calls may have created the file.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(TodoTest, TheFileDecidesAndADamagedFileBlocksEveryAction) {
  fs::create_directories(fs::path(file()).parent_path());
  // The priority is in its array form here and comes back as a plain string. The id "x" and the
  // stamps "a" and "b" show that the reader accepts any string for them.
  testsupport::write_file(file(),
                          R"({"todos":[{"content":"c","created_at":"a","id":"x","priority":["Low"],)"
                          R"("status":"InProgress","updated_at":"b"}],"created_at":"a","updated_at":"b"})");
  EXPECT_EQ(
      text_of(call(tool_, R"({"action":"read"})")),
      R"(["Read",{"todos":[{"content":"c","created_at":"a","id":"x","priority":"Low","status":"InProgress","updated_at":"b"}]}])");
  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {R"({"todos":[{"content":"c","created_at":"a","id":"x","priority":"Low","status":"in_progress","updated_at":"b"}],"created_at":"a","updated_at":"b"})",
       "Error loading existing todo list: JsonDecodeError((/todos/0/status, Unknown enum constructor "
       "in_progress "
       "when deserializing Status))"},
      {R"({"todos":[{"content":"c","created_at":"a","id":"x","notes":null,"priority":"Low","status":"Pending","updated_at":"b"}],"created_at":"a","updated_at":"b"})",
       "Error loading existing todo list: JsonDecodeError((/todos/0/notes, String::from_json: expected "
       "string))"},
      {R"({"todos":[],"created_at":"a"})",
       "Error loading existing todo list: JsonDecodeError((, Missing field updated_at))"},
      {R"({"todos":[{"content":"c","created_at":"a","id":"x","priority":[],"status":"Pending","updated_at":"b"}],"created_at":"a","updated_at":"b"})",
       "Error loading existing todo list: JsonDecodeError((/todos/0/priority, Missing tag in array[0] when "
       "derserializing Priority))"},
      {"[]", "Error loading existing todo list: JsonDecodeError((, Expected object to deserialize Items))"},
  };
  for (const auto& c : cases) {
    testsupport::write_file(file(), c.file);
    // Even "create", which would replace the whole list, loads the file first and stops at the
    // error.
    EXPECT_EQ(failure_of(call(tool_, R"({"action":"create","content":"x"})")), c.message);
    // The damaged file must stay exactly as it was, so its contents can still be repaired by hand.
    EXPECT_EQ(testsupport::read_file(file()), c.file);
  }
  testsupport::write_file(file(), "{not json");
  // Only the prefix is compared, as the rest of the text comes from the JSON parser.
  EXPECT_THAT(failure_of(call(tool_, R"({"action":"read"})")),
              StartsWith("Error loading existing todo list: "));
}

TEST_F(TodoTest, SaveFailuresNameTheAction) {
  // The list's directory is a link to nowhere: loading finds no file, saving cannot write one.
  const std::string dir = ws_.path() + "/.ostrane/products/tarnwick/todos";
  // Only the parent is created, which leaves the last name free for the link.
  fs::create_directories(fs::path(dir).parent_path());
  fs::create_symlink(ws_.path() + "/missing/dir", dir);
  EXPECT_THAT(failure_of(call(tool_, R"({"action":"create","content":"a"})")),
              StartsWith("Failed to save todo list: "));
  // The same failure under another action has to give that action's own prefix.
  EXPECT_THAT(failure_of(call(tool_, R"({"action":"add_task","content":"a"})")),
              StartsWith("Failed to save new task: "));
}

TEST_F(TodoTest, ConcurrentActionsOnOneFileKeepEveryChange) {
  // The two tools have separate lists in memory and share only the file. Their identifier counters
  // both start at 1, so identifiers repeat between them and the test counts entries instead.
  auto second = create(make_list());
  auto first_agent = tool_.to_agent_tool();
  auto second_agent = second.to_agent_tool();
  platform::block_on([&]() -> platform::Task<void> {
    platform::TaskGroup group;
    for (int i = 0; i < 20; ++i) {
      for (auto* agent : {&first_agent, &second_agent}) {
        // Captures nothing: the pointer and the number are parameters, copied into each coroutine,
        // so they stay valid after the loop has moved on. The agents pointed to outlive block_on.
        group.spawn([](tool::AgentTool* a, int n) -> platform::Task<void> {
          tool::AgentResult r = co_await a->call(
              json::parse(R"({"action":"add_task","content":"t)" + std::to_string(n) + "\"}"));
          EXPECT_TRUE(r.ok()) << r.message();
        }(agent, i));
      }
    }
    // Waits for all the spawned calls before the group and this coroutine end.
    co_await group.wait();
  }());
  tool::AgentResult read = call(tool_, R"({"action":"read"})");
  // Two tools with 20 additions each make 40; a change overwritten by the other tool would lower
  // the count.
  EXPECT_EQ(read.value().json.at(1).at("todos").as_array().size(), 40u);
}

TEST(TodoDesc, SchemaAndPrompt) {
  // Passing no clock selects the default one. Nothing is loaded or saved in this test, so "/ws"
  // need not exist.
  auto tool = create(std::make_shared<Todo>(Todo::create(std::make_shared<TopCounter>(), nullptr, "/ws")));
  EXPECT_EQ(tool.desc->name, "todo");
  EXPECT_EQ(json::write(tool.desc->parameters.at("required")), R"(["action"])");
  std::vector<std::string> keys;
  for (const auto& kv : tool.desc->parameters.at("properties").as_object()) keys.emplace_back(kv.key());
  // The order of the properties is compared as well, not just their presence.
  EXPECT_EQ(keys, (Strings{"action", "content", "task_id", "priority", "status", "notes"}));
  EXPECT_THAT(prompt(), StartsWith("# Todo Tool"));
  // A working directory deeper in the suite leads to the file at the suite's root, so agents in
  // different folders of a suite share one list.
  EXPECT_EQ(Todo::create(std::make_shared<TopCounter>(), nullptr, "/ws/books/b1").config().todo_file_path(),
            "/ws/.ostrane/products/tarnwick/todos/current_session.json");
}

}  // namespace
}  // namespace tools::todo
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
