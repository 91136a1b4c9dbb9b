#include "tools/todo/todo.hpp"

#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"
#include "platform/error.hpp"
#include "tools/arguments/arguments.hpp"

// The results' JSON forms: members in write order.
namespace internal::jsonx {

JSONX_RECORD_FORM(tools::todo::TodoReadResult, field("todos", &tools::todo::TodoReadResult::todos));

JSONX_RECORD_FORM(tools::todo::TodoWriteResult, field("todos", &R::todos), field("message", &R::message),
                  field("updated_todos", &R::updated_todos), field("is_new_creation", &R::is_new_creation));

}  // namespace internal::jsonx

namespace tools::todo {

namespace json = platform::json;
using Result = tool::ToolResult<TodoResult>;

// ---- arguments ----

std::string debug_form(const json::value& v) {
  // Names the kind of a rejected value next to its JSON, for the error messages below: the string
  // "urgent" gives String("urgent"), true gives True and 5 gives Number(5).
  switch (v.kind()) {
    case boost::json::kind::string:
      return "String(" + json::write(v) + ")";
    case boost::json::kind::bool_:
      return v.get_bool() ? "True" : "False";
    case boost::json::kind::null:
      return "Null";
    case boost::json::kind::array:
      return "Array(" + json::write(v) + ")";
    case boost::json::kind::object:
      return "Object(" + json::write(v) + ")";
    // Covers the three number kinds of Boost.JSON: signed, unsigned and double.
    default:
      return "Number(" + json::write(v) + ")";
  }
}

TodoArgs parse_todo_args(const json::value& args) {
  const json::object* o = args.if_object();
  const json::value* action = o ? o->if_contains("action") : nullptr;
  // Past this check `o` is known to be an object, since `action` could only be found in one; the
  // lines below use it without testing again.
  if (!action || !action->is_string()) throw TodoArgsError("Error: 'action' parameter is required");
  const std::string written(action->get_string());
  std::string lower = written;
  // Only the action ignores case, and only for ASCII letters: "Create" is accepted, while a
  // priority of "High" is refused. The spelling as given is kept for the error message.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  TodoArgs a;
  static const std::pair<const char*, TodoAction> actions[] = {{"read", TodoAction::Read},
                                                               {"create", TodoAction::Create},
                                                               {"add_task", TodoAction::AddTask},
                                                               {"update", TodoAction::Update},
                                                               {"mark_progress", TodoAction::MarkProgress},
                                                               {"mark_completed", TodoAction::MarkCompleted}};
  bool known = false;
  for (const auto& [name, act] : actions)
    if (lower == name) {
      a.action = act;
      known = true;
    }
  if (!known)
    throw TodoArgsError(
        "Error: Invalid action '" + written +
        "'. Supported actions: read, create, add_task, update, mark_progress, mark_completed.");
  // A text argument of the wrong type counts as absent, unlike priority and status, where it is an
  // error.
  auto text = [&](const char* key) -> std::optional<std::string> {
    const json::value* v = o->if_contains(key);
    if (v && v->is_string()) return std::string(v->get_string());
    return std::nullopt;
  };
  a.content = text("content");
  a.task_id = text("task_id");
  if (const json::value* p = o->if_contains("priority")) {
    const std::string_view s = p->is_string() ? std::string_view(p->get_string()) : std::string_view();
    if (p->is_string() && s == "high") {
      a.priority = Priority::High;
    } else if (p->is_string() && s == "medium") {
      a.priority = Priority::Medium;
    } else if (p->is_string() && s == "low") {
      a.priority = Priority::Low;
    } else {
      throw TodoArgsError("Error: Invalid priority '" + debug_form(*p) +
                          "'. Must be 'high', 'medium', or 'low'.");
    }
  }
  // Same rules as for the priority, except that "in-progress" is accepted as a second spelling of
  // "in_progress".
  if (const json::value* st = o->if_contains("status")) {
    const std::string_view s = st->is_string() ? std::string_view(st->get_string()) : std::string_view();
    if (st->is_string() && s == "pending") {
      a.status = Status::Pending;
    } else if (st->is_string() && (s == "in_progress" || s == "in-progress")) {
      a.status = Status::InProgress;
    } else if (st->is_string() && s == "completed") {
      a.status = Status::Completed;
    } else {
      throw TodoArgsError("Error: Invalid status '" + debug_form(*st) +
                          "'. Must be 'pending', 'in_progress', or 'completed'.");
    }
  }
  a.notes = text("notes");
  return a;
}

// ---- results ----

namespace {

// A loading or saving error carried with a tool failure: its text and JSON form as the error gave them.
class CarriedError : public platform::Error {
 public:
  CarriedError(std::string text, json::value json) : text_(std::move(text)), json_(std::move(json)) {}
  std::string text() const override { return text_; }
  boost::json::value to_json() const override { return json_; }

