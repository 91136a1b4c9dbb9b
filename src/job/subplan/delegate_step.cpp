/*
 * Runs a workflow step by planning, compiling and executing a whole child job, then turns the
 * child's outcome into the step's answer. subjob_step_handler packs its collaborators into one
 * shared state, and each call of the handler starts run_delegate_step over it. The order matters:
 * the config and depth are checked before anything is stored, the policies are applied before
 * compiling, and the compiled records are saved before the child run is created from them. Bad
 * config, too much depth, and failed planning, run creation or execution come back as refused
 * answers.
 */
#include "job/subplan/delegate_step.hpp"

#include <memory>
#include <utility>

#include "job/analysis/request.hpp"
#include "job/analysis/single_response.hpp"
#include "job/app/profiles.hpp"
#include "job/controller/hooks.hpp"
#include "job/engine/runtime_manager.hpp"
#include "job/metadata.hpp"
#include "job/proposal/execution_isolation_proposal.hpp"
#include "job/provider_task/order.hpp"
#include "job/provider_task/process.hpp"
#include "job/store/store.hpp"
#include "job/subplan/child.hpp"
#include "platform/text/utf.hpp"

namespace job {

using platform::Task;
namespace json = boost::json;

namespace {

// Shared by every call of one handler. The runtime is held by reference and must outlive the
// handler and its unfinished steps; the rest is owned here. Times and run ids are taken from clock
// and run_id_source, so a caller can make them repeatable.
struct DelegateState {
  RuntimeManager& runtime;
  ProposalPlanner planner;
  ProposalCompiler compiler;
  WorkflowEngineFactory engine_factory;
  std::optional<ChildRunExecutor> child_executor;
  std::function<JobTime()> clock;
  std::function<std::string()> run_id_source;
};

// Used twice per child: before the run exists, with no run id, and again once the id is known.
// Without an id the proposal keeps the last_run_id it had; it is not cleared.
JobProposal confirmed_copy(const JobProposal& proposal, const CompiledProposal& compiled,
                           std::optional<std::string> last_run_id, JobTime now) {
  JobProposal out = proposal;
  out.status = JobProposalStatus::Confirmed;
  out.job_id = compiled.definition.id;
  out.workflow_id = compiled.workflow.id;
  if (last_run_id) out.last_run_id = std::move(last_run_id);
  out.updated_at = now;
  return out;
}

void add_setting_line(std::vector<std::string>& logs, std::string_view label,
                      const std::optional<std::string>& v) {
  // The trimmed text just decides whether there is a line; the value is logged as given,
  // surrounding spaces included.
  if (v && !trim_job_text(*v).empty()) logs.push_back(std::string(label) + *v);
}

// State and context are taken by value so that they live in the coroutine's frame. References
// could dangle once the step suspends and the handler's call has returned.
Task<WorkflowStepAnswer> run_delegate_step(std::shared_ptr<DelegateState> state,
                                           WorkflowStepContext context) {
  SubjobStepConfig config;
  try {
    config = SubjobStepConfig::from_json(context.step.config);
  } catch (const platform::json::DecodeError& e) {
    co_return WorkflowStepAnswer::refused(std::string(kInvalidSubjobStepConfig) + e.decode_text());
  }
  const JobRun& parent = context.run;
  // The child gets the parent's depth plus one, so no child goes deeper than max_depth. With a
  // limit of 2, parents at depth 0 and 1 may spawn and one at depth 2 is refused; a limit of 0
  // refuses even a parent at depth 0.
  if (parent.depth >= config.max_depth)
    co_return WorkflowStepAnswer::refused("Subjob depth limit reached: " + std::to_string(parent.depth) +
                                          " >= " + std::to_string(config.max_depth));
  // The parent's workspace wins over the config's cwd, which counts here only when the parent has
  // none. Provider planning below treats cwd differently.
  std::string workspace = parent.workspace_dir ? *parent.workspace_dir : config.cwd.value_or(".");
  std::optional<std::string> home = config.home;
  std::string request_text = compiled_subjob_request(context, config);

  OrText<JobProposal> planned =
      co_await planned_subjob_proposal(request_text, workspace, home, config, state->planner, state->clock);
  if (!planned.ok()) co_return WorkflowStepAnswer::refused(planned.text());
  // A blank profile name is treated as unset, while any other is passed on untrimmed.
  std::optional<std::string> profile_name;
  if (config.child_profile && !trim_job_text(*config.child_profile).empty())
    profile_name = config.child_profile;
  JobProposal proposal =
      co_await apply_named_job_profile(std::move(planned.value()), workspace, workspace, profile_name);

  SystemStore& store = state->runtime.store;
  // Each policy works on the result of the one before. The execution override comes last because
  // it reads the proposal's own mode, which in provider mode can win over the config's, and it
  // must precede compile to have an effect on the compiled job.
  MissingInputPolicy policy = inherited_missing_input_policy(context, store);
  proposal = proposal_with_missing_input_policy(proposal, policy);
  proposal = proposal_with_isolation_policy(proposal);
  proposal = proposal_with_execution_override(proposal, proposal_execution_override(proposal, config));

  CompiledProposal compiled =
      state->compiler.compile(proposal, state->clock(), workspace, home.value_or("."));
  // The run is created by the definition's id, so these records go first. Nothing here takes them
  // back: if create_run refuses, the proposal stays confirmed and the definition, workflow and
  // bindings stay stored.
  co_await store.save_job_proposal(confirmed_copy(proposal, compiled, std::nullopt, state->clock()));
  co_await store.save_definition(compiled.definition);
  co_await store.save_workflow(compiled.workflow);
  for (const ChatBinding& binding : compiled.chat_bindings) co_await store.save_chat_binding(binding);

  // The parent run id and step id are the pair by which delegate_child_runs_for_step finds this
  // child when a load recovers the step. The depth is what the check above reads if the child
  // delegates in turn.
  OrText<JobRun> created = co_await state->runtime.create_run(
      state->run_id_source(), compiled.definition.id, TriggerSource::custom_trigger("subjob"), state->clock(),
      parent.id, context.step.id, parent.depth + 1);
  if (!created.ok()) co_return WorkflowStepAnswer::refused(created.text());
  JobRun child = created.value();
  // The parent's records name the child before it executes, so the link exists even if execution
  // never returns. The proposal is saved again because the run id was not known the first time.
  co_await record_controller_child_run(store, parent, context.step, compiled.definition.id, child.id,
                                       compiled.family, state->clock());
  co_await record_parent_child_run_started(store, context, compiled, child, state->clock());
  co_await store.save_job_proposal(confirmed_copy(proposal, compiled, child.id, state->clock()));

  // The step waits here until the child has ended. The child is handed the same control as the
  // parent step.
  OrText<ChildRunOutcome> ran = co_await run_child(state->child_executor,
                                                   ChildRunRequest{.step_context = context,
                                                                   .child_run = child,
                                                                   .compiled = compiled,
                                                                   .subjob_config = config,
                                                                   .control = context.control},
                                                   state->engine_factory, state->clock);
  // The refusal carries just the child's error text; the event, recorded first, is what ties that
  // text to the child's run id.
  if (!ran.ok()) {
    co_await record_parent_child_run_event(
        store, context, compiled, child, "child_run.failed", RunStatus::Failed,
        "Child run " + child.id + " failed: " + ran.text(), state->clock());
    co_return WorkflowStepAnswer::refused(ran.text());
  }
  co_await record_parent_child_run_event(store, context, compiled, child, "child_run.succeeded",
                                         RunStatus::Succeeded, "Child run " + child.id + " completed",
                                         state->clock());
  // Outputs are keyed by the child's step ids, and a repeated id would keep its last value. A step
  // recovered by reconciled_delegate_step_run may have just the first three keys below, so readers
  // can't count on the family or the outputs.
  json::object child_outputs;
  for (const auto& [step_id, value] : ran.value().outputs) child_outputs[step_id] = value;
  json::object output{{"status", "completed"},
                      {"child_job_id", compiled.definition.id},
                      {"child_run_id", child.id},
                      {"child_family", compiled.family},
                      {"child_outputs", std::move(child_outputs)}};
  // Mode and target are logged as the step's config gives them, not as the override resolved them.
  // A config of "provider" is logged as such even where the child's own mode was used.
  std::vector<std::string> logs{"spawned child run " + child.id, "child family: " + compiled.family};
  add_setting_line(logs, "child execution mode: ", config.execution_mode);
  add_setting_line(logs, "child execution target: ", config.execution_target);
  co_return WorkflowStepResult(std::move(output),
                               "Subjob " + compiled.definition.id + " completed as " + compiled.family,
                               json::object(), std::move(logs));
}

}  // namespace

WorkflowStepHandler subjob_step_handler(RuntimeManager& runtime, ProposalPlanner planner,
                                        ProposalCompiler compiler, WorkflowEngineFactory engine_factory,
                                        std::optional<ChildRunExecutor> child_executor,
                                        std::function<JobTime()> clock,
                                        std::function<std::string()> run_id_source, std::string kind) {
  auto state = std::make_shared<DelegateState>(DelegateState{.runtime = runtime,
                                                             .planner = std::move(planner),
                                                             .compiler = std::move(compiler),
                                                             .engine_factory = std::move(engine_factory),
                                                             .child_executor = std::move(child_executor),
                                                             .clock = std::move(clock),
                                                             .run_id_source = std::move(run_id_source)});
  // The lambda is no coroutine itself: it passes the shared state by value into one, so a running
  // step keeps the state alive even if the handler is destroyed.
  return WorkflowStepHandler{.kind = std::move(kind), .run = [state](WorkflowStepContext context) {
                               return run_delegate_step(state, std::move(context));
                             }};
}

std::string compiled_subjob_request(const WorkflowStepContext& context, const SubjobStepConfig& config) {
  // With no outputs, or with the flag off, the request goes out unchanged, without an empty
  // heading.
  if (!config.include_parent_outputs || context.step_outputs.empty()) return config.request_text;
  return config.request_text + "\n\nParent workflow outputs:\n\n" +
         render_parent_outputs(context.step_outputs);
}

// There are two routes to a proposal. A provider mode loads a task batch and builds the proposal
// from it without calling the planner; otherwise the planner gets the text, workspace and home,
// but nothing of the config.
Task<OrText<JobProposal>> planned_subjob_proposal(std::string request_text, std::string workspace,
                                                  std::optional<std::string> home, SubjobStepConfig config,
                                                  ProposalPlanner planner, std::function<JobTime()> clock) {
  if (provider_execution_requested(config.execution_mode)) {
    // A cwd that is not blank wins over the workspace here, though only as the batch's
    // workspace_root input; the load itself still gets the workspace. With workspace "/w", a cwd
    // of " /x " gives "/x" and a blank one gives "/w".
    std::string root = workspace;
    if (config.cwd && !platform::utf::is_blank(*config.cwd)) root = platform::utf::trimmed(*config.cwd);
    auto loaded =
        co_await load_provider_task_task_batch(workspace, home, config.execution_target, request_text,
                                               boost::json::object{{"workspace_root", root}});
    if (!loaded.ok()) co_return OrText<JobProposal>::refused(loaded.text());
    // The target becomes the name of the provider that was loaded, in a copy. The caller's config
    // keeps its target as written, and the later execution override reads that one.
    SubjobStepConfig child_config = config;
    child_config.execution_target = loaded.value().command.provider.name;
    co_return provider_task_child_proposal(request_text, loaded.value().batch, loaded.value().command,
                                           child_config, clock());
  }
  co_return co_await planner.plan(std::move(request_text), std::move(workspace), std::move(home));
}

}  // namespace job
