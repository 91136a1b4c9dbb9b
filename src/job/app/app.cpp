#include "job/app/app.hpp"

#include <utility>

#include "job/analysis/step.hpp"
#include "job/engine/lifecycle.hpp"
#include "job/engine/run_lock.hpp"
#include "job/memory/replies.hpp"
#include "job/memory/service.hpp"
#include "job/metadata.hpp"
#include "job/planner/planner.hpp"
#include "job/proposal/e2e.hpp"
#include "job/proposal/identity.hpp"
#include "job/proposal/review.hpp"
#include "job/proposal/revision.hpp"
#include "job/proposal/store.hpp"
#include "job/subplan/delegate_step.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"

namespace job {

namespace json = boost::json;
using platform::Task;

GatewayJobApp::GatewayJobApp(const std::string& store_root, std::string cwd_, std::string home_,
                             std::shared_ptr<workspace::WorkspaceRuntime> workspace_,
                             std::function<std::string()> id_generator_, std::function<JobTime()> clock_)
    : state(store_root),
      cwd(std::move(cwd_)),
      home(std::move(home_)),
      workspace(std::move(workspace_)),
      id_generator(std::move(id_generator_)),
      clock(std::move(clock_)) {
  state.runtime.settle_clock = clock;
}

Task<void> GatewayJobApp::load() { co_await state.runtime.load(); }

// ---- planning and revision ----

Task<JobProposal> GatewayJobApp::plan_proposal(std::string request_text,
                                               std::optional<json::value> job_intake, ChatTarget chat) {
  co_return co_await plan_proposal_in_workspace(std::move(request_text), workspace_root(), cwd, false,
                                                std::move(job_intake), std::move(chat));
}

Task<JobProposal> GatewayJobApp::plan_e2e_proposal(std::string request_text,
                                                   std::optional<json::value> job_intake, ChatTarget chat) {
  co_return co_await plan_proposal_in_workspace(std::move(request_text), workspace_root(), cwd, true,
                                                std::move(job_intake), std::move(chat));
}

Task<JobProposal> GatewayJobApp::plan_proposal_in_workspace(std::string request_text,
                                                            std::string workspace_root_, std::string cwd_,
                                                            bool e2e, std::optional<json::value> job_intake,
                                                            ChatTarget chat) {
  JobTime t = now();
  auto context = co_await planning_memory_context(request_text, workspace_root_, chat);
  auto seed = next_id();
  PlanningRequest request;
  request.id = human_readable_proposal_id(request_text, t, seed);
  request.request_text = std::move(request_text);
  request.now = t;
  request.e2e = e2e;
  request.job_intake = std::move(job_intake);
  request.channel_id = std::move(chat.channel_id);
  request.account_id = std::move(chat.account_id);
  request.recipient = std::move(chat.recipient);
  request.thread_id = std::move(chat.thread_id);
  request.cwd = std::move(cwd_);
  request.home = home;
  request.workspace_root = std::move(workspace_root_);
  request.planning_context = std::move(context);
  if (e2e) co_return co_await plan_e2e_job_proposal(std::move(request));
  co_return co_await plan_job_proposal(std::move(request));
}

ProposalPlanner GatewayJobApp::proposal_planner() {
  return ProposalPlanner{[this](std::string request_text, const std::string& root,
                                const std::optional<std::string>& /*home*/) -> Task<JobProposal> {
    return plan_proposal_in_workspace(std::move(request_text), root, root);
  }};
}

Task<OrText<JobProposal>> GatewayJobApp::revise_draft_proposal(JobProposal proposal, std::string reference,
                                                               std::string guidance) {
  if (auto refusal = ensure_draft_proposal(proposal, reference))
    co_return OrText<JobProposal>::refused(*refusal);
  co_return co_await revise_proposal_in_workspace(std::move(proposal), std::move(guidance), workspace_root(),
                                                  cwd);
}

Task<JobProposal> GatewayJobApp::revise_proposal(JobProposal proposal, std::string guidance) {
  co_return co_await revise_proposal_in_workspace(std::move(proposal), std::move(guidance), workspace_root(),
                                                  cwd);
}

Task<JobProposal> GatewayJobApp::revise_proposal_in_workspace(JobProposal proposal, std::string guidance,
                                                              std::string workspace_root_, std::string cwd_) {
  auto context = co_await planning_memory_context(
      proposal.request_text, workspace_root_,
      {proposal.channel_id, proposal.account_id, proposal.recipient, proposal.thread_id});
  RevisionRequest request;
  request.now = now();
  request.proposal = std::move(proposal);
  request.guidance = std::move(guidance);
  request.cwd = std::move(cwd_);
  request.home = home;
  request.workspace_root = std::move(workspace_root_);
  request.planning_context = std::move(context);
  co_return co_await revise_job_proposal(std::move(request));
}

Task<std::string> GatewayJobApp::planning_memory_context(std::string request_text,
                                                         std::string workspace_root_, ChatTarget chat) {
  MemoryService memories(state.runtime.store);
  MemoryQuery scoped;
  scoped.workspace = workspace_root_;
  scoped.channel_id = std::move(chat.channel_id);
  scoped.account_id = std::move(chat.account_id);
  scoped.recipient = std::move(chat.recipient);
  scoped.thread_id = std::move(chat.thread_id);
  scoped.status = MemoryStatus::Active;
  auto scoped_hits = memories.search(request_text, scoped, 4);
  MemoryQuery workspace_wide;
  workspace_wide.workspace = workspace_root_;
  workspace_wide.status = MemoryStatus::Active;
  auto workspace_hits = memories.search(request_text, workspace_wide, 4);
  auto snapshot = co_await workspace::load_workspace_snapshot_from_root(workspace_root_, "job");
  auto rendered = render_memory_hits_prompt(unique_memory_hits(scoped_hits, workspace_hits, 4),
                                            "Relevant long-term memory");

  std::string context;
  for (const std::string* part : {&snapshot.prompt_context, &rendered}) {
    if (trim_job_text(*part).empty()) continue;
    if (!context.empty()) context += "\n\n";
    context += *part;
  }
  co_return context;
}

Task<void> GatewayJobApp::reject_proposal(JobProposal proposal) {
  co_await save_rejected_job_proposal(state.runtime.store, std::move(proposal), now());
}

// ---- compilation and confirmation ----

CompiledJobProposal GatewayJobApp::compile_proposal(const JobProposal& proposal) const {
  return compile_job_proposal(proposal, now(), cwd, home, workspace_root());
}

CompiledJobProposal GatewayJobApp::compile_proposal_in_workspace(const JobProposal& proposal,
                                                                 const std::string& cwd_,
                                                                 const std::string& workspace_root_) const {
  return compile_job_proposal(proposal, now(), cwd_, home, workspace_root_);
}

ProposalCompiler GatewayJobApp::proposal_compiler() {
  return ProposalCompiler{
      [](const JobProposal& proposal, JobTime time, const std::string& root, const std::string& home) {
        return compile_job_proposal(proposal, time, root, home, root);
      }};
}

namespace {
std::optional<json::value> proposal_job_intake(const JobProposal& proposal) {
  if (const auto* object = proposal.profile_metadata.if_object())
    if (const auto* intake = object->if_contains("job_intake")) return *intake;
  return std::nullopt;
}
}  // namespace

Task<OrText<ConfirmProposalResult>> GatewayJobApp::confirm_proposal(JobProposal proposal,
                                                                    std::string reference,
                                                                    RunStarter run_starter) {
  if (auto refusal = ensure_draft_proposal(proposal, reference))
    co_return OrText<ConfirmProposalResult>::refused(*refusal);
  auto compiled = compile_proposal(proposal);
  auto& store = state.runtime.store;
  co_await store.save_definition(compiled.definition);
  co_await store.save_workflow(compiled.workflow);
  for (const auto& binding : compiled.chat_bindings) co_await store.save_chat_binding(binding);
  auto started = co_await run_starter(compiled.definition.id, proposal_job_intake(proposal));
  if (!started.ok()) co_return OrText<ConfirmProposalResult>::refused(started.text());
  co_await save_confirmed_job_proposal(
      store, std::move(proposal),
      CompiledProposalIds{compiled.family, compiled.definition.id, compiled.workflow.id}, started.value().id,
      now());
  co_return ConfirmProposalResult{std::move(compiled), std::move(started.value())};
}

// ---- run execution ----

WorkflowEngine GatewayJobApp::new_workflow_engine_with_executors(
    const std::optional<ChildRunExecutor>& child_run_executor,
    const std::optional<AnalysisExecutor>& analysis_executor) {
  WorkflowEngine engine(state.runtime);
  std::function<WorkflowEngine()> factory = [this, child_run_executor, analysis_executor] {
    return new_workflow_engine_with_executors(child_run_executor, analysis_executor);
  };
  AnalysisStepHandlerOptions options;
  options.executor = analysis_executor;
  options.adaptive.compiler = proposal_compiler();
  options.adaptive.engine_factory = factory;
  options.adaptive.child_run_executor = child_run_executor;
  options.clock = clock;
  options.next_run_id = [this] { return next_run_id(); };
  engine.register_handler(analysis_step_handler(state.runtime, std::move(options)));
  engine.register_handler(subjob_step_handler(state.runtime, proposal_planner(), proposal_compiler(), factory,
                                              child_run_executor, clock, [this] { return next_run_id(); }));
  return engine;
}

bool stored_run_cancelled(const std::string& meta_file) {
  // Asked between steps on the run's thread: a record that is no regular file or is past a job file's bound
  // (a FIFO, a device planted there) is refused at once, never waited on, and cancels nothing.
  try {
    std::optional<std::string> text =
        trelmont::fsx::read_record_file_now(meta_file, trelmont::fsx::bounds::kJobFileBytes);
    if (!text) return false;
    auto value = platform::json::parse(trelmont::fsx::as_text(std::move(*text)));
    const auto* object = value.if_object();
    const auto* status = object ? object->if_contains("status") : nullptr;
    return status && run_status_from_json(*status) == RunStatus::Cancelled;
  } catch (const std::exception&) {
    return false;
  }
}

WorkflowExecutionControl GatewayJobApp::stored_cancel_control(const std::string& run_id) {
  std::string meta = state.runtime.store.run_meta_file(run_id);
  return WorkflowExecutionControl([meta] { return stored_run_cancelled(meta); });
}

Task<OrText<JobRun>> GatewayJobApp::execute_stored_run(std::string run_id, std::optional<json::value> input,
                                                       std::optional<ChildRunExecutor> child_run_executor,
                                                       std::optional<AnalysisExecutor> analysis_executor,
                                                       JobRun fallback) {
  std::function<WorkflowEngine()> factory = [this, child_run_executor, analysis_executor] {
    return new_workflow_engine_with_executors(child_run_executor, analysis_executor);
  };
  std::optional<std::string> refused;
  try {
    co_await execute_run_lifecycle(state.runtime, run_id, clock, factory, std::nullopt,
                                   stored_cancel_control(run_id), RunExecutionHooks{}, std::move(input));
  } catch (const RunLockBusy& busy) {
    refused = busy.text();
  } catch (const RunAlreadyEnded& ended) {
    refused = ended.text();
  }
  if (refused) co_return OrText<JobRun>::refused(std::move(*refused));
  if (auto stored = state.runtime.store.get_run(run_id)) co_return *stored;
  co_return fallback;
}

Task<OrText<JobRun>> GatewayJobApp::execute_definition(std::string definition_id,
                                                       std::optional<json::value> initial_input,
                                                       std::optional<ChildRunExecutor> child_run_executor,
                                                       std::optional<AnalysisExecutor> analysis_executor) {
  auto created = co_await state.runtime.trigger_definition(next_run_id(), std::move(definition_id),
                                                           TriggerSource::manual(), now());
  if (!created.ok()) co_return created;
  // The store may have given another id than asked (one another process took meanwhile).
  std::string run_id = created.value().id;
  co_return co_await execute_stored_run(run_id, std::move(initial_input), std::move(child_run_executor),
                                        std::move(analysis_executor), created.value());
}

Task<OrText<ConfirmProposalResult>> GatewayJobApp::confirm_proposal_and_execute(
    JobProposal proposal, std::string reference, std::optional<ChildRunExecutor> child_run_executor,
    std::optional<AnalysisExecutor> analysis_executor) {
  RunStarter starter = [this, child_run_executor, analysis_executor](
                           std::string definition_id,
                           std::optional<json::value> input) -> Task<OrText<JobRun>> {
    return execute_definition(std::move(definition_id), std::move(input), child_run_executor,
                              analysis_executor);
  };
  co_return co_await confirm_proposal(std::move(proposal), std::move(reference), starter);
}

Task<OrText<ConfirmProposalResult>> GatewayJobApp::confirm_proposal_and_launch(
    JobProposal proposal, std::string reference, std::optional<DetachedRunSpawner> spawner,
    std::optional<std::string> executable) {
  DetachedRunSpawner chosen = spawner ? *spawner : DetachedRunSpawner(default_detached_run_spawner);
  RunStarter starter = [this, chosen, executable](std::string definition_id,
                                                  std::optional<json::value> input) -> Task<OrText<JobRun>> {
    return launch_definition_detached(std::move(definition_id), std::move(input), chosen, executable);
  };
  co_return co_await confirm_proposal(std::move(proposal), std::move(reference), starter);
}

std::string human_readable_run_id(JobTime time, std::string_view seed) {
  return "run-" + compact_timestamp(time) + "-" + short_id_suffix(seed, 6);
}

std::string GatewayJobApp::next_run_id() {
  JobTime t = clock();
  auto base = human_readable_run_id(t, id_generator());
  const auto& store = state.runtime.store;
  if (!store.run_id_taken(base)) return base;
  // Counting on past the first thousand suffixes keeps a new run from ever taking a stored run's id.
  for (std::size_t i = 1;; ++i) {
    auto candidate = base + "-" + std::to_string(i);
    if (!store.run_id_taken(candidate)) return candidate;
  }
}

// ---- existing runs ----

bool proposal_matches_run(const JobProposal& proposal, const JobRun& run) {
  if (proposal.last_run_id && *proposal.last_run_id == run.id) return true;
  return proposal.job_id && *proposal.job_id == run.job_id;
}

json::value merge_initial_input_for_resume(const std::optional<json::value>& previous,
                                           const json::value& reply) {
  if (!previous) return reply;
  if (previous->is_object() && reply.is_object()) {
    json::object merged = previous->get_object();
    for (const auto& [key, value] : reply.get_object()) merged[key] = value;
    return merged;
  }
  return json::object{{"previous_initial_input", *previous}, {"resume_input", reply}};
}

Task<OrText<std::monostate>> GatewayJobApp::ensure_existing_run_definition(JobRun run) {
  auto& store = state.runtime.store;
  if (auto definition = store.get_definition(run.job_id))
    if (!definition->workflow_id || store.get_workflow(*definition->workflow_id)) co_return std::monostate{};
  std::string missing = "Missing job definition: " + run.job_id + "; ";
  std::optional<JobProposal> match;
  for (const auto& [id, proposal] : store.job_proposals)
    if (proposal_matches_run(proposal, run)) {
      match = proposal;
      break;
    }
  if (!match)
    co_return OrText<std::monostate>::refused(missing + "no confirmed proposal found for run " + run.id);
  if (match->status != JobProposalStatus::Confirmed)
    co_return OrText<std::monostate>::refused(missing + "proposal " + match->id + " is not confirmed");
  auto compiled = compile_proposal(*match);
  if (compiled.definition.id != run.job_id)
    co_return OrText<std::monostate>::refused(missing + "confirmed proposal " + match->id +
                                              " recompiles to " + compiled.definition.id);
  co_await store.save_definition(compiled.definition);
  co_await store.save_workflow(compiled.workflow);
  for (const auto& binding : compiled.chat_bindings) co_await store.save_chat_binding(binding);
  co_return std::monostate{};
}

Task<OrText<JobRun>> GatewayJobApp::execute_existing_run(std::string run_id,
                                                         std::optional<json::value> initial_input,
                                                         std::optional<ChildRunExecutor> child_run_executor,
                                                         std::optional<AnalysisExecutor> analysis_executor) {
  auto run = state.runtime.store.get_run(run_id);
  if (!run) co_return OrText<JobRun>::refused("Unknown job run: " + run_id);
  auto ensured = co_await ensure_existing_run_definition(*run);
  if (!ensured.ok()) co_return OrText<JobRun>::refused(ensured.text());
  co_return co_await execute_stored_run(run_id, std::move(initial_input), std::move(child_run_executor),
                                        std::move(analysis_executor), *run);
}

}  // namespace job
