#pragma once
// The todo tool: the model's view of its persistent todo list (see todo_list.hpp). One tool, six actions:
// read, create (a new list from text), add_task, update, mark_progress, mark_completed. Every call reloads
// the list from its file, performs the action, saves the list when it changed and answers with the whole
// list; the load-change-save of one call runs while no other call on the same file does.
//
// Registering it: build the list with Todo::create(uuid source, clock or nullptr for the system clock, the
// agent's working directory), then `create(std::make_shared<Todo>(std::move(list)))`; `prompt()` is the
// guide the agent host adds to its system prompt.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/value.hpp"
#include "tool/tool.hpp"
#include "tools/todo/todo_list.hpp"

namespace tools::todo {

enum class TodoAction { Read, Create, AddTask, Update, MarkProgress, MarkCompleted };

struct TodoArgs {
  TodoAction action = TodoAction::Read;
  std::optional<std::string> content;
  std::optional<std::string> task_id;
  Priority priority = Priority::Medium;
  Status status = Status::Pending;
  std::optional<std::string> notes;
};

// A bad argument; the message is the failure text shown to the model.
class TodoArgsError : public platform::Error {
 public:
  explicit TodoArgsError(std::string message) : message_(std::move(message)) {}
  std::string text() const override { return message_; }

 private:
  std::string message_;
};

// Raises TodoArgsError.
TodoArgs parse_todo_args(const platform::json::value& args);

struct TodoReadResult {
  std::vector<Item> todos;
  platform::json::value to_json() const;  // {"todos"}
};

struct TodoWriteResult {
  std::vector<Item> todos;  // the whole list after the change
  std::string message;
  std::vector<Item> updated_todos;  // the items created or changed
  bool is_new_creation = false;
  platform::json::value to_json() const;  // {"todos", "message", "updated_todos", "is_new_creation"}
};

struct TodoResult {
  std::variant<TodoReadResult, TodoWriteResult> value;
  platform::json::value to_json() const;  // ["Read", {...}] or ["Write", {...}]
};

// The debug form of a JSON value in messages: String("x"), Number(1), True, False, Null, Array([...]),
// Object({...}).
std::string debug_form(const platform::json::value& v);

// Runs one call on the list. Never raises (but for a cancellation).
platform::Task<tool::ToolResult<TodoResult>> execute_todo(Todo& todo, platform::json::value args);

const platform::json::value& todo_schema();
const std::string& description();
// The Markdown guide to the tool for the system prompt.
const std::string& prompt();

// The typed tool "todo" over the shared list.
tool::Tool<TodoResult> create(std::shared_ptr<Todo> todo);

}  // namespace tools::todo
