/*
 * Runs one analysis step of a job as an ACP run and turns what comes back into a
 * job::AnalysisOutcome. The runner opens a session, prepares a launch plan, records the run as
 * started, executes the plan, then records the end on the run and on the session before it
 * answers. Session and run ids are built from the job's run and step ids, so the same step gives
 * the same ids each time. The acp_result helpers read the result object leniently: a field that is
 * absent or of the wrong type leads to a fallback, not an error.
 */
#include "acp/analysis_runner.hpp"

#include "acp/execute.hpp"
#include "acp/launch.hpp"
#include "acp/runtime.hpp"
#include "job/metadata.hpp"
#include "job/time.hpp"

namespace acp {

namespace {

namespace json = boost::json;

AcpTime now_job_time() { return job::job_time_from_epoch_ms(current_analysis_time_ms()); }

// Absent, not a string and blank all give nullopt, so a caller can chain fallbacks on one test.
std::optional<std::string> non_blank_trimmed(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view trimmed = job::trim_job_text(v->get_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Status and finish answers are not looked at: an unknown session or run changes nothing here. The runner
// awaits these in the statement that calls them, while it holds the runtime.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
platform::Task<void> set_status_quietly(AcpRuntime& runtime, std::string session_id, std::string status,
                                        AcpTime now, std::optional<std::string> error) {
  // Only AcpError is swallowed; any other exception still reaches the runner.
  try {
    co_await runtime.set_session_status(std::move(session_id), std::move(status), now, std::move(error));
  } catch (const AcpError&) {
    co_return;  // "Unknown ACP session: ..."
  }
}

platform::Task<void> finish_quietly(AcpRuntime& runtime, std::string run_id, std::string status, AcpTime now,
                                    std::optional<json::value> result, std::optional<std::string> error) {
  try {
    co_await runtime.finish_run(std::move(run_id), std::move(status), now, std::move(result),
                                std::move(error));
  } catch (const AcpError&) {
    co_return;  // "Unknown ACP run: ..."
  }
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

json::object execution_metadata(const job::AnalysisRequest& request, const std::string& target_id,
                                const std::string& run_id, const std::string& session_id,
                                const json::value& result) {
  // Here "run_id" is the job's run and "acp_run_id" the ACP one; the linkage metadata names the
  // job's run "job_run_id" instead.
  json::object m;
  m["job_id"] = request.job_id;
  m["run_id"] = request.run_id;
  m["step_id"] = request.step_id;
  m["execution_mode"] = "acp";
  m["execution_target"] = target_id;
  m["acp_run_id"] = run_id;
  m["acp_session_id"] = session_id;
  // A receipt that is present but null still counts: "patch_receipt" is then written as null and
  // no "result_decision" is added.
  if (std::optional<json::value> receipt = acp_result_patch_receipt(result)) {
    std::optional<std::string> decision = acp_patch_receipt_result_decision(*receipt);
    m["patch_receipt"] = *receipt;
    if (decision) m["result_decision"] = *decision;
  }
  return m;
}

}  // namespace

std::string analysis_acp_session_id(std::string_view run_id, std::string_view step_id) {
  return "job-analysis-" + std::string(run_id) + "-" + std::string(step_id);
}

std::string analysis_acp_session_key(std::string_view run_id, std::string_view step_id) {
  return "job.analysis:" + std::string(run_id) + ":" + std::string(step_id);
}

std::string analysis_acp_run_id(std::string_view run_id, std::string_view step_id) {
  return "acp-" + std::string(run_id) + "-" + std::string(step_id);
}

std::string analysis_acp_message(const job::AnalysisRequest& request) {
  const std::string joined = std::string(job::trim_job_text(request.system_prompt)) + "\n\n" +
                             std::string(job::trim_job_text(request.prompt));
  // The second trim matters when one part is blank: the separator would otherwise stay at the
  // start or end of the message.
  return std::string(job::trim_job_text(joined));
}

json::object analysis_acp_linkage_metadata(const job::AnalysisRequest& request) {
  json::object m;
  m["job_id"] = request.job_id;
  m["job_run_id"] = request.run_id;
  m["job_step_id"] = request.step_id;
  m["execution_mode"] = "acp";
  if (request.execution_target) m["execution_target"] = *request.execution_target;
  // Copied last, so the request's own keys win: an "execution_mode" in its metadata replaces
  // "acp". Metadata that is not an object adds nothing.
  if (const json::object* own = request.metadata.if_object())
    for (const auto& [key, value] : *own) m[key] = value;
  return m;
}

// A result without a string "status" counts as completed: {"content": "hi"} is a success,
// {"status": "failed"} is not.
std::string acp_result_status(const json::value& result) {
  if (const json::object* o = result.if_object())
    if (const json::value* s = o->if_contains("status"); s && s->is_string())
      return std::string(s->get_string());
  return "completed";
}

std::optional<std::string> acp_result_error(const json::value& result) {
  const json::object* o = result.if_object();
  if (!o) return std::nullopt;
  // A blank "stderr" falls through to "content": {"stderr": " ", "content": "quota"} gives
  // "quota".
  if (std::optional<std::string> err = non_blank_trimmed(*o, "stderr")) return err;
  return non_blank_trimmed(*o, "content");
}

// A string "content" is returned untrimmed, even when empty; otherwise the whole result, written
// as JSON, stands in for it.
std::string acp_result_content(const json::value& result) {
  if (const json::object* o = result.if_object())
    if (const json::value* c = o->if_contains("content"); c && c->is_string())
      return std::string(c->get_string());
  return platform::json::write(result);
}

std::optional<json::value> acp_result_patch_receipt(const json::value& result) {
  if (const json::object* o = result.if_object())
    if (const json::value* r = o->if_contains("patch_receipt")) return *r;
  return std::nullopt;
}

std::optional<std::string> acp_patch_receipt_result_decision(const json::value& receipt) {
  if (const json::object* o = receipt.if_object())
    if (const json::value* d = o->if_contains("result_decision"); d && d->is_string())
      return std::string(d->get_string());
  return std::nullopt;
}

std::int64_t current_analysis_time_ms() { return job::epoch_ms_now(); }

platform::Task<job::AnalysisOutcome> run_acp_analysis_runner(job::AnalysisRequest request) {
  using job::AnalysisOutcome;
  const std::string target_id(job::trim_job_text(request.execution_target.value_or("")));
  // A missing target and a blank one are refused alike, before any runtime is created.
  if (target_id.empty()) co_return AnalysisOutcome::refused(std::string(kAcpTargetRequired));

  AcpRuntime runtime = co_await AcpRuntime::create(request.home.value_or(request.cwd), request.cwd);
  // One start time serves the session, the run and the "running" status, so the three records
  // agree.
  const AcpTime started = now_job_time();
  json::object session_metadata{
      {"job_id", request.job_id}, {"job_run_id", request.run_id}, {"job_step_id", request.step_id}};
  std::optional<AcpSession> session;
  try {
    session = co_await runtime.open_session(
        analysis_acp_session_id(request.run_id, request.step_id), target_id,
        analysis_acp_session_key(request.run_id, request.step_id), started, std::move(session_metadata));
  } catch (const AcpError& e) {
    co_return AnalysisOutcome::refused(e.message());
  }
  std::optional<AcpTarget> target = runtime.get_target(target_id);
  if (!target) co_return AnalysisOutcome::refused("Unknown ACP target: " + target_id);

  const std::string run_id = analysis_acp_run_id(request.run_id, request.step_id);
  std::optional<std::string> model;
  // "default" is passed on as no model at all; the name to report is chosen after the run.
  if (request.model != "default") model = request.model;
  AcpRunRequest run_request =
      new_run_request(analysis_acp_message(request), run_id, model, std::nullopt, std::nullopt,
                      json::value(analysis_acp_linkage_metadata(request)));
  std::variant<AcpLaunchPlan, LaunchError> prepared = prepare_launch_plan(*target, *session, run_request);
  // Refusals up to this point return before start_run, so there is no run to finish.
  if (auto* refused = std::get_if<LaunchError>(&prepared)) co_return AnalysisOutcome::refused(refused->text);
  AcpLaunchPlan plan = std::get<AcpLaunchPlan>(std::move(prepared));

  // The run is recorded before the plan executes, so that both outcomes below have a run to
  // finish.
  co_await runtime.start_run(run_id, *session, *target, run_request.to_json(), plan.to_json(), started);
  co_await set_status_quietly(runtime, session->id, "running", started, std::nullopt);

  std::variant<json::object, LaunchError> launched = co_await execute_launch_plan(plan, run_request);
  const AcpTime finished = now_job_time();
  // A launch failure has no result object, so the run is finished without one; the same text goes
  // to the run, the session and the caller.
  if (auto* failed = std::get_if<LaunchError>(&launched)) {
    co_await finish_quietly(runtime, run_id, "failed", finished, std::nullopt, failed->text);
    co_await set_status_quietly(runtime, session->id, "failed", finished, failed->text);
    co_return AnalysisOutcome::refused(failed->text);
  }

  const json::value result(std::get<json::object>(std::move(launched)));
  const std::string status = acp_result_status(result);
  // A completed run records no error even if its "stderr" has text.
  const std::optional<std::string> error = status == "completed" ? std::nullopt : acp_result_error(result);
  // The status is stored as the result gave it, whatever the word, and `result` is copied because
  // the content and metadata are still read from it below.
  co_await finish_quietly(runtime, run_id, status, finished, result, error);
  co_await set_status_quietly(runtime, session->id, status, finished, error);
  // Every status other than "completed" is refused, with a fixed text when the result has neither
  // "stderr" nor "content" to show.
  if (status != "completed")
    co_return AnalysisOutcome::refused(error.value_or(std::string(kAcpAnalysisFailed)));

  std::string reported_model = request.model;
  // For "default" the target's label is reported, or its id if it has no label: a target "t1"
  // without one reports "t1".
  if (reported_model == "default") reported_model = target->label.value_or(target->id);
  // The conversation id is the ACP run's id; the session's id is found only in the metadata.
  co_return job::AnalysisExecution{
      .model = std::move(reported_model),
      .content = acp_result_content(result),
      .conversation_id = run_id,
      .usage = std::nullopt,
      .metadata = execution_metadata(request, target_id, run_id, session->id, result)};
}

}  // namespace acp
