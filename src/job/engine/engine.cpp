#include "job/engine/engine.hpp"

#include <algorithm>
#include <utility>

#include "job/app/config.hpp"
#include "job/controller/hooks.hpp"
#include "job/engine/run_events.hpp"
#include "job/engine/run_workspace.hpp"
#include "job/engine/runtime_manager.hpp"
#include "job/metadata.hpp"

namespace job {

using platform::Task;
using RunResult = OrText<WorkflowRunOutcome>;

namespace {

constexpr std::string_view kInputRequestPrefix = "Analysis requires input: ";

std::function<bool()> probe_or_false(std::function<bool()> probe) {
  if (probe) return probe;
  return [] { return false; };
}

bool ask(const std::function<bool()>& probe) { return probe && probe(); }

Task<void> no_run_hook(JobDefinition /*definition*/, JobRun /*run*/) { co_return; }

Task<void> no_log(std::string /*message*/) { co_return; }

std::string attempt_line(std::int32_t attempt, std::string_view what) {
  return "attempt " + std::to_string(attempt) + " " + std::string(what);
}

// One execution of a run: its resolved records and what the steps hand on to each other. Its coroutines
// are awaited by execute_run, which owns it, in the statement that calls them.
struct Execution {
  WorkflowEngine& engine;
  std::function<JobTime()> now;
  std::optional<std::string> resume_instruction;
  WorkflowExecutionControl control;
  std::optional<boost::json::value> input;
  JobDefinition definition;
  WorkflowDefinition workflow;
  JobRun run;  // as marked started or resumed
  bool resumed = false;
  OrderedMap<boost::json::value> outputs;
  std::vector<JobStepRun> step_runs;
  OrderedMap<JobStepRun> existing;  // a resumed run's stored step runs by step id

  SystemStore& store() const { return engine.runtime.store; }

  Task<void> event(std::string type, std::string message, std::optional<std::string> step_id,
                   RunStatus status, boost::json::object data = {}) {
    co_await engine.log_run_event(run, std::move(type), now(), std::move(message), std::move(step_id), status,
                                  std::move(data));
  }

  JobRunEvent run_event(std::string type, JobTime time, std::string message,
                        std::optional<std::string> step_id, RunStatus status,
                        boost::json::object data = {}) const {
    return JobRunEvent{run.id, run.job_id,         std::move(type), time, std::move(step_id),
                       status, std::move(message), std::move(data)};
  }

  Task<void> save_and_commit(JobStepRun record, std::string commit_message) {
    std::string step_id = record.step_id;
    co_await store().save_step_run(std::move(record));
    co_await checkpoint_run_workspace(store(), run.id, std::move(commit_message), std::move(step_id), now);
  }

  // save_and_commit, then the event. A run without a workspace has nothing to commit between the two, so
  // its event goes with the record's save (one call on the worker pool).
  Task<void> save_commit_and_log(JobStepRun record, std::string commit_message, std::string type,
                                 std::string message, RunStatus status, boost::json::object data) {
    std::optional<JobRun> stored = store().get_run(run.id);
    if (stored && !stored->workspace_dir) {
      std::optional<std::string> step_id = record.step_id;
      co_await store().save_step_run(
          std::move(record), RecordFollowUp{{},
                                            {run_event(std::move(type), now(), std::move(message),
                                                       std::move(step_id), status, std::move(data))}});
      co_return;
    }
    std::string step_id = record.step_id;
    co_await save_and_commit(std::move(record), std::move(commit_message));
    co_await event(std::move(type), std::move(message), std::move(step_id), status, std::move(data));
  }

  RunResult outcome(JobRun finished) const {
    return WorkflowRunOutcome{std::move(finished), workflow, outputs, step_runs};
  }

  // "job.cancelled", then the run Cancelled with the control message as its summary (the store orders them:
  // the end event, the record, the checkpoint).
  Task<RunResult> stop(std::string message) {
    const JobTime logged_at = now();
    const JobTime finished_at = now();
    co_await engine.runtime.finish_run_with_status(
        run.id, RunStatus::Cancelled, finished_at, message, std::nullopt,
        {run_event("job.cancelled", logged_at, message, std::nullopt, RunStatus::Cancelled)});
    co_return RunResult::refused(std::move(message));
  }