 private:
  std::string text_;
  json::value json_;
};

// Copies the text and JSON out of the exception, because the result outlives the handler that
// caught it. DecodeError is tested before the general Error so that its decode_text() is the text
// used; for it and for foreign exceptions, the JSON form is just that text as a string.
std::shared_ptr<const platform::Error> carry(const std::exception& e) {
  if (const auto* decode = dynamic_cast<const json::DecodeError*>(&e))
    return std::make_shared<CarriedError>(decode->decode_text(), json::value(decode->decode_text()));
  if (const auto* err = dynamic_cast<const platform::Error*>(&e))
    return std::make_shared<CarriedError>(err->text(), err->to_json());
  return std::make_shared<CarriedError>(platform::error_text(e), json::value(platform::error_text(e)));
}

// Awaits one storage step of the list (its load or save): the failure it raised, carried into the tool's
// result, or null. A cancellation is no failure and passes through.
platform::Task<std::shared_ptr<const platform::Error>> storage_failure(platform::Task<void> step) {
  try {
    co_await std::move(step);
  } catch (const std::exception& e) {
    // Has to come before `carry`, or a cancelled call would be reported as a storage error.
    tool::rethrow_if_cancelled();
    co_return carry(e);
  }
  co_return nullptr;
}

}  // namespace

JSONX_RECORD_WRITERS(TodoReadResult, TodoWriteResult)

json::value TodoResult::to_json() const {
  // The tag in front tells which shape follows, as in ["Read",{...}] or ["Write",{...}].
  if (const auto* r = std::get_if<TodoReadResult>(&value)) return json::array{"Read", r->to_json()};
  return json::array{"Write", std::get<TodoWriteResult>(value).to_json()};
}

// ---- one call ----

namespace {

// The action on the freshly loaded list; sets `write` and `save_prefix` when the list changed.
std::optional<Result> perform(Todo& todo, const TodoArgs& a, std::optional<TodoWriteResult>& write,
                              std::string& save_prefix) {
  // A returned Result ends the call with nothing to save: the answer to a read, or an error. A
  // null return means the list was changed, `write` and `save_prefix` are set, and the caller
  // still has to save.
  switch (a.action) {
    case TodoAction::Read:
      return Result(TodoResult{TodoReadResult{todo.todos()}});
    case TodoAction::Create: {
      // Checked before `parse`, so a call without content leaves the loaded list as it was.
      if (!a.content) return Result::error("Error: Content is required for creating todos.");
      todo.parse(*a.content, a.priority, a.notes);
      // After a create, every item counts as updated, so the list is given twice; the other
      // actions name just the one item they touched.
      write =
          TodoWriteResult{todo.todos(), "Created " + std::to_string(todo.todos().size()) + " new todo items",
                          todo.todos(), true};
      save_prefix = "Failed to save todo list: ";
      return std::nullopt;
    }
    case TodoAction::AddTask: {
      if (!a.content) return Result::error("Error: Content is required for adding a task.");
      Item item = todo.add_task(*a.content, a.status, a.priority, a.notes);
      write = TodoWriteResult{todo.todos(), "Added new task: " + item.content, {item}, false};
      save_prefix = "Failed to save new task: ";
      return std::nullopt;
    }
    // The three remaining actions work on an existing task and share the lookup below.
    default:
      break;
  }
  if (!a.task_id) return Result::error("Error: Task ID is required for update operations.");
  std::optional<std::size_t> index = todo.find(*a.task_id);
  if (!index) return Result::error("Error: Task with ID '" + *a.task_id + "' not found.");
  // `old` refers to the item in the list. The new version is built apart in `changed`, and the
  // list itself is altered only by update_task.
  const Item& old = todo.get(*index);
  std::string message;
  Item changed;
  if (a.action == TodoAction::Update) {
    changed = old.update(a.content, a.notes, a.status, a.priority, todo.now());
    message = "Updated task: " + changed.content;
  } else if (a.action == TodoAction::MarkProgress) {
    changed = old.update(std::nullopt, std::nullopt, Status::InProgress, std::nullopt, todo.now());
    message = "Marked task as in progress: " + changed.content;
  } else {
    changed = old.update(std::nullopt, std::nullopt, Status::Completed, std::nullopt, todo.now());
    message = "Marked task as completed: " + changed.content;
  }
  todo.update_task(*index, changed);
  write = TodoWriteResult{todo.todos(), std::move(message), {changed}, false};
  save_prefix = "Failed to save task update: ";
  return std::nullopt;
}

}  // namespace

platform::Task<Result> execute_todo(Todo& todo, json::value args) {
  TodoArgs a;
  try {
    // Parsing comes before the exclusive section, so a malformed call neither waits for other
    // calls nor touches the storage.
    a = parse_todo_args(args);
  } catch (const TodoArgsError& e) {
    co_return Result::error(e.text());
  }
  std::optional<Result> outcome;
  // Load, change and save belong in one section: if it were split, a second call could save in
  // between and have its change overwritten. The lambda captures locals by reference, which holds
  // because it is awaited to its end here.
  co_await todo.exclusive([&]() -> platform::Task<void> {
    if (auto error = co_await storage_failure(todo.load())) {
      outcome = Result::error("Error loading existing todo list: " + error->text(), error);
      co_return;
    }
    std::optional<TodoWriteResult> write;
    std::string save_prefix;
    outcome = perform(todo, a, write, save_prefix);
    // Reads and refused actions stop here, so they do not write the list.
    if (outcome) co_return;
    if (auto error = co_await storage_failure(todo.save())) {
      outcome = Result::error(save_prefix + error->text(), error);
      co_return;
    }
    // The answer shows the list as saved (its items do not change with the save's stamp).
    outcome = Result(TodoResult{std::move(*write)});
  });
  // Each way out of the lambda has set `outcome`, so it holds a value here.
  co_return std::move(*outcome);
}

// ---- description ----

const std::string& description() {
  static const std::string d =
      "Request to manage the todo list for the session. This tool helps you track progress, organize complex "
      "tasks, and understand the current status of ongoing work. Use this tool proactively to stay aware of "
      "task progress and demonstrate thoroughness.";
  return d;
}

const json::value& todo_schema() {
  // Built once, on the first call, by a lambda that is run on the spot.
  static const json::value s = [] {
    auto prop = [](const char* text) { return arguments::property("string", text); };
    json::object props;
    props["action"] = prop(
        "The action to perform: 'read' (read current todo list), 'create' (create new todo list), 'add_task' "
        "(add single task), 'update' (update existing task), 'mark_progress' (mark task as in progress), "
        "'mark_completed' (mark task as completed)");
    props["content"] = prop(
        "The task content or description (required for create, add_task actions). Can contain "
        "<task>...</task> "
        "tags for structured input.");
    props["task_id"] =
        prop("The ID of the task to update (required for update, mark_progress, mark_completed actions)");
    props["priority"] = prop("Task priority level: 'high', 'medium', 'low' (default: 'medium')");
    props["status"] = prop("Task status: 'pending', 'in_progress', 'completed' (default: 'pending')");
    props["notes"] = prop("Additional notes or details about the task");
    // Only `action` is required, because what else is needed depends on it; `perform` checks
    // content and task ID for each action.
    return json::value(arguments::object_schema(std::move(props), json::array{"action"}));
  }();
  return s;
}

tool::Tool<TodoResult> create(std::shared_ptr<Todo> todo) {
  return tool::Tool<TodoResult>::create(
      description(), "todo", todo_schema(),
      [todo = std::move(todo)](json::value args) { return execute_todo(*todo, std::move(args)); });
}

}  // namespace tools::todo
