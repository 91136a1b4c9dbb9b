/*
 * Runs a child job on behalf of one workflow step and reports its course on the parent run. The
 * main path turns a verdict's substeps into a proposal, compiles and stores it, creates a run and
 * passes that to run_child, which prefers the given executor to the in-process engine. Expected
 * failures come back as refusal texts, so a result is tested before its value is used. Records are
 * stored before the run that refers to them is created.
 */
#include "job/subplan/child.hpp"

#include <utility>

#include "job/controller/hooks.hpp"
#include "job/engine/run_events.hpp"
#include "job/engine/runtime_manager.hpp"
#include "job/proposal/identity.hpp"
#include "job/store/store.hpp"
#include "job/subplan/proposal.hpp"

namespace job {

using platform::Task;
namespace json = boost::json;

// An empty suggested list does not hide a filled one: suggested [] with substeps [a, b] gives [a,
// b]. The result can still be empty, so callers must test for that.
std::vector<AdaptiveSubstepPayload> adaptive_substeps(const AdaptiveAnalysisEnvelope& envelope) {
  if (envelope.suggested_substeps && !envelope.suggested_substeps->empty())
    return *envelope.suggested_substeps;
  if (envelope.substeps) return *envelope.substeps;
  return {};
}

// The text so far decides about the line break, which works because an entry begins with "[" and
// so never leaves it empty. Outputs a = 1 and b = [2] give "[a] 1", a line break and "[b] [2]".
std::string render_parent_outputs(const OrderedMap<json::value>& outputs) {
  std::string out;
  for (const auto& [step_id, value] : outputs) {
    if (!out.empty()) out += "\n";
    out += "[" + step_id + "] " + platform::json::write(value);
  }
  return out;
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<void> record_parent_child_run_event(SystemStore& store, const WorkflowStepContext& context,
                                         const CompiledProposal& compiled, const JobRun& child_run,
                                         std::string event_type, RunStatus status, std::string message,
                                         JobTime now) {
  // The event is filed under the parent's run, job and step; the ids of the child go only into the
  // data.
  JobRunEvent event;
  event.run_id = context.run.id;
  event.job_id = context.run.job_id;
  event.event_type = std::move(event_type);
  event.timestamp = now;
  event.step_id = context.step.id;
  event.status = status;
  event.message = std::move(message);
  event.data = json::object{{"child_job_id", compiled.definition.id},
                            {"child_run_id", child_run.id},
                            {"child_family", compiled.family}};
  co_await store.append_run_event(std::move(event));
}

Task<void> record_parent_child_run_started(SystemStore& store, const WorkflowStepContext& context,
                                           const CompiledProposal& compiled, const JobRun& child_run,
                                           JobTime now) {
  co_await record_parent_child_run_event(
      store, context, compiled, child_run, "child_run.started", RunStatus::Running,
      "Child run " + child_run.id + " started for step " + context.step.id, now);
}

Task<void> record_parent_child_run_finished(SystemStore& store, const WorkflowStepContext& context,
                                            const CompiledProposal& compiled, const JobRun& child_run,
                                            RunStatus status, std::string message, JobTime now) {
  co_await record_parent_child_run_event(
      store, context, compiled, child_run,
      status == RunStatus::Succeeded ? "child_run.succeeded" : "child_run.failed", status, std::move(message),
      now);
}

Task<OrText<ChildRunOutcome>> execute_child_run_locally(JobRun child_run,
                                                        const WorkflowEngineFactory& engine_factory,
                                                        std::function<JobTime()> clock,
                                                        WorkflowExecutionControl control) {
  // The engine and child_run live in the coroutine's frame, so both outlast the wait below; the id
  // is needed again for the refusal texts.
  WorkflowEngine engine = engine_factory();
  OrText<WorkflowRunOutcome> executed =
      co_await engine.execute_run(child_run.id, std::move(clock), std::nullopt, std::move(control));
  if (!executed.ok())
    co_return OrText<ChildRunOutcome>::refused("Subjob " + child_run.id + " failed: " + executed.text());
  const WorkflowRunOutcome& outcome = executed.value();
  // An ok answer can still hold a run that stopped to ask for input. It becomes a refusal because
  // the outcome returned below is filled with outputs alone and would not show that status.
  if (outcome.run.status == RunStatus::WaitingForInput)
    co_return OrText<ChildRunOutcome>::refused(
        "Subjob " + child_run.id + " is waiting for input: " +
        outcome.run.summary.value_or("Child run " + child_run.id + " is waiting for input"));
  co_return ChildRunOutcome{outcome.outputs};
}

Task<OrText<ChildRunOutcome>> run_child(const std::optional<ChildRunExecutor>& child_executor,
                                        ChildRunRequest request, const WorkflowEngineFactory& engine_factory,
                                        std::function<JobTime()> clock) {
  // Both copies must be taken before the request is moved into the executor, since the in-process
  // path still needs them if the executor declines.
  JobRun child_run = request.child_run;
  WorkflowExecutionControl control = request.control;
  if (child_executor) {
    ChildRunAnswer answer = co_await child_executor->execute(std::move(request));
    if (!answer.ok()) co_return OrText<ChildRunOutcome>::refused(answer.text());
    // A refusal has already ended the call here. A filled value is the child's outcome; an ok
    // answer with an empty value means that the executor declined, so control falls through to the
    // local run.
    if (answer.value()) co_return std::move(*answer.value());
  }
  co_return co_await execute_child_run_locally(std::move(child_run), engine_factory, std::move(clock),
                                               std::move(control));
}

// Nothing is saved until the substeps and the depth have passed their checks; after that, a later
// refusal leaves the saved records in place. run_id_source is called twice, first for the proposal
// id and then for the child run id.
Task<OrText<AdaptiveSubplanOutcome>> execute_analysis_subplan(
    RuntimeManager& runtime, const ProposalCompiler& compiler, const WorkflowEngineFactory& engine_factory,
    const std::optional<ChildRunExecutor>& child_executor, const AnalysisRequest& request,
    const WorkflowStepContext& context, const AnalysisStepConfig& config,
    const AdaptiveAnalysisEnvelope& verdict, const std::function<JobTime()>& clock,
    const std::function<std::string()>& run_id_source, std::int32_t max_depth) {
  using Answer = OrText<AdaptiveSubplanOutcome>;
  std::vector<AdaptiveSubstepPayload> substeps = adaptive_substeps(verdict);
  if (substeps.empty())
    co_return Answer::refused(
        "Analysis requires input: " +
        verdict.summary.value_or("Adaptive subplan requested but no substeps were provided."));
  const JobRun& parent = context.run;
  // With max_depth 2, parents at depth 0 and 1 may start a child, which gets depth 1 or 2; a
  // parent at depth 2 is refused with "2 >= 2".
  if (parent.depth >= max_depth)
    co_return Answer::refused("Adaptive subplan depth limit reached: " + std::to_string(parent.depth) +
                              " >= " + std::to_string(max_depth));
  std::string workspace = parent.workspace_dir ? *parent.workspace_dir : config.cwd.value_or(".");
  std::string home = config.home.value_or(".");
  json::object policy = adaptive_subplan_policy_metadata(request, config);
  std::optional<std::string> mode;
  std::optional<std::string> target;
  // For a provider mode both stay unset, so the proposal is built without the request's mode and
  // target even when the request names them.
  if (!provider_execution_requested(request.execution_mode)) {
    mode = request.execution_mode;
    target = request.execution_target;
  }
  std::string proposal_id =
      human_readable_proposal_id(adaptive_subplan_title(config, context, verdict), clock(), run_id_source());
  JobProposal proposal =
      adaptive_subplan_proposal(proposal_id, adaptive_subplan_title(config, context, verdict), config.prompt,
                                adaptive_subplan_summary(verdict), substeps, policy, mode, target, clock());
  CompiledProposal compiled = compiler.compile(proposal, clock(), workspace, home);

  SystemStore& store = runtime.store;
  // The copy is completed only now because the job and workflow ids come from compiling the
  // proposal.
  JobProposal confirmed = proposal;
  confirmed.status = JobProposalStatus::Confirmed;
  confirmed.job_id = compiled.definition.id;
  confirmed.workflow_id = compiled.workflow.id;
  confirmed.updated_at = clock();
  co_await store.save_job_proposal(std::move(confirmed));
  co_await store.save_definition(compiled.definition);
  co_await store.save_workflow(compiled.workflow);
  for (const ChatBinding& binding : compiled.chat_bindings) co_await store.save_chat_binding(binding);

  OrText<JobRun> created = co_await runtime.create_run(run_id_source(), compiled.definition.id,
                                                       TriggerSource::custom_trigger("analysis-subplan"),
                                                       clock(), parent.id, context.step.id, parent.depth + 1);
  if (!created.ok()) co_return Answer::refused(created.text());
  JobRun child = created.value();
  // Both records name the child's id, so the run must exist first. They come before run_child so
  // that the parent shows the child while it is still at work.
  co_await record_controller_child_run(store, parent, context.step, compiled.definition.id, child.id,
                                       compiled.family, clock());
  co_await record_parent_child_run_started(store, context, compiled, child, clock());

  // Only an executor receives this configuration and the compiled proposal; the in-process path of
  // run_child takes just the run and the control from the request.
  SubjobStepConfig subjob = SubjobStepConfig::make(config.prompt);
  subjob.cwd = workspace;
  subjob.home = home;
  subjob.include_parent_outputs = true;
  subjob.max_depth = max_depth;
  OrText<ChildRunOutcome> ran = co_await run_child(child_executor,
                                                   ChildRunRequest{.step_context = context,
                                                                   .child_run = child,
                                                                   .compiled = compiled,
                                                                   .subjob_config = subjob,
                                                                   .control = context.control},
                                                   engine_factory, clock);
  // The closing event is written before the return, so a refused child does not leave the parent
  // with "child_run.started" as its last word.
  if (!ran.ok()) {
    co_await record_parent_child_run_finished(store, context, compiled, child, RunStatus::Failed,
                                              "Child run " + child.id + " failed: " + ran.text(), clock());
    co_return Answer::refused(ran.text());
  }
  co_await record_parent_child_run_finished(store, context, compiled, child, RunStatus::Succeeded,
                                            "Child run " + child.id + " completed", clock());
  co_return AdaptiveSubplanOutcome{.child_job_id = compiled.definition.id,
                                   .child_run_id = child.id,
                                   .outputs = std::move(ran.value().outputs)};
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
