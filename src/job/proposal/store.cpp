/*
 * Each save gets its own copy of the proposal, stamps a few fields on it and moves the whole
 * record into the store, so whatever else the caller's copy holds is written back too. The two
 * lookups only read: a usable explicit id settles the matter, and only a blank one leads on to the
 * replied-to message.
 */
#include "job/proposal/store.hpp"

#include <utility>

#include "job/metadata.hpp"

namespace job {

using platform::Task;

// The store is the caller's and outlives the save, which the caller awaits.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

Task<void> save_rejected_job_proposal(SystemStore& store, JobProposal proposal, JobTime now) {
  proposal.status = JobProposalStatus::Rejected;
  proposal.updated_at = now;
  co_await store.save_job_proposal(std::move(proposal));
}

Task<void> save_confirmed_job_proposal(SystemStore& store, JobProposal proposal, CompiledProposalIds compiled,
                                       std::optional<std::string> run_id, JobTime now) {
  proposal.status = JobProposalStatus::Confirmed;
  proposal.suggested_family = std::move(compiled.family);
  proposal.job_id = std::move(compiled.job_id);
  proposal.workflow_id = std::move(compiled.workflow_id);
  proposal.last_run_id = std::move(run_id);
  proposal.updated_at = now;
  co_await store.save_job_proposal(std::move(proposal));
}

Task<void> save_presented_job_proposal(SystemStore& store, JobProposal proposal,
                                       std::optional<std::string> message_id) {
  proposal.presented_message_id = std::move(message_id);
  co_await store.save_job_proposal(std::move(proposal));
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

std::optional<JobProposal> resolve_target_proposal(const SystemStore& store, std::string_view explicit_id,
                                                   const std::optional<std::string>& reply_to_message_id) {
  const std::string_view id = trim_job_text(explicit_id);
  // Returned even when nothing was found, so a mistyped id ends here and cannot act on the
  // proposal of the replied-to message.
  if (!id.empty()) return store.get_job_proposal(id);
  return proposal_for_reply(store, reply_to_message_id);
}

std::optional<JobProposal> proposal_for_reply(const SystemStore& store,
                                              const std::optional<std::string>& reply_to_message_id) {
  // Without a reply there is no message id to dereference. A given id is searched as it stands,
  // untrimmed, so " card" does not find "card".
  if (!reply_to_message_id) return std::nullopt;
  return store.find_job_proposal_by_message_id(*reply_to_message_id);
}

}  // namespace job
