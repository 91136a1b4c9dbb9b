#pragma once
// The job application service: plans draft proposals with the relevant long-term memory, revises, rejects,
// compiles and confirms them, and runs jobs in process, as a detached process of the program's own
// executable, or later from a stored run. The gateway holds one for its whole life; every invocation of the
// `proposal` command builds its own.
//
//   job::GatewayJobApp app(jobs_root, cwd, home, workspace_runtime, id_generator, clock);
//   co_await app.load();                                    // once, before any other use
//   auto draft = co_await app.plan_proposal("Summarise the logs");
//   auto confirmed = co_await app.confirm_proposal_and_execute(draft, draft.id);
//   if (!confirmed.ok()) reply(confirmed.text()); else show(confirmed.value().run);
//
// The service owns no files: everything durable goes through the job store of its runtime manager
// (`state.runtime.store`). Planning and revision return proposals without storing them; rejection,
// confirmation and the run operations store. Refusals a user request can meet are OrText results with fixed
// texts; failures of the store (a lock held by another process, input and output) and of the model are
// raised unchanged. All operations run on the event loop; the service must outlive every task it starts.
//
// Cancelling across processes: the runs this service executes itself (execute_definition,
// execute_existing_run) read the run's stored meta.json before each step and each attempt, and stop
// Cancelled when another process (the `proposal cancel` command) has marked the run Cancelled there.
//
// Step handlers: the engines built here serve "job.analysis" (with adaptive subplans) and "job.delegate";
// both plan and compile child jobs through `proposal_planner` and `proposal_compiler`, and run them on a
// fresh engine of the same kind, so children nest.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "job/analysis/request.hpp"
#include "job/engine/engine.hpp"
#include "job/engine/runtime_state.hpp"
#include "job/or_text.hpp"
#include "job/proposal/compile.hpp"
#include "job/proposal/packet.hpp"
#include "job/proposal/records.hpp"
#include "job/store/records.hpp"
#include "job/subplan/records.hpp"
#include "job/time.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "workspace/workspace.hpp"

namespace job {

// The success value of a confirmation: what was compiled and saved, and the run the starter returned.
struct ConfirmProposalResult {
  CompiledJobProposal compiled;
  JobRun run;
};

// A successful packet import: the proposal as stored (the confirmed record after a confirmation) and, when
// the import confirmed it, the confirmation with the executed run.
struct ExternalProposalImportResult {
  JobProposal proposal;
  std::optional<ConfirmProposalResult> confirmation;
};

// The chat a request came from: its channel, account, chat (the recipient of replies) and thread; all none
// for a request from elsewhere. Planning scopes its memories and the proposal to it.
struct ChatTarget {
  std::optional<std::string> channel_id;
  std::optional<std::string> account_id;
  std::optional<std::string> recipient;
  std::optional<std::string> thread_id;
};

// Starts a run of (job definition id, initial input): at once, in process, or as a detached process.
using RunStarter = std::function<platform::Task<OrText<JobRun>>(std::string definition_id,
                                                                std::optional<boost::json::value>)>;
// Starts `executable` with `args` (without the program name) and returns once it has started; raises when
// it cannot.
using DetachedRunSpawner =
    std::function<platform::Task<void>(std::string executable, std::vector<std::string> args)>;
class GatewayJobApp {
 public:
  // The job state over `store_root` (nothing read yet) and the five other fields as given.
  GatewayJobApp(const std::string& store_root, std::string cwd, std::string home,
                std::shared_ptr<workspace::WorkspaceRuntime> workspace,
                std::function<std::string()> id_generator, std::function<JobTime()> clock);
  GatewayJobApp(const GatewayJobApp&) = delete;
  GatewayJobApp& operator=(const GatewayJobApp&) = delete;

  GatewayJobState state;
  const std::string cwd;   // first skills root; the steps' cwd
  const std::string home;  // second skills root; the steps' home; locates the job store
  const std::shared_ptr<workspace::WorkspaceRuntime> workspace;
  const std::function<std::string()> id_generator;  // the random part of new ids
  const std::function<JobTime()> clock;             // job time (low 32 bits of epoch ms)

  // The runtime manager's load (store and checkpoints); raised failures pass through.
  platform::Task<void> load();
  RuntimeManager& runtime() { return state.runtime; }
  JobTime now() const { return clock(); }
  std::string next_id() const { return id_generator(); }
  // The root of the workspace runtime's snapshot.
  const std::string& workspace_root() const { return workspace->snapshot().root; }