  Task<RunResult> complete() {
    // The run's last event goes with its record's save and its checkpoint (one call on the worker pool).
    const JobTime finished_at = now();
    std::vector<JobRunEvent> completed;
    completed.push_back(
        run_event("job.completed", now(), "Workflow completed", std::nullopt, RunStatus::Succeeded,
                  boost::json::object{{"step_count", static_cast<std::int64_t>(step_runs.size())}}));
    // A cancel or a stop request that came while the last step ran is decided with the completion's save,
    // under the store lock: a run that another process finished Cancelled meanwhile, or whose stop was
    // asked, takes the stop path instead of being completed over it.
    std::optional<std::string> stopped;
    RuntimeManager::FinishGuard keep = [this, &stopped](const std::optional<JobRun>& on_disk) {
      if (on_disk && on_disk->status == RunStatus::Cancelled) {
        stopped = "Workflow cancelled";
        return false;
      }
      stopped = WorkflowEngine::control_message(control);
      return !stopped;
    };
    std::optional<JobRun> finished =
        co_await engine.runtime.finish_run_if(run.id, RunStatus::Succeeded, finished_at, std::move(keep),
                                              "Workflow completed", std::nullopt, std::move(completed));
    if (!finished && stopped) co_return co_await stop(std::move(*stopped));
    if (!finished) co_return RunResult::refused("Unable to mark run " + run.id + " as succeeded");
    co_await complete_controller_run(store(), *finished, RunStatus::Succeeded, now());
    co_return outcome(*finished);
  }

