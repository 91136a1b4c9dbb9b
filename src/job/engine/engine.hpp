#pragma once
// The workflow engine: executes one run of a job, step by step, through the step handlers registered for
// the step kinds, and brings the run to rest as Succeeded, Failed, Cancelled or WaitingForInput.
//
// For every step it finds the handler of the step's kind and awaits it with a WorkflowStepContext; the
// handler answers a WorkflowStepResult or an error message. A failed attempt is retried under the step's
// retry policy (at least one attempt; a fixed delay of backoff_ms between attempts, slept through the
// engine's `sleeper`). An error message that begins with "Analysis requires input: " asks the user for
// input: the step then continues best-effort with a placeholder output, fails the attempt (waiting
// disabled), or stops the run to wait; a run that waits is resumed by executing it again, and its
// succeeded steps are skipped.
//
// Every attempt leaves a step run (one record per step, key run id + ":" + step id, saved again at each
// change) and run events in the run's events.jsonl; the run workspace is committed after every step
// outcome ("tarnwick: step <id> succeeded", "... failed", "... cancelled", "... waiting for input",
// "... continued best-effort after missing input"). Order of effects per outcome: save the step run,
// commit, append the step event, then the controller bookkeeping; an outcome that ends the run then
// appends the run event and changes the run status. At completion the status changes before
// "job.completed" is appended.
//
// Stop requests reach a run only through the two probes of WorkflowExecutionControl, read before each
// step and before each attempt (force-stop first): both end the run Cancelled ("Workflow force-stopped",
// "Workflow cancelled"); a running handler is not interrupted. The completion's save reads them once more
// under the store lock, with the run's record as its file holds it then: a stop asked during the last step,
// or a run another process finished Cancelled meanwhile, ends Cancelled instead of Succeeded.
//
// Results: the refusals and the run's own failures (an unknown run, a missing handler, the last failed
// attempt, a stop) are texts of OrText; errors raised by the store, the workspace commit, the run manager or
// a handler that raises propagate unchanged and leave the run as it was at that moment (Running once it was
// marked). The engine shares the run manager it is given and reads no clock: every time comes from the
// caller's `now`, called afresh wherever a time is due.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/engine/workflow.hpp"
#include "job/or_text.hpp"
#include "job/ordered_map.hpp"
#include "job/store/records.hpp"
#include "job/time.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace job {

class RuntimeManager;

// The stop probes of a run. A probe left out answers false.
struct WorkflowExecutionControl {
  std::function<bool()> should_cancel;
  std::function<bool()> should_force_stop;

  WorkflowExecutionControl() : WorkflowExecutionControl({}, {}) {}
  explicit WorkflowExecutionControl(std::function<bool()> cancel, std::function<bool()> force_stop = {});
};

// What a step handler receives.
struct WorkflowStepContext {
  JobRun run;                                     // the run as marked started or resumed
  WorkflowStepDefinition step;                    // handlers read their settings from step.config
  std::optional<std::string> resume_instruction;  // the answer the run was resumed with
  OrderedMap<boost::json::value> step_outputs;    // outputs of the run's steps that succeeded before this one
  WorkflowExecutionControl control;               // the probes the engine reads
  std::optional<boost::json::value> input;        // the run input the run was executed with, if any

  WorkflowStepContext(JobRun run, WorkflowStepDefinition step,
                      std::optional<std::string> resume_instruction = {},
                      OrderedMap<boost::json::value> step_outputs = {}, WorkflowExecutionControl control = {},
                      std::optional<boost::json::value> input = {});
};

// What a step handler returns on success.
struct WorkflowStepResult {
  boost::json::value output;
  std::optional<std::string> summary;
  boost::json::value metrics;  // an empty object unless given
  std::vector<std::string> logs;

  explicit WorkflowStepResult(boost::json::value output, std::optional<std::string> summary = {},
                              boost::json::value metrics = boost::json::object(),
                              std::vector<std::string> logs = {});
};

// The answer of one attempt: a result, or the error message (OrText::refused) that fails the attempt or,
// beginning with "Analysis requires input: ", asks for input.
using WorkflowStepAnswer = OrText<WorkflowStepResult>;

struct WorkflowStepHandler {
  std::string kind;  // the step kind it serves
  std::function<platform::Task<WorkflowStepAnswer>(WorkflowStepContext)> run;
};

// The callbacks of the run lifecycle (job/lifecycle.hpp). A callback left out completes at once.
struct RunExecutionHooks {
  using RunHook = std::function<platform::Task<void>(JobDefinition, JobRun)>;
  using LogSink = std::function<platform::Task<void>(std::string)>;
  RunHook on_run_started;
  RunHook on_run_finished;  // also when a run stops to wait for input
  LogSink log_info;
  LogSink log_warn;

  RunExecutionHooks() : RunExecutionHooks({}, {}, {}, {}) {}
  RunExecutionHooks(RunHook started, RunHook finished, LogSink info = {}, LogSink warn = {});
};

