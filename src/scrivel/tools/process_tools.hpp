#pragma once
// The tools that run a child process inside the book: shell (through `sh -lc`, after a textual boundary
// check) and the DidaRor toolchain tools roza_ide, roza_cmd and roza_check. Children run in their own
// process group (killed on time-out) with the daemon's environment minus credential variables, and a
// time-out of at most 600,000 ms.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

// What a tool's child process answered.
struct ToolProcess {
  std::int32_t status = 0;
  std::string output;  // standard output, then standard error
  std::int64_t elapsed_ms = 0;
};

// The longest time-out a tool call may ask for.
inline constexpr std::int32_t kScrivelToolTimeoutCapMs = 600000;

// True for environment names a tool's child must not see (the scrub's rule, trelmont/os/scrub.hpp).
bool tool_env_is_credential(std::string_view name);
// The argument list that runs `program` with `args` without the credential variables of `environment`.
std::vector<std::string> tool_child_argv(const std::vector<std::string>& environment,
                                         std::string_view program, const std::vector<std::string>& args);
// Runs the program in `cwd` with the time-out (capped); raises what the process runner raises.
platform::Task<ToolProcess> run_tool_process(std::string program, std::vector<std::string> args,
                                             std::string cwd, std::int32_t timeout_ms);
// A run of run_tool_process whose raised error is caught: `failed` holds its text and `done` is then empty.
struct CaughtToolProcess {
  ToolProcess done;
  std::optional<std::string> failed;
};
platform::Task<CaughtToolProcess> run_tool_process_caught(std::string program, std::vector<std::string> args,
                                                          std::string cwd, std::int32_t timeout_ms);

// The refusal of a command line that names a path outside the book, or none.
std::optional<std::string> shell_boundary_error(std::string_view book_root, std::string_view command);
platform::Task<platform::json::object> tool_shell(std::string book_root, platform::json::object arguments);

bool roza_target_supported(std::string_view target);
bool roza_ide_action_supported(std::string_view action);
std::string roza_ide_cli_action(std::string_view action);
std::string roza_ide_argument_error(const platform::json::object& arguments, std::string_view action);
std::vector<std::string> roza_ide_args(const platform::json::object& arguments, std::string_view action);
// The working directory: `cwd`, else the nearest directory at or above `path` (inside the book) holding
// roza.mod, roza.mod.json or roza.work, else the book root.
platform::Task<platform::json::object> roza_ide_cwd(std::string book_root, platform::json::object arguments);
platform::Task<platform::json::object> tool_roza_ide(std::string book_root, platform::json::object arguments);

bool roza_cmd_supported(std::string_view command);
bool roza_cmd_is_test_update(const platform::json::object& arguments);
std::vector<std::string> roza_cmd_args(const platform::json::object& arguments, std::string_view command);
bool roza_cmd_exit_expected(const platform::json::object& arguments, std::int32_t status);
platform::Task<platform::json::object> tool_roza_cmd(std::string book_root, platform::json::object arguments);

std::vector<std::string> roza_check_args(std::string_view target);
std::string roza_check_command(std::string_view target);
std::string roza_check_key(std::string_view absolute_cwd);
std::string roza_check_id(std::string_view key);
// The fields of one completed check.
struct RozaCheckRun {
  std::string label;
  std::string target;
  std::string key;
  std::string watcher;
  std::int64_t seq = 0;
  std::int64_t restart_count = 0;
  std::int32_t exit_status = 0;
  std::int64_t elapsed_ms = 0;
  std::string output;
  std::int64_t max_output_chars = 12000;
  bool truncated = false;
};
platform::json::object roza_check_state(std::string_view book_root, const RozaCheckRun& run);
// <suite of the book>/.ostrane/products/tarnwick/scrivel/watchers/roza-check.json
std::string roza_check_state_path(std::string_view book_root);
// The state file's content; an empty object when it is missing, unreadable or not JSON.
platform::Task<platform::json::value> roza_check_read_state(std::string book_root);
// Replaces the state file whole (pretty JSON, 0644), creating its directory.
platform::Task<void> roza_check_write_state(std::string book_root, platform::json::object state);
std::string roza_check_message(std::string_view lead, const platform::json::value& state);
platform::Task<platform::json::object> tool_roza_check(std::string book_root,
                                                       platform::json::object arguments);

}  // namespace scrivel