  // ---- planning and revision (nothing stored) ----
  platform::Task<JobProposal> plan_proposal(std::string request_text,
                                            std::optional<boost::json::value> job_intake = std::nullopt,
                                            ChatTarget chat = {});
  platform::Task<JobProposal> plan_e2e_proposal(std::string request_text,
                                                std::optional<boost::json::value> job_intake = std::nullopt,
                                                ChatTarget chat = {});
  // Memory context, then the id (timestamp, slug of the request, six letters or digits of a fresh seed),
  // then the planner (end-to-end when `e2e`) with `cwd` and the home as skills roots.
  platform::Task<JobProposal> plan_proposal_in_workspace(
      std::string request_text, std::string workspace_root, std::string cwd, bool e2e = false,
      std::optional<boost::json::value> job_intake = std::nullopt, ChatTarget chat = {});
  // Plans in the given workspace root (also as cwd), ordinary mode, no intake or chat target; the home a
  // caller passes is not used (the service plans with its own settings).
  ProposalPlanner proposal_planner();

  // Refuses a proposal that is not a Draft: "Proposal <reference> is already \"<status>\"".
  platform::Task<OrText<JobProposal>> revise_draft_proposal(JobProposal proposal, std::string reference,
                                                            std::string guidance);
  platform::Task<JobProposal> revise_proposal(JobProposal proposal, std::string guidance);
  platform::Task<JobProposal> revise_proposal_in_workspace(JobProposal proposal, std::string guidance,
                                                           std::string workspace_root, std::string cwd);

  // The planner's context: the workspace's prompt context, then up to four memories ("Relevant long-term
  // memory"), the chat-scoped ones first; joined by a blank line, empty when both are blank.
  platform::Task<std::string> planning_memory_context(std::string request_text, std::string workspace_root,
                                                      ChatTarget chat);

  // Stores the proposal Rejected (whatever its status), updated now.
  platform::Task<void> reject_proposal(JobProposal proposal);

  // ---- compilation and confirmation ----
  CompiledJobProposal compile_proposal(const JobProposal& proposal) const;
  CompiledJobProposal compile_proposal_in_workspace(const JobProposal& proposal, const std::string& cwd,
                                                    const std::string& workspace_root) const;
  // Compiles at the given time with the given workspace root as both cwd and workspace, and the given home.
  ProposalCompiler proposal_compiler();
  // Draft check, compile, save the definition, the workflow and the bindings, start the run with the
  // proposal's "job_intake" as its input, store the proposal Confirmed with the ids. A starter's refusal is
  // the result (the saved definition and workflow stay, the proposal stays a Draft).
  platform::Task<OrText<ConfirmProposalResult>> confirm_proposal(JobProposal proposal, std::string reference,
                                                                 RunStarter run_starter);

  // ---- run execution ----
  // An engine with the "job.analysis" handler (and "job.delegate" from the factory); absent executors are
  // the defaults.
  WorkflowEngine new_workflow_engine_with_executors(const std::optional<ChildRunExecutor>& child_run_executor,
                                                    const std::optional<AnalysisExecutor>& analysis_executor);
  // A new Manual run of the definition, executed through the run lifecycle; the run as stored afterwards.
  // Refusals of run creation ("Job <id> already has an active run", "Unknown job definition: <id>").
  platform::Task<OrText<JobRun>> execute_definition(std::string definition_id,
                                                    std::optional<boost::json::value> initial_input,
                                                    std::optional<ChildRunExecutor> child_run_executor = {},
                                                    std::optional<AnalysisExecutor> analysis_executor = {});
  platform::Task<OrText<ConfirmProposalResult>> confirm_proposal_and_execute(
      JobProposal proposal, std::string reference, std::optional<ChildRunExecutor> child_run_executor = {},
      std::optional<AnalysisExecutor> analysis_executor = {});
  // Confirmation with a detached launch as the run starter; returns once the child process has started.
  platform::Task<OrText<ConfirmProposalResult>> confirm_proposal_and_launch(
      JobProposal proposal, std::string reference, std::optional<DetachedRunSpawner> spawner = {},
      std::optional<std::string> executable = {});
  // "run-" + YYYYMMDD-HHMMSS + "-" + six letters or digits of a fresh seed, with "-1", "-2", ... appended
  // until no run of the loaded store has the id.
  std::string next_run_id();

  // ---- detached runs ----
  // Writes the input (when given) to detached-inputs/<run id>.json, stores a new Manual run and starts
  // `proposal run <id> --home <home> --cwd <cwd> [--initial-input-file <path>]`; the run as stored (Pending).
  // The input goes first (under a name of the launch's own, renamed once the run's id is decided), so that
  // a run is never stored without it; a refused or failed creation removes it again.
  platform::Task<OrText<JobRun>> launch_definition_detached(std::string definition_id,
                                                            std::optional<boost::json::value> initial_input,
                                                            DetachedRunSpawner spawner,
                                                            std::optional<std::string> executable = {});

