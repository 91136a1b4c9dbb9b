// Cowork sessions and jobs over HTTP: plan mode (plan, preview, promote), the confirmation of a proposal,
// which starts its first run, and the resumption of a job run that waits for input. Each route records what
// happened as messages of the session, saves the session store and answers {"session": <detail>}.
//
// The handlers wait for the planner, the job store and the session store. So that a request on the same
// session that ran meanwhile keeps its changes, each handler applies its own changes to the entry as it is
// stored when the wait is over, not to the copy it read before.

#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "gateway/server/core/gateway.hpp"
#include "gateway/server/cowork/cowork.hpp"
#include "gateway/server/cowork/cowork_http.hpp"
#include "gateway/server/runs/agent_run_http.hpp"
#include "job/app/app.hpp"
#include "job/chat/texts.hpp"
#include "job/engine/run_events.hpp"
#include "job/engine/runtime_state.hpp"
#include "job/proposal/identity.hpp"
#include "job/proposal/review.hpp"
#include "job/proposal/store.hpp"
#include "job/store/records.hpp"
#include "job/store/store.hpp"
#include "job/ui/status.hpp"
#include "platform/error.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes"): handlers run while the server owns the request and the
// writer, and the gateway's shared owner holds the gateway.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

namespace {

HttpError plan_mode_inactive() {
  return http_error(409, "Conflict", "plan_mode_inactive", "No active plan mode for this session");
}

// The entry as stored now, or `fallback` when it is no longer there.
SessionEntry current_entry(const SessionManager& sessions, const std::string& key,
                           const SessionEntry& fallback) {
  const auto* stored = sessions.get(key);
  return stored != nullptr ? *stored : fallback;
}

// A new Manual run of the definition through the gateway's own launch (probes, notices, the active-run
// table): the run as created, or the refusal.
platform::Task<job::OrText<job::JobRun>> start_job_run(std::shared_ptr<Gateway> gateway,
                                                       std::string definition_id, std::optional<Json> input) {
  auto started = co_await gateway->job_runs().trigger_job_definition(
      std::move(definition_id), job::TriggerSource::manual(), std::move(input));
  if (auto* text = std::get_if<std::string>(&started)) co_return job::OrText<job::JobRun>::refused(*text);
  co_return std::get<job::JobRun>(std::move(started));
}

}  // namespace

Json CoworkHttp::cowork_session_answer(const std::string& key, const SessionEntry& entry) const {
  return boost::json::object{{"session", cowork_session_detail(key, entry, gateway_.job_store()).to_json()}};
}

platform::Task<PlanModeState> CoworkHttp::replan_cowork_plan_mode(PlanModeState state, std::string note) {
  state.notes.push_back(std::move(note));
  auto planned =
      co_await gateway_.job_app().plan_proposal(planning_request_text(state.request_text, state.notes));
  const auto now = protocol::low32(gateway_.now_ms());
  auto candidate = job::promote_plan_candidate(planned, "plan-preview", state.request_text, now, std::nullopt,
                                               std::nullopt, std::nullopt, std::nullopt);
  state.latest_candidate = candidate.to_json();
  state.updated_at = now;
  co_return state;
}

platform::Task<void> CoworkHttp::handle_cowork_plan(Request& request, std::string id,
                                                    ResponseWriter& writer) {
  const auto now = [this] { return protocol::low32(gateway_.now_ms()); };
  auto params = decode_request_params<CoworkPlanParams>(co_await gateway_.read_json_request_body(request),
                                                        "cowork plan params");
  const std::string text = cowork_plan_request_text(params);
  if (text.empty())
    throw http_error(400, "BadRequest", "missing_request_text", "Plan request text is required");
  if (params.cwd && gateway_.sessions().get(id) == nullptr) require_cowork_directory(*params.cwd);
  const SessionEntry read = gateway_.sessions().get_or_create(id, params.cwd.value_or(gateway_.cwd()));
  auto planned = co_await gateway_.job_app().plan_proposal(text);
  SessionEntry entry = current_entry(gateway_.sessions(), id, read);
  entry = append_session_message(entry, gateway_.uuids(), now(), "user", "command", text);
  entry.plan_mode = PlanModeState{text, {}, planned.to_json(), now()};
  entry.linked_proposal_id.reset();
  entry.linked_run_id.reset();
  entry = append_session_message(entry, gateway_.uuids(), now(), "assistant", "plan_preview",
                                 cowork_plan_preview_text(entry).value_or(""));
  co_await gateway_.sessions().save_entry(id, entry);
  co_await write_json_answer(writer, 200, "OK", cowork_session_answer(id, entry));
}

