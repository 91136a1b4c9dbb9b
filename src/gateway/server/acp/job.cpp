// Job analysis steps run by an external coding agent through the gateway's ACP runtime: the session and the
// run are ordinary gateway ACP records, the backend is the gateway's managed process (so the ACP API can
// cancel it), and every other request goes to the job package's own executor.
#include "gateway/server/acp/job.hpp"

#include <boost/json.hpp>
#include <functional>
#include <utility>
#include <variant>

#include "acp/launch.hpp"
#include "acp/records.hpp"
#include "acp/runtime.hpp"
#include "gateway/server/core/gateway.hpp"
#include "job/analysis/compose.hpp"
#include "job/analysis/config.hpp"
#include "job/analysis/execution.hpp"
#include "job/analysis/request.hpp"
#include "job/engine/engine.hpp"
#include "job/engine/runtime_manager.hpp"
#include "job/metadata.hpp"
#include "job/store/records.hpp"
#include "job/store/store.hpp"
#include "job/subplan/delegate_config.hpp"
#include "job/subplan/records.hpp"
#include "job/time.hpp"
#include "platform/json/value.hpp"

namespace gateway::server {

namespace json = boost::json;

bool acp_execution_requested(const std::optional<std::string>& mode) {
  return mode && job::trim_job_text(*mode) == "acp";
}

bool acp_analysis_execution_requested(const job::AnalysisRequest& request) {
  return acp_execution_requested(request.execution_mode);
}

std::string gateway_analysis_acp_session_id(const std::string& run_id, const std::string& step_id) {
  return "acp-analysis-session-" + run_id + "-" + step_id;
}
std::string gateway_analysis_session_key(const std::string& run_id, const std::string& step_id) {
  return "job-analysis:" + run_id + ":" + step_id;
}
std::string gateway_analysis_acp_run_id(const std::string& run_id, const std::string& step_id) {
  return "acp-analysis-" + run_id + "-" + step_id;
}
std::string gateway_child_acp_run_id(const std::string& child_run_id) { return "acp-" + child_run_id; }
std::string gateway_child_acp_session_id(const std::string& child_run_id) {
  return "acp-session-" + child_run_id;
}
std::string gateway_child_run_session_key(const std::string& child_run_id) {
  return "job-child:" + child_run_id;
}

std::string acp_child_run_message(const job::AnalysisRequest& request) {
  std::string out;
  for (const std::string* part : {&request.system_prompt, &request.prompt}) {
    if (job::trim_job_text(*part).empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += *part;
  }
  return out;
}

namespace {

json::value one_text_array(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return json::array{json::string(*text)};
}

// The answer of a completed run: a string "content" of the result, else the whole result as JSON text.
std::string result_content(const json::object& result) {
  if (const json::value* c = result.if_contains("content"); c != nullptr && c->is_string())
    return std::string(c->get_string());
  return platform::json::write(json::value(result));
}

// Asks the run's backend to stop once `stop` says so, checking every 250 ms until the group is cancelled.
platform::Task<void> watch_stop_probe(std::weak_ptr<Gateway> self, std::string run_id,
                                      std::function<bool()> stop) {
  for (;;) {
    co_await platform::sleep_ms(250);
    if (!stop()) continue;
    if (std::shared_ptr<Gateway> gateway = self.lock())
      (void)gateway->acp_http().cancel_active_acp_run(run_id);
    co_return;
  }
}

platform::Task<void> settle_quietly(std::shared_ptr<acp::AcpRuntime> runtime, std::string run_id,
                                    std::string status, acp::AcpTime at, std::optional<json::value> result,
                                    std::optional<std::string> error) {
  try {
    co_await runtime->finish_run(std::move(run_id), std::move(status), at, std::move(result),
                                 std::move(error));
  } catch (const acp::AcpError&) {
    co_return;  // the run is no longer known: nothing to settle
  }
}

// The session is gone (detached meanwhile): the run goes on and its end settles what is left.
platform::Task<void> mark_running_quietly(std::shared_ptr<acp::AcpRuntime> runtime, std::string session_id,
                                          acp::AcpTime at) {
  try {
    co_await runtime->set_session_status(std::move(session_id), "running", at, std::nullopt);
  } catch (const acp::AcpError&) {
    co_return;
  }
}

}  // namespace

platform::Task<std::variant<AcpProcessOutcome, std::string>> AcpHttp::run_job_acp_process(
    std::string run_id, acp::AcpSession session, acp::AcpTarget target, acp::AcpLaunchPlan plan,
    acp::AcpRunRequest request, acp::AcpTime started, std::function<bool()> stop) {
  acp::AcpRuntime& runtime = gateway_.acp_runtime();
  co_await runtime.start_run(run_id, session, std::move(target), request.to_json(), plan.to_json(), started);
  co_await mark_running_quietly(gateway_.shared_acp_runtime(), session.id, started);
  std::optional<std::variant<AcpProcessOutcome, std::string>> answer;
  if (!stop) {
    answer = co_await execute_managed_acp_process(run_id, std::move(plan), std::move(request));
    co_return std::move(*answer);
  }
  platform::TaskGroup watcher;
  watcher.spawn_ignoring_failure(watch_stop_probe(gateway_.weak_from_this(), run_id, std::move(stop)));
  // Caught by hand: the stop watcher is cancelled and waited for on a cancel too.
  std::exception_ptr failed;
  try {
    answer = co_await execute_managed_acp_process(run_id, std::move(plan), std::move(request));
  } catch (...) {
    failed = std::current_exception();
  }
  watcher.cancel();
  PLATFORM_SHIELDED([&watcher]() { return watcher.wait(); });
  if (failed) std::rethrow_exception(failed);
  co_return std::move(*answer);
}

platform::Task<void> AcpHttp::settle_job_acp_run(std::string run_id, std::string session_id,
                                                 std::string status, acp::AcpTime at,
                                                 std::optional<boost::json::value> result,
                                                 std::optional<std::string> error) {
  co_await settle_quietly(gateway_.shared_acp_runtime(), std::move(run_id), status, at, std::move(result),
                          error);
  co_await finalize_acp_session_after_run(std::move(session_id), std::move(status), at, std::move(error));
}

job::AnalysisExecutor AcpHttp::analysis_executor() {
  std::weak_ptr<Gateway> self = gateway_.weak_from_this();
  return job::AnalysisExecutor{std::bind_front(&AcpHttp::run_analysis_request, std::move(self))};
}

platform::Task<job::AnalysisOutcome> AcpHttp::run_analysis_request(std::weak_ptr<Gateway> self,
                                                                   job::AnalysisRequest request) {
  if (!acp_analysis_execution_requested(request))
    co_return co_await job::run_default_analysis_runner(std::move(request), {});
  std::shared_ptr<Gateway> gateway = self.lock();
  if (!gateway) co_return job::AnalysisOutcome::refused("The gateway has stopped");
  co_return co_await gateway->acp_http().execute_analysis_via_acp(std::move(request));
}

platform::Task<job::AnalysisOutcome> AcpHttp::execute_analysis_via_acp(job::AnalysisRequest request) {
  using job::AnalysisOutcome;
  if (!request.execution_target || job::trim_job_text(*request.execution_target).empty())
    co_return AnalysisOutcome::refused("ACP analysis execution requires execution_target");
  const std::string target_id = *request.execution_target;
  acp::AcpRuntime& runtime = gateway_.acp_runtime();
  const acp::AcpTime started = job::job_time_from_epoch_ms(gateway_.now_ms());

  std::optional<acp::AcpSession> session;
  try {
    session = co_await runtime.open_session(
        gateway_analysis_acp_session_id(request.run_id, request.step_id), target_id,
        gateway_analysis_session_key(request.run_id, request.step_id), started,
        json::object{
            {"job_id", request.job_id}, {"job_run_id", request.run_id}, {"job_step_id", request.step_id}});
  } catch (const acp::AcpError& e) {
    co_return AnalysisOutcome::refused(e.message());
  }
  std::optional<acp::AcpTarget> target = runtime.get_target(target_id);
  if (!target) co_return AnalysisOutcome::refused("Unknown ACP target: " + target_id);

  const std::string run_id = gateway_analysis_acp_run_id(request.run_id, request.step_id);
  json::object metadata{{"job_id", request.job_id},
                        {"job_run_id", request.run_id},
                        {"job_step_id", request.step_id},
                        {"execution_mode", one_text_array(request.execution_mode)},
                        {"execution_target", one_text_array(request.execution_target)}};
  std::optional<std::string> model;
  if (request.model != "default") model = request.model;
  acp::AcpRunRequest run_request =
      acp::new_run_request(acp_child_run_message(request), run_id, model, request.cwd, std::nullopt,
                           json::value(std::move(metadata)));
  std::variant<acp::AcpLaunchPlan, acp::LaunchError> prepared =
      acp::prepare_launch_plan(*target, *session, run_request);
  if (auto* refused = std::get_if<acp::LaunchError>(&prepared))
    co_return AnalysisOutcome::refused(refused->text);
  acp::AcpLaunchPlan plan = std::get<acp::AcpLaunchPlan>(std::move(prepared));

  // The job run's own stop probes end the backend too.
  std::function<bool()> stop = [self = gateway_.weak_from_this(), job_run = request.run_id] {
    std::shared_ptr<Gateway> gateway = self.lock();
    return gateway && (gateway->job_runs().job_should_cancel(job_run) ||
                       gateway->job_runs().job_should_force_stop(job_run));
  };
  std::variant<AcpProcessOutcome, std::string> ran = co_await run_job_acp_process(
      run_id, *session, *target, std::move(plan), std::move(run_request), started, std::move(stop));
  const acp::AcpTime ended = job::job_time_from_epoch_ms(gateway_.now_ms());
  if (auto* failure = std::get_if<std::string>(&ran)) {
    co_await settle_job_acp_run(run_id, session->id, "failed", ended, std::nullopt, *failure);
    co_return AnalysisOutcome::refused(*failure);
  }
  AcpProcessOutcome* outcome = &std::get<AcpProcessOutcome>(ran);
  co_await settle_job_acp_run(run_id, session->id, outcome->status, ended, json::value(outcome->result),
                              outcome->error);
  if (outcome->status != "completed")
    co_return AnalysisOutcome::refused(outcome->error.value_or("ACP analysis execution failed"));

  std::string reported_model = request.model;
  if (reported_model == "default") reported_model = target->label.value_or(target->id);
  co_return job::AnalysisExecution{.model = std::move(reported_model),
                                   .content = result_content(outcome->result),
                                   .conversation_id = run_id,
                                   .usage = std::nullopt,
                                   .metadata = json::object{{"job_id", request.job_id},
                                                            {"run_id", request.run_id},
                                                            {"step_id", request.step_id},
                                                            {"execution_mode", "acp"},
                                                            {"execution_target", target_id},
                                                            {"acp_run_id", run_id},
                                                            {"acp_session_id", session->id}}};
}

// ---- child job runs ----

job::ChildRunExecutor AcpHttp::job_child_run_executor() {
  return job::ChildRunExecutor{std::bind_front(&AcpHttp::run_child_request, gateway_.weak_from_this())};
}

platform::Task<job::ChildRunAnswer> AcpHttp::run_child_request(std::weak_ptr<Gateway> self,
                                                               job::ChildRunRequest request) {
  if (!acp_execution_requested(request.subjob_config.execution_mode))
    co_return job::ChildRunAnswer(std::optional<job::ChildRunOutcome>());
  std::shared_ptr<Gateway> gateway = self.lock();
  if (!gateway) co_return job::ChildRunAnswer::refused("The gateway has stopped");
  job::OrText<job::ChildRunOutcome> ran =
      co_await gateway->acp_http().execute_child_run_via_acp(std::move(request));
  if (!ran.ok()) co_return job::ChildRunAnswer::refused(ran.text());
  co_return job::ChildRunAnswer(std::optional<job::ChildRunOutcome>(std::move(ran.value())));
}

platform::Task<job::JobStepRun> AcpHttp::child_run_step_started(job::JobRun run,
                                                                job::WorkflowStepDefinition step,
                                                                job::JobTime at) {
  job::JobStepRun record;
  record.id = run.id + ":" + step.id;
  record.run_id = run.id;
  record.step_id = step.id;
  record.status = job::RunStatus::Running;
  record.started_at = at;
  record.metrics = json::object();
  co_await gateway_.job_runs().job_runtime().store.save_step_run(record);
  co_return record;
}

platform::Task<void> AcpHttp::finish_child_run_step(job::JobStepRun record, job::RunStatus status,
                                                    job::JobTime at, std::optional<json::value> output,
                                                    std::optional<std::string> summary,
                                                    std::optional<std::string> error,
                                                    std::vector<std::string> logs) {
  record.status = status;
  record.finished_at = at;
  record.logs = std::move(logs);
  record.summary = std::move(summary);
  record.output = std::move(output);
  record.error = std::move(error);
  co_await gateway_.job_runs().job_runtime().store.save_step_run(std::move(record));
}

platform::Task<void> AcpHttp::close_failed_child_run(job::JobStepRun record, job::JobTime at,
                                                     std::string text, std::vector<std::string> logs) {
  const std::string summary = "ACP child execution failed";
  std::string run_id = record.run_id;
  co_await finish_child_run_step(std::move(record), job::RunStatus::Failed, at, std::nullopt, summary, text,
                                 std::move(logs));
  co_await gateway_.job_runs().job_runtime().finish_run_with_status(std::move(run_id), job::RunStatus::Failed,
                                                                    at, summary, std::move(text));
}

platform::Task<job::OrText<job::ChildRunOutcome>> AcpHttp::execute_child_run_via_acp(
    job::ChildRunRequest request) {
  using Answer = job::OrText<job::ChildRunOutcome>;
  const job::SubjobStepConfig& config = request.subjob_config;
  if (!config.execution_target || job::trim_job_text(*config.execution_target).empty())
    co_return Answer::refused("ACP child execution requires execution_target");
  const std::string target_id = *config.execution_target;
  const std::vector<job::WorkflowStepDefinition>& steps = request.compiled.workflow.steps;
  if (steps.size() != 1)
    co_return Answer::refused("ACP child execution currently supports workflows with exactly one step");
  const job::WorkflowStepDefinition step = steps.front();
  if (step.kind != "job.analysis")
    co_return Answer::refused(
        "ACP child execution currently supports only single-step job.analysis workflows");
  std::optional<job::AnalysisStepConfig> analysis;
  try {
    analysis = job::AnalysisStepConfig::from_json(step.config);
  } catch (const platform::json::DecodeError& e) {
    co_return Answer::refused("Invalid ACP child analysis config: " + e.decode_text());
  }

  const std::string child_id = request.child_run.id;
  const job::JobTime started = job::job_time_from_epoch_ms(gateway_.now_ms());
  job::RuntimeManager& runtime = gateway_.job_runs().job_runtime();
  std::optional<job::JobRun> run = co_await runtime.mark_run_started(child_id, started);
  if (!run) co_return Answer::refused("Missing child run: " + child_id);
  job::JobStepRun record = co_await child_run_step_started(*run, step, started);

  job::WorkflowStepContext context(*run, step, std::nullopt, {}, request.control);
  job::AnalysisRequest analysis_request =
      co_await job::compose_job_analysis_request(runtime.store, std::move(context), *analysis);

  const std::string parent_run_id = request.step_context.run.id;
  const std::string parent_step_id = request.step_context.step.id;
  const std::string summary_failed = "ACP child execution failed";

  std::optional<acp::AcpSession> session;
  std::optional<std::string> open_error;
  try {
    session = co_await gateway_.acp_runtime().open_session(gateway_child_acp_session_id(child_id), target_id,
                                                           gateway_child_run_session_key(child_id), started,
                                                           json::object{{"job_id", run->job_id},
                                                                        {"job_run_id", child_id},
                                                                        {"parent_run_id", parent_run_id},
                                                                        {"parent_step_id", parent_step_id}});
  } catch (const acp::AcpError& e) {
    open_error = e.message();
  }
  if (open_error) {
    co_await close_failed_child_run(record, started, *open_error, {});
    co_return Answer::refused(*open_error);
  }
  std::optional<acp::AcpTarget> target = gateway_.acp_runtime().get_target(target_id);
  if (!target) co_return Answer::refused("Unknown ACP target: " + target_id);

  const std::string acp_run_id = gateway_child_acp_run_id(child_id);
  std::optional<std::string> model;
  if (analysis_request.model != "default") model = analysis_request.model;
  json::object metadata{{"job_id", run->job_id},
                        {"job_run_id", child_id},
                        {"job_step_id", step.id},
                        {"parent_run_id", parent_run_id},
                        {"parent_step_id", parent_step_id},
                        {"execution_mode", one_text_array(config.execution_mode)},
                        {"execution_target", one_text_array(config.execution_target)}};
  acp::AcpRunRequest run_request =
      acp::new_run_request(acp_child_run_message(analysis_request), acp_run_id, model, analysis_request.cwd,
                           std::nullopt, json::value(std::move(metadata)));
  std::variant<acp::AcpLaunchPlan, acp::LaunchError> prepared =
      acp::prepare_launch_plan(*target, *session, run_request);
  if (auto* refused = std::get_if<acp::LaunchError>(&prepared)) co_return Answer::refused(refused->text);

  job::WorkflowExecutionControl control = request.control;
  std::function<bool()> stop = [control] { return control.should_cancel() || control.should_force_stop(); };
  std::variant<AcpProcessOutcome, std::string> ran = co_await run_job_acp_process(
      acp_run_id, *session, *target, std::get<acp::AcpLaunchPlan>(std::move(prepared)),
      std::move(run_request), started, std::move(stop));
  const job::JobTime ended = job::job_time_from_epoch_ms(gateway_.now_ms());
  const std::vector<std::string> logs = {"execution mode: acp", "execution target: " + target_id};
  if (auto* failure = std::get_if<std::string>(&ran)) {
    co_await close_failed_child_run(record, ended, *failure, {});
    co_await settle_job_acp_run(acp_run_id, session->id, "failed", ended, std::nullopt, *failure);
    co_return Answer::refused(*failure);
  }
  AcpProcessOutcome& outcome = std::get<AcpProcessOutcome>(ran);
  co_await settle_job_acp_run(acp_run_id, session->id, outcome.status, ended, json::value(outcome.result),
                              outcome.error);
  if (outcome.status != "completed") {
    std::string text = outcome.error.value_or(summary_failed);
    co_await close_failed_child_run(record, ended, text, logs);
    co_return Answer::refused(text);
  }
  json::object document{{"status", "completed"},
                        {"model", analysis_request.model},
                        {"content", result_content(outcome.result)},
                        {"execution_mode", "acp"},
                        {"execution_target", target_id},
                        {"acp_run_id", acp_run_id},
                        {"acp_session_id", session->id}};
  std::vector<std::string> done_logs = logs;
  done_logs.push_back("acp run: " + acp_run_id);
  co_await finish_child_run_step(record, job::RunStatus::Succeeded, ended, json::value(document),
                                 "ACP analysis completed", std::nullopt, std::move(done_logs));
  co_await runtime.finish_run_with_status(child_id, job::RunStatus::Succeeded, ended,
                                          "ACP child execution completed", std::nullopt);
  job::ChildRunOutcome child;
  child.outputs.set(step.id, json::value(std::move(document)));
  co_return Answer(std::move(child));
}

}  // namespace gateway::server
