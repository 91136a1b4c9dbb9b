// The backend process of an ACP run as a child of the gateway's process manager: started from the launch
// plan, registered with its live output while it runs, and turned into the run's outcome when it ends.

#include <exception>
#include <utility>

#include "acp/execute.hpp"
#include "acp/launch.hpp"
#include "gateway/server/core/gateway.hpp"
#include "oauth/codex/credentials.hpp"

namespace gateway::server {

void Gateway::register_active_acp_run(const std::string& run_id, internal::spawn::Process process,
                                      std::shared_ptr<internal::spawn::Buffer> stdout_buffer,
                                      std::shared_ptr<internal::spawn::Buffer> stderr_buffer) {
  active_acp_processes_.insert_or_assign(run_id, std::move(process));
  active_acp_outputs_.insert_or_assign(run_id,
                                       AcpLiveOutput{std::move(stdout_buffer), std::move(stderr_buffer)});
}

void Gateway::clear_active_acp_run(const std::string& run_id) {
  active_acp_processes_.erase(run_id);
  active_acp_outputs_.erase(run_id);
}

void Gateway::mark_acp_run_cancel_requested(const std::string& run_id) {
  acp_cancel_requests_[run_id] = true;
}

bool Gateway::consume_acp_run_cancel_requested(const std::string& run_id) {
  return acp_cancel_requests_.erase(run_id) > 0;
}

platform::Task<std::variant<AcpProcessOutcome, std::string>> Gateway::execute_managed_acp_process(
    std::string run_id, acp::AcpLaunchPlan plan, acp::AcpRunRequest request) {
  // The credentials are looked at on every call, whatever the backend; only the plain "codex" program needs
  // them here, a path or another program brings its own.
  const bool credentials =
      co_await oauth::codex::credentials_exist_for_workspace_root(oauth::codex::get_home());
  if (plan.backend == "codex" && plan.command == "codex" && !credentials)
    co_return std::string(acp::kCodexCredentialsMissing);

  auto prepared = acp::prepare_launch_command(plan, request);
  if (auto* error = std::get_if<acp::LaunchError>(&prepared)) co_return error->text;
  auto command = std::get<acp::LaunchCommand>(std::move(prepared));

  // Capped per stream, so the live view, the result and the stored session hold at most the cap each.
  auto stdout_buffer = internal::spawn::Buffer::create(acp_output_cap_bytes_);
  auto stderr_buffer = internal::spawn::Buffer::create(acp_output_cap_bytes_);
  internal::spawn::SpawnOptions options;
  options.stdout = stdout_buffer;
  options.stderr = stderr_buffer;
  options.cwd = plan.cwd;
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : command.env) env.insert_or_assign(name, value);
  options.env = std::move(env);

  std::optional<internal::spawn::Process> process;
  std::string start_failure;
  try {
    process = co_await process_manager_->spawn(command.command, command.args, std::move(options));
  } catch (const std::exception& e) {
    if (platform::is_cancellation(std::current_exception())) throw;
    start_failure = e.what();
  }
  if (!process) co_return "Failed to start ACP backend: " + start_failure;

  register_active_acp_run(run_id, *process, stdout_buffer, stderr_buffer);
  std::int32_t exit_status = 0;
  std::exception_ptr wait_failure;
  try {
    exit_status = co_await process->wait();
  } catch (...) {
    wait_failure = std::current_exception();
  }
  clear_active_acp_run(run_id);
  if (wait_failure) {
    // No outcome is built; the flag of a cancel that came in goes with the run.
    consume_acp_run_cancel_requested(run_id);
    std::rethrow_exception(wait_failure);
  }
  std::string stdout_text = stdout_buffer->to_string();
  std::string stderr_text = stderr_buffer->to_string();
  const bool cancelled = consume_acp_run_cancel_requested(run_id);
  co_return acp_process_outcome(plan, command.command, command.args, cancelled, exit_status, stdout_text,
                                stderr_text);
}

}  // namespace gateway::server
