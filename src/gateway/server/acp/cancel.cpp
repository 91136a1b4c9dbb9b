// Cancelling a local ACP run: the cancel request is recorded, the backend's process group gets SIGTERM (and
// SIGKILL if the backend is still there after the grace), and the run and its session are marked "cancelling"
// until the run's own task settles them.

#include <csignal>
#include <utility>

#include "acp/runtime.hpp"
#include "gateway/server/core/gateway.hpp"
#include "trelmont/errno/errno.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

namespace {

constexpr std::string_view kCancelRequested = "ACP run cancellation requested.";
constexpr std::int64_t kKillGraceMs = 5000;

// SIGKILL for the same process's group if the process is still registered once the grace has passed.
platform::Task<void> kill_after_grace(std::shared_ptr<Gateway> gateway, std::string run_id,
                                      internal::spawn::Process process) {
  co_await platform::sleep_ms(kKillGraceMs);
  const auto& active = gateway->acp_http().active_acp_processes();
  auto it = active.find(run_id);
  if (it == active.end() || it->second.task != process.task) co_return;
  process.kill_group(SIGKILL);
}

}  // namespace

std::optional<acp::AcpRun> AcpHttp::active_acp_run_for_session(const std::string& session_id) const {
  for (auto& run : gateway_.acp_runtime().list_runs_for_session(session_id, gateway_.now_ms())) {
    if (active_acp_processes_.contains(run.id) && (run.status == "running" || run.status == "cancelling"))
      return run;
  }
  return std::nullopt;
}

std::variant<bool, std::string> AcpHttp::cancel_active_acp_run(const std::string& run_id) {
  auto it = active_acp_processes_.find(run_id);
  if (it == active_acp_processes_.end()) return false;
  // Recorded before the signal, so that the run's task sees it however quickly the process ends.
  mark_acp_run_cancel_requested(run_id);
  const auto process = it->second;
  try {
    process.kill(SIGTERM);
  } catch (const trelmont::errno_::Errno& e) {
    return "Failed to cancel ACP run " + run_id + ": " + e.text();
  }
  // What the backend started goes too: the whole group it leads.
  process.kill_group(SIGTERM);
  if (auto* group = gateway_.root_group())
    group->spawn_background(kill_after_grace(gateway_.shared_from_this(), run_id, process));
  return true;
}

platform::Task<void> AcpHttp::handle_acp_runs_cancel_method(const RequestFrame& frame,
                                                            ResponseWriter& writer) {
  auto decoded = acp_frame_params(frame, "ACP run cancel", decode_acp_run_cancel_params);
  if (auto* refusal = std::get_if<ResponseFrame>(&decoded)) {
    co_await gateway_.send_response(writer, *refusal);
    co_return;
  }
  const auto run_id = std::get<AcpRunCancelParams>(decoded).run_id;
  auto run = gateway_.acp_runtime().get_run(run_id);
  if (!run) {
    co_await gateway_.send_response(writer, refuse(frame, "run_not_found", "ACP run not found: " + run_id));
    co_return;
  }
  if (run->status != "running" && run->status != "cancelling") {
    co_await gateway_.send_response(writer,
                                    refuse(frame, "run_not_active", "ACP run is not active: " + run_id));
    co_return;
  }
  auto cancelled = cancel_active_acp_run(run_id);
  if (auto* text = std::get_if<std::string>(&cancelled)) {
    co_await gateway_.send_response(writer, refuse(frame, "cancel_failed", *text));
    co_return;
  }
  if (!std::get<bool>(cancelled)) {
    co_await gateway_.send_response(
        writer, refuse(frame, "run_not_local", "ACP run is not active in this gateway process: " + run_id));
    co_return;
  }
  // Nothing suspended since the look-up, so the runtime still has the run.
  auto reported = co_await gateway_.acp_runtime().finish_run(
      run_id, "cancelling", protocol::low32(gateway_.now_ms()), std::nullopt, std::string(kCancelRequested));
  // Once the process has ended the run's own task settles the session: marking it now could undo that.
  if (active_acp_processes_.contains(run_id) && gateway_.acp_runtime().get_session(run->session_id)) {
    co_await gateway_.acp_runtime().set_session_status(
        run->session_id, "cancelling", protocol::low32(gateway_.now_ms()), std::string(kCancelRequested));
  }
  boost::json::object payload;
  payload.emplace("status", "cancelling");
  payload.emplace("run", reported.to_json());
  co_await gateway_.send_response(writer, ResponseFrame::success(frame.id, std::move(payload)));
}

platform::Task<void> AcpHttp::handle_cancel_acp_run(Request& request, ResponseWriter& writer) {
  auto id = path_id_between(request.path, "/v1/acp/runs/", "/cancel");
  if (!id) throw http_error(400, "BadRequest", "missing_run_id", "Missing ACP run id in path");
  AcpRunCancelParams params{std::move(*id)};
  RequestFrame frame{gateway_.new_uuid(), "acp.runs.cancel", params.to_json()};
  co_await handle_acp_runs_cancel_method(frame, writer);
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
