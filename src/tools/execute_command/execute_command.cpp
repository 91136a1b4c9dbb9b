#include "tools/execute_command/execute_command.hpp"

#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"
#include "platform/error.hpp"
#include "tools/arguments/arguments.hpp"
#include "trelmont/pathx/pathx.hpp"
#include "trelmont/spawn/spawn.hpp"

// The two outcomes' JSON forms: members in write order; the result tags them by case name.
namespace internal::jsonx {

JSONX_RECORD_FORM(tools::execute_command::Completed, field("command", &R::command),
                  field("status", &R::status), field("stdout", &R::stdout), field("stderr", &R::stderr),
                  field("max_output_lines", &R::max_output_lines));

JSONX_RECORD_FORM(tools::execute_command::TimedOut, field("command", &R::command),
                  field("timeout", &R::timeout), field("stdout", &R::stdout), field("stderr", &R::stderr),
                  field("max_output_lines", &R::max_output_lines));

}  // namespace internal::jsonx

namespace tools::execute_command {

namespace json = platform::json;
namespace spawn = trelmont::spawn;
using ToolResult = tool::ToolResult<CommandResult>;

json::value CommandResult::to_json() const {
  if (const auto* c = std::get_if<Completed>(&value))
    return json::array{"Completed", internal::jsonx::write_record(*c)};
  return json::array{"TimedOut", internal::jsonx::write_record(std::get<TimedOut>(value))};
}

const std::string& description() {
  static const std::string d = "Execute an shell command with arguments and capture its output.";
  return d;
}

const json::value& schema() {
  static const json::value s = [] {
    json::object timeout = arguments::property(
        "number",
        "The timeout in milliseconds for the shell command to execute. Defaults to 600000 (10 minutes).");
    timeout["default"] = kDefaultTimeoutMs;
    json::object max_output_lines =
        arguments::property("number",
                            "The maximum number of output lines to return directly. If the output exceeds "
                            "this number, it will be "
                            "truncated and saved to a file.");
    max_output_lines["default"] = kDefaultMaxOutputLines;
    return arguments::object_schema(
        json::object{
            {"command", arguments::property("string", "The shell command to execute")},
            {"timeout", std::move(timeout)},
            {"max_output_lines", std::move(max_output_lines)},
        },
        json::array{"command"});
  }();
  return s;
}

namespace {

// The validated arguments of one call.
struct Request {
  std::string command;
  std::int32_t timeout = kDefaultTimeoutMs;
  std::int32_t max_output_lines = kDefaultMaxOutputLines;
  std::string directory;
};

// The request, or the failure text of the first argument that does not pass.
std::variant<Request, std::string> validate(const json::value& args, const std::string& base) {
  const json::object* o = args.if_object();
  const json::value* command = o ? o->if_contains("command") : nullptr;
  if (!command || !command->is_string()) return std::string("Error: 'command' parameters is required");
  Request r{std::string(command->get_string()), kDefaultTimeoutMs, kDefaultMaxOutputLines, base};
  if (const json::value* t = o->if_contains("timeout")) {
    if (!t->is_number()) return std::string("'timeout' must be a number");
    if (json::as_double(*t) <= 0) return std::string("'timeout' must be a positive integer");
    r.timeout = json::to_int32(json::as_double(*t));
  }
  if (const json::value* m = o->if_contains("max_output_lines"); m && m->is_number()) {
    if (json::as_double(*m) <= 0) return std::string("'max_output_lines' must be a positive integer");
    r.max_output_lines = json::to_int32(json::as_double(*m));
  }
  if (const json::value* d = o->if_contains("working_directory"); d && d->is_string()) {
    std::string dir(d->get_string());
    r.directory = trelmont::pathx::is_absolute(dir) ? dir : trelmont::pathx::join(base, dir);
  }
  if (const json::value* b = o->if_contains("background")) {
    if (!b->is_bool()) return std::string("'background' must be a boolean");
    if (b->get_bool()) return std::string("Background execution is not supported in this environment.");
  }
  return r;
}

// A process-layer error that is not an OsError, kept by its text.
class ProcessFailure : public platform::Error {
 public:
  explicit ProcessFailure(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

platform::Task<ToolResult> run(std::string base, json::value args) {
  auto checked = validate(args, base);
  if (const auto* message = std::get_if<std::string>(&checked)) co_return ToolResult::error(*message);
  Request req = std::get<Request>(std::move(checked));

  spawn::Options options;
  options.stdin = std::string();  // an empty input that ends at once
  options.timeout = req.timeout;
  options.cwd = req.directory;
  options.output_cap = kOutputCap;
  std::shared_ptr<const platform::Error> error;
  try {
    spawn::CompletedProcess done = co_await spawn::spawn("sh", {"-c", req.command}, options);
    co_return CommandResult{Completed{std::move(req.command), done.status, std::move(done.stdout),
                                      std::move(done.stderr), req.max_output_lines}};
  } catch (const spawn::TimedOut& t) {
    co_return CommandResult{
        TimedOut{std::move(req.command), t.timeout(), t.stdout(), t.stderr(), req.max_output_lines}};
  } catch (const platform::OsError& e) {
    error = std::make_shared<const platform::OsError>(e);
  } catch (const std::exception& e) {
    tool::rethrow_if_cancelled();
    error = std::make_shared<const ProcessFailure>(platform::error_text(e));
  }
  co_return ToolResult::error("Failed to execute command '" + req.command + "': " + error->text(), error);
}

}  // namespace

tool::Tool<CommandResult> create(std::string base_directory) {
  return tool::Tool<CommandResult>::create(
      description(), "execute_command", schema(),
      [base = std::move(base_directory)](json::value args) { return run(base, std::move(args)); });
}

}  // namespace tools::execute_command