// What an execution returns when the run ends Succeeded or WaitingForInput.
struct WorkflowRunOutcome {
  JobRun run;  // after its final status change
  WorkflowDefinition workflow;
  OrderedMap<boost::json::value> outputs;  // succeeded steps' outputs by step id, in the order they came
  std::vector<JobStepRun> step_runs;       // collected in this execution (a resumed run's earlier ones first)
};

class WorkflowEngine {
 public:
  // An engine over `runtime` (shared, not owned: it must outlive the engine) with no handlers.
  explicit WorkflowEngine(RuntimeManager& runtime);

  RuntimeManager& runtime;
  OrderedMap<WorkflowStepHandler> handlers;  // by step kind
  // The wait between attempts of a step; platform::sleep_ms unless replaced (tests record it).
  std::function<platform::Task<void>(std::int32_t ms)> sleeper;

  // Stores the handler under its kind, replacing an earlier one of the same kind.
  void register_handler(WorkflowStepHandler handler);
  std::optional<WorkflowStepHandler> handler_for_step(const WorkflowStepDefinition& step) const;
  // The step's own policy, else one attempt without delay.
  static RetryPolicy step_retry_policy(const WorkflowStepDefinition& step);

  // Appends the event (the run's id and job id, the arguments) to the run's events.jsonl; raises the
  // append's error.
  platform::Task<void> log_run_event(JobRun run, std::string event_type, JobTime time, std::string message,
                                     std::optional<std::string> step_id = {},
                                     std::optional<RunStatus> status = {}, boost::json::object data = {});
  // The members of a step run record that step_run_record takes from its caller, named at the call
  // (`{.status = ..., .summary = ..., .error = ...}`). Each member has an initialiser so that a caller names
  // only the ones it gives.
  struct StepRunFields {
    RunStatus status = RunStatus::Pending;
    std::optional<JobTime> started_at = std::nullopt;
    std::optional<JobTime> finished_at = std::nullopt;
    std::int32_t retry_count = 0;
    std::vector<std::string> logs = {};
    boost::json::value metrics = boost::json::object();
    std::optional<std::string> summary = std::nullopt;
    std::optional<boost::json::value> output = std::nullopt;
    std::optional<std::string> error = std::nullopt;
  };
  // The step run record with id run id + ":" + step id and the other fields as given; saves nothing.
  static JobStepRun step_run_record(std::string run_id, const WorkflowStepDefinition& step,
                                    StepRunFields fields);
  // "Workflow force-stopped" when force-stop is asked (first), else "Workflow cancelled" when cancel is,
  // else none.
  static std::optional<std::string> control_message(const WorkflowExecutionControl& control);

  // Executes the run from its current state to a resting state. A run in WaitingForInput is resumed (its
  // succeeded steps skipped, their outputs handed on), any other run is started from its first step. The
  // run input, when given, reaches every step handler unchanged.
  // Failure texts:
  //   "Unknown job run: <id>", "Unknown job definition: <job id>", "Job <definition id> has no workflow_id",
  //   "Unknown workflow definition: <id>", "Unable to mark run <id> as started" / "... as resumed"
  //     (nothing written);
  //   "Workflow force-stopped", "Workflow cancelled" (run Cancelled);
  //   "No workflow step handler registered for kind <kind>", the last failed attempt's message (Failed);
  //   "Unable to mark run <id> as succeeded" / "... as waiting for input" (the run vanished meanwhile).
  platform::Task<OrText<WorkflowRunOutcome>> execute_run(std::string run_id, std::function<JobTime()> now,
                                                         std::optional<std::string> resume_instruction = {},
                                                         WorkflowExecutionControl control = {},
                                                         std::optional<boost::json::value> input = {});
};

// The waiting text of a request for input: the rest of a message that begins with exactly
// "Analysis requires input: ", trimmed (possibly empty); none for any other message.
std::optional<std::string> waiting_for_input_message(std::string_view message);
// Whether a request for input continues best-effort: the step config's boolean
// "best_effort_on_missing_input", else the job config's, else true only for a "job.controller" job whose
// step id contains "locate" or "search".
bool workflow_best_effort_on_missing_input(const WorkflowStepDefinition& step,
                                           const JobDefinition& definition);
// Whether a request for input fails the attempt instead of waiting: the step config's boolean
// "disable_waiting_for_input", else the job config's, else false.
bool workflow_waiting_disabled(const WorkflowStepDefinition& step, const JobDefinition& definition);
// The placeholder output of a best-effort step:
//   {"status":"best_effort_missing_input","step_id":..,"message":<waiting text>,"missing_inputs":[..],
//    "review_queued":true}
boost::json::value best_effort_waiting_output(const WorkflowStepDefinition& step,
                                              std::string_view waiting_text);

}  // namespace job
