#pragma once
// Running a task provider's sub-commands: the program itself (no shell) with its leading arguments, the
// argument prefix (metadata "task_args_prefix", default "wiki" "book"), the sub-command word, the provider's
// workspace root and the sub-command's own arguments; nothing on standard input; one JSON object expected
// on standard output. Each call runs a fresh process under a time-out, after which the child's process
// group is stopped; a cancel of the calling task stops it the same way.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/or_text.hpp"
#include "job/provider_task/command.hpp"
#include "job/provider_task/records.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace job {

inline constexpr std::int32_t kDefaultProviderTaskTimeoutMs = 600000;
// The most a sub-command may write to its standard output, and to its standard error: its answer is one JSON
// object, so a program that writes more (one that prints a device or a huge file) is ended there and the
// call fails naming this bound.
inline constexpr std::size_t kProviderTaskOutputBytes = std::size_t{16} << 20;

// The argument prefix of a command's provider.
std::vector<std::string> args_prefix(const ProviderTaskCommand& command);
// The whole argument list of one sub-command.
std::vector<std::string> provider_task_argv(const ProviderTaskCommand& command, std::string_view subcommand,
                                            const std::vector<std::string>& extra);

// The standard output as captured, or "Failed to launch provider task <label>: <error>", "Provider task
// <label> failed: <trimmed stderr, else trimmed stdout, else exit status N>", "Provider task <label> failed:
// timed out after <n>ms", "Provider task <label> failed: it wrote more than <kProviderTaskOutputBytes> bytes
// to its standard output (or error) and was ended".
platform::Task<OrText<std::string>> run_provider_task_stdout(
    ProviderTaskCommand command, std::string subcommand, std::vector<std::string> extra, std::string label,
    std::int32_t timeout_ms = kDefaultProviderTaskTimeoutMs);

// A sub-command's output decoded; failures are the payload messages or "Provider task <label> returned
// unexpected payload: JsonDecodeError((<path>, <message>))".
OrText<ProviderTaskBatch> parse_provider_task_task_batch_json(std::string_view text, std::string_view label);
OrText<ProviderTaskWorkerContext> parse_provider_task_worker_context_json(std::string_view text,
                                                                          std::string_view label);

struct LoadedProviderTaskBatch {
  ProviderTaskCommand command;
  ProviderTaskBatch batch;
};

// Resolves the step's command (command_for_step) and runs `tasks <goal>`.
platform::Task<OrText<LoadedProviderTaskBatch>> load_provider_task_task_batch(
    std::string workspace_root, std::optional<std::string> home, std::optional<std::string> target,
    std::string goal, boost::json::value metadata, std::int32_t timeout_ms = kDefaultProviderTaskTimeoutMs);

// Runs `context <goal> --task <id>`.
platform::Task<OrText<ProviderTaskWorkerContext>> load_provider_task_context(
    ProviderTaskCommand command, std::string goal, std::string task_id,
    std::int32_t timeout_ms = kDefaultProviderTaskTimeoutMs);

// What a provider-task step works on, as loaded from its provider before any model turn or persist.
struct ProviderTaskWork {
  ProviderTaskCommand command;
  ProviderTaskBatch batch;
  ProviderTaskSpec task;
  ProviderTaskWorkerContext worker;  // its workspace_root is the effective one
  std::string goal;
};

// The goal is the metadata's "extension_goal", else the step prompt. Loads the batch for it, takes the task
// under "extension_task_spec" (else the one "extension_task_id" selects from the batch) with the metadata's
// overrides applied, and loads that task's worker context, whose workspace root becomes the command's, else
// the context's, else `cwd`. The failure text of the first step that fails.
platform::Task<OrText<ProviderTaskWork>> load_provider_task_work(std::string cwd,
                                                                 std::optional<std::string> home,
                                                                 std::optional<std::string> target,
                                                                 std::string step_prompt,
                                                                 boost::json::value metadata);

}  // namespace job
