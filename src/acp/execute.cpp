/*
 * Runs a launch plan's command and returns either a JSON result or an error text. Git head and
 * status are read before the process starts and again after it ends, and a patch receipt is built
 * from the two readings. The sequence is fixed: preconditions, command, first reading, process,
 * repair commit step, second reading, receipt.
 */
#include "acp/execute.hpp"

#include <map>

#include "acp/git_evidence.hpp"
#include "oauth/codex/credentials.hpp"

namespace acp {

namespace json = boost::json;
using platform::Task;

// Output is preferred over errors whatever the exit status: stdout "a" with stderr "b" gives "a".
// The status is mentioned only when both are blank.
std::string process_output_summary(std::string_view stdout_text, std::string_view stderr_text,
                                   std::int32_t exit_status) {
  std::string out = trim_text(stdout_text);
  if (!out.empty()) return out;
  std::string err = trim_text(stderr_text);
  if (!err.empty()) return err;
  return "Codex backend exited with status " + std::to_string(exit_status);
}

std::string codex_output_summary(const trelmont::spawn::CompletedProcess& process) {
  return process_output_summary(trim_text(process.stdout), trim_text(process.stderr), process.status);
}

Task<std::variant<json::object, LaunchError>> execute_launch_plan(AcpLaunchPlan plan, AcpRunRequest request,
                                                                  ExecuteOptions options) {
  std::string home;
  try {
    home = oauth::codex::get_home();
  } catch (const platform::Failure& e) {
    co_return LaunchError{e.message()};
  }
  bool credentials = co_await oauth::codex::credentials_exist_for_workspace_root(home);
  // Credentials are required only when backend and command are both "codex"; a target with its own
  // command path goes ahead without them.
  if (plan.backend == "codex" && plan.command == "codex" && !credentials)
    co_return LaunchError{std::string(kCodexCredentialsMissing)};

  auto prepared = prepare_launch_command(plan, request);
  if (auto* error = std::get_if<LaunchError>(&prepared)) co_return *error;
  LaunchCommand command = std::get<LaunchCommand>(std::move(prepared));

  // Both readings must precede the spawn, or the agent's own changes would count as part of the
  // base.
  std::string base_head = co_await acp_git_head(plan.cwd);
  std::string base_status = co_await acp_git_status(plan.cwd);

  trelmont::spawn::Options spawn_options;
  // The agent gets no input: an empty stdin, never the caller's (a terminal read would stop it for good).
  spawn_options.stdin = std::string();
  spawn_options.cwd = plan.cwd;
  spawn_options.timeout = options.timeout_ms;
  for (const auto& [name, value] : command.env) spawn_options.env[name] = value;
  trelmont::spawn::CompletedProcess process;
  try {  // caught by hand: the failures are told apart by their types
    process = co_await trelmont::spawn::spawn(command.command, command.args, spawn_options);
  } catch (const trelmont::spawn::TimedOut& e) {
    co_return LaunchError{"ACP backend timed out after " + std::to_string(e.timeout()) + " ms"};
  } catch (const platform::Error& e) {
    // A cancel must reach the caller as a cancel, so it is rethrown instead of being reported as a
    // failed start.
    if (platform::is_cancellation(std::current_exception())) throw;
    co_return LaunchError{"Failed to start ACP backend: " + e.text()};
  }

  json::value metadata = request.metadata.value_or(json::object{});
  // This step comes before the final readings, so a commit made here shows up in the final head
  // and the receipt.
  co_await acp_commit_repair_owned_files_after_validation(plan, process, metadata, base_status);
  std::string final_head = co_await acp_git_head(plan.cwd);
  std::string final_status = co_await acp_git_status(plan.cwd);
  json::object receipt =
      co_await acp_patch_receipt(plan, request, process, base_head, base_status, final_head, final_status);

  // A non-zero exit is handled only after the git steps, and the caller then gets the output
  // summary without the receipt.
  if (process.status != 0) co_return LaunchError{codex_output_summary(process)};
  json::object result;
  result["backend"] = plan.backend;
  result["target_id"] = plan.target_id;
  result["session_id"] = plan.session_id;
  result["session_key"] = plan.session_key;
  result["cwd"] = plan.cwd;
  result["workspace"] = optional_json(plan.workspace);
  result["command"] = command.command;
  json::array args;
  for (const auto& a : command.args) args.emplace_back(a);
  result["args"] = std::move(args);
  // Constant, because non-zero exits have already returned; "exit_status" is therefore 0 here.
  result["status"] = "completed";
  result["exit_status"] = process.status;
  result["stdout"] = process.stdout;
  result["stderr"] = process.stderr;
  result["elapsed_ms"] = process.elapsed;
  // Never empty: a silent success reads "Codex backend exited with status 0".
  result["content"] = codex_output_summary(process);
  result["patch_receipt"] = std::move(receipt);
  co_return result;
}

}  // namespace acp