platform::Task<void> CoworkHttp::handle_cowork_preview(Request& request, std::string id, bool promote,
                                                       ResponseWriter& writer) {
  const auto now = [this] { return protocol::low32(gateway_.now_ms()); };
  auto params =
      decode_request_params<CoworkPlanParams>(co_await gateway_.read_json_request_body(request),
                                              promote ? "cowork promote params" : "cowork preview params");
  const auto* stored = gateway_.sessions().get(id);
  if (stored == nullptr) throw cowork_session_not_found(id);
  if (!stored->plan_mode) throw plan_mode_inactive();
  const SessionEntry read = *stored;
  PlanModeState state = *read.plan_mode;
  const std::string note(params.guidance ? trim_cowork_text(*params.guidance) : std::string_view{});
  if (!note.empty()) state = co_await replan_cowork_plan_mode(std::move(state), note);
  if (!promote) {
    SessionEntry entry = current_entry(gateway_.sessions(), id, read);
    if (!note.empty())
      entry = append_session_message(entry, gateway_.uuids(), now(), "user", "command", note);
    entry.plan_mode = state;
    entry = append_session_message(entry, gateway_.uuids(), now(), "assistant", "plan_preview",
                                   cowork_plan_preview_text(entry).value_or(""));
    co_await gateway_.sessions().save_entry(id, entry);
    co_await write_json_answer(writer, 200, "OK", cowork_session_answer(id, entry));
    co_return;
  }

  // The re-planned state serves this promotion only; plan mode ends with it.
  const auto at = now();
  const std::string proposal_id =
      job::human_readable_proposal_id(state.request_text, at, gateway_.job_app().next_id());
  auto proposal = job::promote_plan_candidate(job::JobProposal::from_json(state.latest_candidate),
                                              proposal_id, state.request_text, at, std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt);
  const std::string card = job::render_job_proposal_for_chat(proposal);
  const std::string message_id = gateway_.new_uuid();
  co_await job::save_presented_job_proposal(gateway_.job_store(), proposal, message_id);
  SessionEntry entry = current_entry(gateway_.sessions(), id, read);
  if (!note.empty()) entry = append_session_message(entry, gateway_.uuids(), now(), "user", "command", note);
  entry = append_session_message(entry, gateway_.uuids(), now(), "assistant", "proposal", card,
                                 boost::json::object{{"proposal_id", proposal_id}});
  entry.messages.back().id = message_id;
  entry.plan_mode.reset();
  entry.linked_proposal_id = proposal_id;
  entry.linked_run_id.reset();
  co_await gateway_.sessions().save_entry(id, entry);
  co_await write_json_answer(writer, 200, "OK", cowork_session_answer(id, entry));
}