  // ---- existing runs ----
  // Executes a stored run through the run lifecycle after making sure of its definition; "Unknown job run:
  // <id>" or the definition refusal otherwise.
  platform::Task<OrText<JobRun>> execute_existing_run(std::string run_id,
                                                      std::optional<boost::json::value> initial_input,
                                                      std::optional<ChildRunExecutor> child_run_executor = {},
                                                      std::optional<AnalysisExecutor> analysis_executor = {});
  // Ok when the run's definition and its workflow are stored, or were rebuilt from the confirmed proposal the
  // run came from; else "Missing job definition: <job id>; ...".
  platform::Task<OrText<std::monostate>> ensure_existing_run_definition(JobRun run);

  // ---- external proposal packets (job/packet_import.cpp) ----
  // Reads and decodes the packet file, then import_external_proposal_packet.
  platform::Task<OrText<ExternalProposalImportResult>> import_external_proposal_packet_file(
      std::string packet_path, bool confirm = false, std::optional<ChildRunExecutor> child_run_executor = {},
      std::optional<AnalysisExecutor> analysis_executor = {});
  // Profile lookup ("Unknown external proposal profile: ..."), the check that every resolved context page,
  // skill path, source path and source page lies inside the packet's workspace root and inside this
  // application's working directory ("External proposal packet path <path> lies outside its workspace root
  // <root>"), the draft with the packet's metadata and the
  // profile applied, stored; with `confirm` confirmed and executed in this process.
  platform::Task<OrText<ExternalProposalImportResult>> import_external_proposal_packet(
      ExternalProposalPacket packet, std::string packet_path, bool confirm = false,
      std::optional<ChildRunExecutor> child_run_executor = {},
      std::optional<AnalysisExecutor> analysis_executor = {});

 private:
  // The probes of runs this service executes: the run's stored status is Cancelled.
  WorkflowExecutionControl stored_cancel_control(const std::string& run_id);
  platform::Task<OrText<JobRun>> execute_stored_run(std::string run_id,
                                                    std::optional<boost::json::value> input,
                                                    std::optional<ChildRunExecutor> child_run_executor,
                                                    std::optional<AnalysisExecutor> analysis_executor,
                                                    JobRun fallback);
};

// "run-" + compact_timestamp(time) + "-" + short_id_suffix(seed, 6).
std::string human_readable_run_id(JobTime time, std::string_view seed);

// ---- detached runs ----
std::vector<std::string> detached_run_args(const std::string& run_id, const std::string& home,
                                           const std::string& cwd,
                                           const std::optional<std::string>& input_path);
// <jobs store root of the home's suite>/detached-inputs
std::string detached_run_input_dir(const std::string& home);
std::string detached_run_input_path(const std::string& home, const std::string& run_id);
// The value trimmed of tab, LF, CR and space when that leaves text, else `executable`.
std::string detached_run_executable_candidate(const std::optional<std::string>& configured,
                                              const std::string& executable);
// False for a last path component "tcc", "roza" or "roza.exe" (compared lower-cased).
bool detached_run_executable_supported(std::string_view path);
// TARNWICK_EXECUTABLE exactly as set, or none.
std::optional<std::string> configured_detached_run_executable();
// Starts the executable in a session of its own (double fork and setsid), standard streams on /dev/null,
// with this process's environment and current directory; the launcher keeps no child to reap. Raises the
// platform's error when the program cannot be started.
platform::Task<void> default_detached_run_spawner(std::string executable, std::vector<std::string> args);

// ---- external proposal packets ----
// The draft an import stores: the packet's request, title (else the compact request), summary, profile as
// the family, the layered metadata (runtime profile metadata, the "external_packet" block, the job intake)
// and the tags inferred from the request, then the profile name and the packet's tags.
JobProposal proposal_with_external_packet(std::string id, const ExternalProposalPacket& packet,
                                          std::string_view packet_path, JobTime now);

// ---- existing runs ----
// The proposal's last run id is the run's id, else its job id is the run's job id.
bool proposal_matches_run(const JobProposal& proposal, const JobRun& run);
// No previous input: the reply. Two objects: the previous members with the reply's set over them. Otherwise
// {"previous_initial_input": previous, "resume_input": reply}.
boost::json::value merge_initial_input_for_resume(const std::optional<boost::json::value>& previous,
                                                  const boost::json::value& reply);

// Whether the stored meta.json of the run says Cancelled (false when it cannot be read).
bool stored_run_cancelled(const std::string& meta_file);

}  // namespace job
