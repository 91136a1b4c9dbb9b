#pragma once
// Proposal status and presentation saves, and finding the proposal a chat command targets. Each save copies
// the proposal, changes the named fields and hands the copy to the store, which replaces the proposal of
// the same id and rewrites job_proposals.json; the caller's value is never changed. None of the saves
// checks the current status: callers guard with `ensure_draft_proposal` where it matters.

#include <optional>
#include <string>
#include <string_view>

#include "job/proposal/records.hpp"
#include "job/store/store.hpp"
#include "platform/loop/async.hpp"

namespace job {

// What the saved confirmation takes from compiling a proposal: the compiled family and the ids of the
// compiled job definition and workflow.
struct CompiledProposalIds {
  std::string family;
  std::string job_id;
  std::string workflow_id;
};

// Status Rejected, updated_at = now. Raises the store's error.
platform::Task<void> save_rejected_job_proposal(SystemStore& store, JobProposal proposal, JobTime now);
// Status Confirmed with the compiled family and ids, last_run_id = run_id (cleared without one),
// updated_at = now. Raises the store's error.
platform::Task<void> save_confirmed_job_proposal(SystemStore& store, JobProposal proposal,
                                                 CompiledProposalIds compiled,
                                                 std::optional<std::string> run_id, JobTime now);
// presented_message_id = message_id (cleared without one); status and times kept. Raises the store's error.
platform::Task<void> save_presented_job_proposal(SystemStore& store, JobProposal proposal,
                                                 std::optional<std::string> message_id);

// The proposal named by the trimmed explicit id (exact key, no fallback), or when that is empty the one
// presented by the replied-to message; none otherwise. Never raises.
std::optional<JobProposal> resolve_target_proposal(const SystemStore& store, std::string_view explicit_id,
                                                   const std::optional<std::string>& reply_to_message_id);
// The first proposal (store order) presented by the replied-to message; none without one.
std::optional<JobProposal> proposal_for_reply(const SystemStore& store,
                                              const std::optional<std::string>& reply_to_message_id);

}  // namespace job