platform::Task<void> CoworkHttp::handle_cowork_confirm_proposal(std::string id, std::string proposal_id,
                                                                ResponseWriter& writer) {
  const auto now = [this] { return protocol::low32(gateway_.now_ms()); };
  if (gateway_.sessions().get(id) == nullptr) throw cowork_session_not_found(id);
  auto proposal = gateway_.job_store().get_job_proposal(proposal_id);
  if (!proposal)
    throw http_error(404, "NotFound", "proposal_not_found", "Proposal not found: " + proposal_id);
  auto self = gateway_.shared_from_this();
  job::RunStarter starter = [self](std::string definition_id, std::optional<Json> input) {
    return start_job_run(self, std::move(definition_id), std::move(input));
  };
  auto confirmed = co_await gateway_.job_app().confirm_proposal(*proposal, proposal_id, starter);
  if (!confirmed.ok()) throw http_error(409, "Conflict", "proposal_confirm_failed", confirmed.text());
  const auto& compiled = confirmed.value().compiled;
  const auto& run = confirmed.value().run;
  const std::string reply =
      job::render_confirmed_job_reply(proposal_id, job::definition_display_title(compiled.definition),
                                      job::formatted_timestamp_or_fallback(compiled.definition.created_at),
                                      compiled.definition.id, run.id, compiled.family);
  const auto* stored = gateway_.sessions().get(id);
  if (stored == nullptr) throw cowork_session_not_found(id);
  SessionEntry entry = *stored;
  entry.linked_proposal_id = proposal_id;
  entry.linked_run_id = run.id;
  entry = append_session_message(
      entry, gateway_.uuids(), now(), "assistant", "run_event", reply,
      boost::json::object{
          {"proposal_id", proposal_id}, {"run_id", run.id}, {"job_id", compiled.definition.id}});
  co_await gateway_.sessions().save_entry(id, entry);
  co_await write_json_answer(writer, 200, "OK", cowork_session_answer(id, entry));
}

platform::Task<void> CoworkHttp::handle_cowork_resume_run(Request& request, std::string id,
                                                          std::string run_id, ResponseWriter& writer) {
  const auto now = [this] { return protocol::low32(gateway_.now_ms()); };
  auto params = decode_request_params<CoworkResumeParams>(co_await gateway_.read_json_request_body(request),
                                                          "cowork resume params");
  if (gateway_.sessions().get(id) == nullptr) throw cowork_session_not_found(id);
  auto run = gateway_.job_store().get_run(run_id);
  if (!run) throw http_error(404, "NotFound", "run_not_found", "Run not found: " + run_id);
  if (run->status != job::RunStatus::WaitingForInput)
    throw http_error(409, "Conflict", "run_not_waiting", "Run is not waiting for input: " + run_id);
  auto definition = gateway_.job_store().get_definition(run->job_id);
  if (!definition)
    throw http_error(404, "NotFound", "job_not_found", "Job definition not found: " + run->job_id);
  const std::string content(trim_cowork_text(params.content));
  if (content.empty())
    throw http_error(400, "BadRequest", "missing_resume_content", "Resume content is required");
  auto input =
      job::merge_initial_input_for_resume(gateway_.job_runs().definition_initial_input(definition->id),
                                          boost::json::object{{"resume_content", content}});
  const auto events = co_await gateway_.job_store().list_run_events(run_id);
  job::NotificationRuntimeState notice;
  notice.last_notice_at = now();
  notice.event_cursor = static_cast<std::int32_t>(events.size());
  notice.warning_sent = false;
  gateway_.job_app().state.set_notification_runtime_state(run_id, notice);
  co_await gateway_.job_runs().launch_job_run(run_id, std::move(input));
  const auto* stored = gateway_.sessions().get(id);
  if (stored == nullptr) throw cowork_session_not_found(id);
  SessionEntry entry = append_session_message(*stored, gateway_.uuids(), now(), "user", "resume", content,
                                              boost::json::object{{"run_id", run_id}});
  entry = append_session_message(entry, gateway_.uuids(), now(), "assistant", "run_event",
                                 "Resumed waiting run `" + run_id + "` for job `" + run->job_id + "`.",
                                 boost::json::object{{"run_id", run_id}, {"job_id", run->job_id}});
  co_await gateway_.sessions().save_entry(id, entry);
  co_await write_json_answer(writer, 200, "OK", cowork_session_answer(id, entry));
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