  // Executes the step at `index`: none when the execution goes on with the next step, else its end.
  Task<std::optional<RunResult>> run_step(std::size_t index);
};

Task<std::optional<RunResult>> Execution::run_step(std::size_t index) {
  const WorkflowStepDefinition step = workflow.steps[index];
  if (resumed)
    if (const JobStepRun* prior = existing.find(step.id); prior && prior->status == RunStatus::Succeeded)
      co_return std::nullopt;

  if (std::optional<std::string> message = WorkflowEngine::control_message(control))
    co_return co_await stop(std::move(*message));

  std::optional<WorkflowStepHandler> handler = engine.handler_for_step(step);
  if (!handler) {
    std::string message = "No workflow step handler registered for kind " + step.kind;
    const JobTime logged_at = now();
    const JobTime finished_at = now();
    co_await engine.runtime.finish_run_with_status(
        run.id, RunStatus::Failed, finished_at, std::nullopt, message,
        {run_event("job.failed", logged_at, message, step.id, RunStatus::Failed,
                   boost::json::object{{"step_kind", step.kind}})});
    co_return RunResult::refused(std::move(message));
  }

  const RetryPolicy policy = WorkflowEngine::step_retry_policy(step);
  const std::int32_t attempts = std::max(policy.max_attempts, 1);
  std::vector<std::string> kept_logs;
  for (std::int32_t attempt = 1;; ++attempt) {
    if (std::optional<std::string> message = WorkflowEngine::control_message(control)) {
      JobTime started = now();
      JobTime finished = now();
      co_await save_commit_and_log(WorkflowEngine::step_run_record(run.id, step,
                                                                   {.status = RunStatus::Cancelled,
                                                                    .started_at = started,
                                                                    .finished_at = finished,
                                                                    .retry_count = attempt - 1,
                                                                    .logs = kept_logs,
                                                                    .summary = message,
                                                                    .error = message}),
                                   "tarnwick: step " + step.id + " cancelled", "step.cancelled", *message,
                                   RunStatus::Cancelled, boost::json::object{{"attempt", attempt}});
      co_return co_await stop(std::move(*message));
    }

    const JobTime started = now();
    std::vector<std::string> logs = kept_logs;
    logs.push_back(attempt_line(attempt, "started"));
    // The record and its event in one call on the worker pool.
    co_await store().save_step_run(
        WorkflowEngine::step_run_record(
            run.id, step,
            {.status = RunStatus::Running, .started_at = started, .retry_count = attempt - 1, .logs = logs}),
        RecordFollowUp{
            {},
            {run_event("step.started", started, "Step " + step.id + " started", step.id, RunStatus::Running,
                       boost::json::object{{"step_kind", step.kind}, {"attempt", attempt}})}});
    co_await ensure_controller_iteration_for_step(store(), run, step, started);

    WorkflowStepAnswer answer =
        co_await handler->run(WorkflowStepContext(run, step, resume_instruction, outputs, control, input));
    // A handler may add lines to the running record (an analysis step names its session journal there); the
    // record of the outcome keeps them. Only this attempt's record is taken: it begins with these lines.
    if (auto stored = store().get_step_run(run.id, step.id);
        stored && stored->status == RunStatus::Running && stored->logs.size() > logs.size() &&
        std::equal(logs.begin(), logs.end(), stored->logs.begin())) {
      logs = std::move(stored->logs);
    }

    if (answer.ok()) {
      JobTime finished = now();
      WorkflowStepResult& result = answer.value();
      logs.insert(logs.end(), result.logs.begin(), result.logs.end());
      JobStepRun record = WorkflowEngine::step_run_record(run.id, step,
                                                          {.status = RunStatus::Succeeded,
                                                           .started_at = started,
                                                           .finished_at = finished,
                                                           .retry_count = attempt - 1,
                                                           .logs = std::move(logs),
                                                           .metrics = result.metrics,
                                                           .summary = result.summary,
                                                           .output = result.output});
      co_await save_commit_and_log(record, "tarnwick: step " + step.id + " succeeded", "step.succeeded",
                                   record.summary.value_or("Step " + step.id + " succeeded"),
                                   RunStatus::Succeeded,
                                   boost::json::object{{"attempt", attempt}, {"metrics", result.metrics}});
      co_await record_controller_decision_from_output(store(), definition, run, step, result.output, now());
      co_await complete_controller_iteration_for_step(store(), run, step, RunStatus::Succeeded, now());
      outputs.set(step.id, std::move(result.output));
      step_runs.push_back(std::move(record));
      co_return std::nullopt;
    }

    const std::string message = answer.text();
    if (std::optional<std::string> waiting = waiting_for_input_message(message)) {
      if (workflow_best_effort_on_missing_input(step, definition)) {
        JobTime finished = now();
        logs.push_back(attempt_line(attempt, "continued best-effort after missing input: " + *waiting));
        boost::json::value output = best_effort_waiting_output(step, *waiting);
        JobStepRun record = WorkflowEngine::step_run_record(
            run.id, step,
            {.status = RunStatus::Succeeded,
             .started_at = started,
             .finished_at = finished,
             .retry_count = attempt - 1,
             .logs = std::move(logs),
             .summary = "Best-effort continuation after missing input: " + *waiting,
             .output = output});
        co_await save_commit_and_log(
            record, "tarnwick: step " + step.id + " continued best-effort after missing input",
            "step.succeeded", *record.summary, RunStatus::Succeeded,
            boost::json::object{{"attempt", attempt}, {"best_effort_missing_input", true}});
        co_await complete_controller_iteration_for_step(store(), run, step, RunStatus::Succeeded, now());
        outputs.set(step.id, std::move(output));
        step_runs.push_back(std::move(record));
        co_return std::nullopt;
      }
      if (!workflow_waiting_disabled(step, definition)) {
        JobTime finished = now();
        logs.push_back(attempt_line(attempt, "waiting for input: " + *waiting));
        JobStepRun record = WorkflowEngine::step_run_record(run.id, step,
                                                            {.status = RunStatus::WaitingForInput,
                                                             .started_at = started,
                                                             .finished_at = finished,
                                                             .retry_count = attempt - 1,
                                                             .logs = std::move(logs),
                                                             .summary = waiting,
                                                             .error = message});
        co_await save_commit_and_log(record, "tarnwick: step " + step.id + " waiting for input",
                                     "step.waiting_for_input", *waiting, RunStatus::WaitingForInput,
                                     boost::json::object{{"attempt", attempt}});
        co_await complete_controller_iteration_for_step(store(), run, step, RunStatus::WaitingForInput,
                                                        now());
        step_runs.push_back(std::move(record));
        co_await event("job.waiting_for_input", *waiting, step.id, RunStatus::WaitingForInput);
        std::optional<JobRun> waiting_run = co_await engine.runtime.finish_run_with_status(
            run.id, RunStatus::WaitingForInput, now(),
            "Waiting for input on step " + step.id + ": " + *waiting);
        if (!waiting_run)
          co_return RunResult::refused("Unable to mark run " + run.id + " as waiting for input");
        co_await complete_controller_run(store(), *waiting_run, RunStatus::WaitingForInput, now());
        co_return outcome(*waiting_run);
      }
    }

    // A failed attempt (a disabled wait included).
    JobTime finished = now();
    logs.push_back(attempt_line(attempt, "failed: " + message));
    co_await save_commit_and_log(WorkflowEngine::step_run_record(run.id, step,
                                                                 {.status = RunStatus::Failed,
                                                                  .started_at = started,
                                                                  .finished_at = finished,
                                                                  .retry_count = attempt,
                                                                  .logs = logs,
                                                                  .summary = message,
                                                                  .error = message}),
                                 "tarnwick: step " + step.id + " failed", "step.failed", message,
                                 RunStatus::Failed, boost::json::object{{"attempt", attempt}});
    kept_logs = std::move(logs);
    if (attempt < attempts) {
      if (policy.backoff_ms && *policy.backoff_ms >= 1) co_await engine.sleeper(*policy.backoff_ms);
      continue;
    }
    co_await complete_controller_iteration_for_step(store(), run, step, RunStatus::Failed, now());
    const JobTime logged_at = now();
    const JobTime finished_at = now();
    std::optional<JobRun> failed_run = co_await engine.runtime.finish_run_with_status(
        run.id, RunStatus::Failed, finished_at, "Workflow step " + step.id + " failed", message,
        {run_event("job.failed", logged_at, message, step.id, RunStatus::Failed)});
    co_await complete_controller_run(store(), failed_run.value_or(run), RunStatus::Failed, now());
    co_return RunResult::refused(message);
  }
}

}  // namespace

WorkflowExecutionControl::WorkflowExecutionControl(std::function<bool()> cancel,
                                                   std::function<bool()> force_stop)
    : should_cancel(probe_or_false(std::move(cancel))),
      should_force_stop(probe_or_false(std::move(force_stop))) {}

WorkflowStepContext::WorkflowStepContext(JobRun run_, WorkflowStepDefinition step_,
                                         std::optional<std::string> resume_instruction_,
                                         OrderedMap<boost::json::value> step_outputs_,
                                         WorkflowExecutionControl control_,
                                         std::optional<boost::json::value> input_)
    : run(std::move(run_)),
      step(std::move(step_)),
      resume_instruction(std::move(resume_instruction_)),
      step_outputs(std::move(step_outputs_)),
      control(std::move(control_)),
      input(std::move(input_)) {}

WorkflowStepResult::WorkflowStepResult(boost::json::value output_, std::optional<std::string> summary_,
                                       boost::json::value metrics_, std::vector<std::string> logs_)
    : output(std::move(output_)),
      summary(std::move(summary_)),
      metrics(std::move(metrics_)),
      logs(std::move(logs_)) {}

RunExecutionHooks::RunExecutionHooks(RunHook started, RunHook finished, LogSink info, LogSink warn)
    : on_run_started(started ? std::move(started) : RunHook(no_run_hook)),
      on_run_finished(finished ? std::move(finished) : RunHook(no_run_hook)),
      log_info(info ? std::move(info) : LogSink(no_log)),
      log_warn(warn ? std::move(warn) : LogSink(no_log)) {}

WorkflowEngine::WorkflowEngine(RuntimeManager& runtime_)
    : runtime(runtime_), sleeper([](std::int32_t ms) { return platform::sleep_ms(ms); }) {}

void WorkflowEngine::register_handler(WorkflowStepHandler handler) {
  std::string kind = handler.kind;
  handlers.set(std::move(kind), std::move(handler));
}

std::optional<WorkflowStepHandler> WorkflowEngine::handler_for_step(
    const WorkflowStepDefinition& step) const {
  if (const WorkflowStepHandler* handler = handlers.find(step.kind)) return *handler;
  return std::nullopt;
}

RetryPolicy WorkflowEngine::step_retry_policy(const WorkflowStepDefinition& step) {
  return step.retry_policy.value_or(RetryPolicy{1, std::nullopt});
}

Task<void> WorkflowEngine::log_run_event(JobRun run, std::string event_type, JobTime time,
                                         std::string message, std::optional<std::string> step_id,
                                         std::optional<RunStatus> status, boost::json::object data) {
  co_await runtime.store.append_run_event(JobRunEvent{std::move(run.id), std::move(run.job_id),
                                                      std::move(event_type), time, std::move(step_id), status,
                                                      std::move(message), std::move(data)});
}

JobStepRun WorkflowEngine::step_run_record(std::string run_id, const WorkflowStepDefinition& step,
                                           StepRunFields fields) {
  JobStepRun record;
  record.id = step_run_key(run_id, step.id);
  record.run_id = std::move(run_id);
  record.step_id = step.id;
  record.status = fields.status;
  record.started_at = fields.started_at;
  record.finished_at = fields.finished_at;
  record.metrics = std::move(fields.metrics);
  record.logs = std::move(fields.logs);
  record.retry_count = fields.retry_count;
  record.summary = std::move(fields.summary);
  record.output = std::move(fields.output);
  record.error = std::move(fields.error);
  return record;
}

std::optional<std::string> WorkflowEngine::control_message(const WorkflowExecutionControl& control) {
  if (ask(control.should_force_stop)) return "Workflow force-stopped";
  if (ask(control.should_cancel)) return "Workflow cancelled";
  return std::nullopt;
}

Task<RunResult> WorkflowEngine::execute_run(std::string run_id, std::function<JobTime()> now,
                                            std::optional<std::string> resume_instruction,
                                            WorkflowExecutionControl control,
                                            std::optional<boost::json::value> input) {
  const SystemStore& store = runtime.store;
  std::optional<JobRun> stored = store.get_run(run_id);
  if (!stored) co_return RunResult::refused("Unknown job run: " + run_id);
  std::optional<JobDefinition> definition = store.get_definition(stored->job_id);
  if (!definition) co_return RunResult::refused("Unknown job definition: " + stored->job_id);
  if (!definition->workflow_id) co_return RunResult::refused("Job " + definition->id + " has no workflow_id");
  std::optional<WorkflowDefinition> workflow = store.get_workflow(*definition->workflow_id);
  if (!workflow) co_return RunResult::refused("Unknown workflow definition: " + *definition->workflow_id);

  Execution ex{*this,
               std::move(now),
               std::move(resume_instruction),
               std::move(control),
               std::move(input),
               std::move(*definition),
               std::move(*workflow),
               {},
               stored->status == RunStatus::WaitingForInput,
               {},
               {},
               {}};
  // The first event goes with the run's record and its checkpoint (one call on the worker pool).
  const JobTime marked_at = ex.now();
  ex.run = *stored;
  std::vector<JobRunEvent> first_event;
  first_event.push_back(ex.run_event(
      ex.resumed ? "job.resumed" : "job.started", ex.now(),
      ex.resumed ? "Workflow run resumed" : "Workflow run started", std::nullopt, RunStatus::Running,
      boost::json::object{{"workflow_id", ex.workflow.id}, {"workflow_kind", ex.workflow.kind}}));
  std::optional<JobRun> marked;
  if (ex.resumed)
    marked = co_await runtime.mark_run_resumed(run_id, marked_at, std::move(first_event));
  else
    marked = co_await runtime.mark_run_started(run_id, marked_at, std::move(first_event));
  if (!marked)
    co_return RunResult::refused("Unable to mark run " + run_id +
                                 (ex.resumed ? " as resumed" : " as started"));
  ex.run = std::move(*marked);

  if (ex.resumed) {
    for (JobStepRun& prior : store.list_step_runs(run_id)) {
      if (prior.status == RunStatus::Succeeded) {
        if (prior.output) ex.outputs.set(prior.step_id, *prior.output);
        ex.step_runs.push_back(prior);
      }
      std::string step_id = prior.step_id;
      ex.existing.set(std::move(step_id), std::move(prior));
    }
  }

  for (std::size_t index = 0; index < ex.workflow.steps.size(); ++index)
    if (std::optional<RunResult> end = co_await ex.run_step(index)) co_return std::move(*end);
  co_return co_await ex.complete();
}

std::optional<std::string> waiting_for_input_message(std::string_view message) {
  if (!message.starts_with(kInputRequestPrefix)) return std::nullopt;
  return std::string(trim_job_text(message.substr(kInputRequestPrefix.size())));
}

bool workflow_best_effort_on_missing_input(const WorkflowStepDefinition& step,
                                           const JobDefinition& definition) {
  if (std::optional<bool> own =
          metadata_bool_with_step_metadata_option(step.config, "best_effort_on_missing_input"))
    return *own;
  if (std::optional<bool> job_wide = best_effort_on_missing_input_in_job_config(definition.config))
    return *job_wide;
  return definition.kind == "job.controller" &&
         (step.id.find("locate") != std::string::npos || step.id.find("search") != std::string::npos);
}

bool workflow_waiting_disabled(const WorkflowStepDefinition& step, const JobDefinition& definition) {
  if (std::optional<bool> own =
          metadata_bool_with_step_metadata_option(step.config, "disable_waiting_for_input"))
    return *own;
  return disable_waiting_for_input_in_job_config(definition.config).value_or(false);
}

boost::json::value best_effort_waiting_output(const WorkflowStepDefinition& step,
                                              std::string_view waiting_text) {
  boost::json::array missing;
  for (std::string& item : waiting_message_items(waiting_text)) missing.emplace_back(item);
  return boost::json::object{{"status", "best_effort_missing_input"},
                             {"step_id", step.id},
                             {"message", waiting_text},
                             {"missing_inputs", std::move(missing)},
                             {"review_queued", true}};
}

}  // namespace job
