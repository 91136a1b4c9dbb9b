#pragma once
// The execute_command tool: one shell command line ("sh -c"), run in the agent's working directory or a
// directory the call names, with a time limit; answers the exit status and both outputs. Running arbitrary
// commands is the tool's purpose, so neither the command nor the directory is confined.
//
// The child gets an empty standard input (never the terminal's) and runs in its own process group; on the
// time-out the whole group is stopped (SIGTERM, SIGKILL 5,000 ms later) and the output so far is answered.
// A command that has ended is answered at most trelmont::spawn::kOutputLingerMs later even while a process it
// started (a server started with `&`) still holds its output: its standard error then ends with a line that
// names that process, which runs on as the agent's work, and ends with the agent.
// Each output stream keeps at most kOutputCap bytes, after which a line says it was cut.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "platform/json/value.hpp"
#include "tool/tool.hpp"

namespace tools::execute_command {

inline constexpr std::int32_t kDefaultTimeoutMs = 600000;
inline constexpr std::int32_t kDefaultMaxOutputLines = 100;
inline constexpr std::size_t kOutputCap = std::size_t{16} * 1024 * 1024;

struct Completed {
  std::string command;
  std::int32_t status = 0;
  std::string stdout;
  std::string stderr;
  std::int32_t max_output_lines = kDefaultMaxOutputLines;
};

struct TimedOut {
  std::string command;
  std::int32_t timeout = 0;
  std::string stdout;
  std::string stderr;
  std::int32_t max_output_lines = kDefaultMaxOutputLines;
};

struct CommandResult {
  std::variant<Completed, TimedOut> value;
  // ["Completed", {"command", "status", "stdout", "stderr", "max_output_lines"}] or
  // ["TimedOut", {"command", "timeout", "stdout", "stderr", "max_output_lines"}]
  platform::json::value to_json() const;
};

const std::string& description();
// The parameter schema, built once at start-up.
const platform::json::value& schema();

// The typed tool "execute_command" over the base directory.
tool::Tool<CommandResult> create(std::string base_directory);

}  // namespace tools::execute_command
