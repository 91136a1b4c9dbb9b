#pragma once
// Compiling a proposal into what the workflow engine runs: one job definition "job.proposal.<id>" and one
// workflow "workflow.proposal.<id>" with a step per planned step ("execute" for a plan without steps), plus
// the provider-delegate step "extension_ingest" when the proposal asks for a delegated provider run.
// Compilation is pure: it reads no files, stores nothing and cannot fail; ids and contents depend only on the
// proposal, the family and the three directories, so compiling again gives the same records (only
// created_at and updated_at differ) and saving them replaces the earlier ones.
//
//   job::CompiledJobProposal c = job::compile_job_proposal(proposal, now, cwd, home, workspace_root);
//
// Step kinds: "job.analysis" (configuration: the analysis step config) and "job.delegate" (the child-job
// config: request_text, cwd, home, child_profile, execution_mode, execution_target, include_parent_outputs,
// max_depth). A planned step of another kind keeps it and gets the analysis config.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/chat/binding.hpp"
#include "job/engine/workflow.hpp"
#include "job/proposal/records.hpp"
#include "job/store/records.hpp"
#include "platform/json/value.hpp"

namespace job {

struct CompiledJobProposal {
  std::string family;  // the proposal's suggested family, else "generic"
  JobDefinition definition;
  WorkflowDefinition workflow;
  std::vector<ChatBinding> chat_bindings;  // compilation leaves it empty; confirmation saves what it holds

  // {"family","definition","workflow","chat_bindings"}
  boost::json::value to_json() const;
};

inline constexpr std::string_view kProposalJobPrefix = "job.proposal.";
inline constexpr std::string_view kProposalWorkflowPrefix = "workflow.proposal.";
inline constexpr std::string_view kProviderDelegateStepId = "extension_ingest";

CompiledJobProposal compile_job_proposal(const JobProposal& proposal, JobTime now, const std::string& cwd,
                                         const std::string& home, const std::string& workspace_root);

// The planned steps' definitions (the default "execute" step for none), with the provider-delegate step put
// first when the proposal asks for it; an "external_packet" object in the profile metadata keeps only it.
std::vector<WorkflowStepDefinition> workflow_steps_for_proposal(const JobProposal& proposal,
                                                                const std::string& cwd,
                                                                const std::string& home,
                                                                const std::string& workspace_root,
                                                                const std::string& family);
WorkflowStepDefinition workflow_step_definition_for_proposal_step(
    const JobProposal& proposal, const JobProposalStep& step, const std::string& cwd, const std::string& home,
    const std::string& workspace_root, const std::string& family);
// "retry_max_attempts" / "retry_backoff_ms" of the metadata; without the first, 2 attempts 2000 ms apart for
// the two known kinds and none for other kinds. An explicit value below 2 gives one attempt.
std::optional<RetryPolicy> proposal_step_retry_policy(std::string_view kind,
                                                      const boost::json::value& metadata);
// The kind trimmed of tab, LF, CR and space; "job.analysis" when blank.
std::string normalized_step_kind(std::string_view kind);
// The step's metadata; for "inspect_source" in a delegate-controller family with best-effort input and no
// waiting added.
boost::json::value injected_step_metadata(std::string_view family, const JobProposalStep& step);
// The base's members (when an object) in order, then each entry: replacing in place, else appended.
boost::json::object merge_json_objects(
    const boost::json::value& base, const std::vector<std::pair<std::string, boost::json::value>>& entries);

// Whether the proposal runs a delegated provider step: "provider_delegate" or "extension_delegate" true in
// its profile metadata, or a delegate-controller family.
bool compiled_provider_delegate_enabled(const JobProposal& proposal, std::string_view family);
// The request text of the provider-delegate step.
std::string compiled_provider_delegate_prompt(const JobProposal& proposal);

}  // namespace job
