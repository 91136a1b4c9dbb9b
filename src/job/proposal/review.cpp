/*
 * Refuses decisions on proposals that are no longer drafts, turns a plan candidate into a new
 * draft, and derives a preview for display. These functions store nothing: they return a message
 * or a new value and leave the proposal they read unchanged. The preview and the initial input
 * both draw on the intake kept in the proposal's metadata.
 */
#include "job/proposal/review.hpp"

#include "job/metadata.hpp"
#include "job/proposal/identity.hpp"
#include "job/proposal/intake.hpp"
#include "job/proposal/plan.hpp"

namespace job {

std::optional<std::string> ensure_draft_proposal(const JobProposal& proposal, std::string_view id) {
  if (proposal.status == JobProposalStatus::Draft) return std::nullopt;
  // The status is written as JSON, which is where the quotes around the word in the message come
  // from. The id is the caller's, not proposal.id.
  return "Proposal " + std::string(id) + " is already " +
         platform::json::write(job_proposal_status_to_json(proposal.status));
}

JobProposal promote_plan_candidate(const JobProposal& candidate, std::string id, std::string request_text,
                                   JobTime now, std::optional<std::string> channel_id,
                                   std::optional<std::string> account_id,
                                   std::optional<std::string> recipient,
                                   std::optional<std::string> thread_id) {
  // Starting from a blank record instead of a copy keeps the candidate's status, job_id and
  // presented_message_id out of the new draft.
  JobProposal p;
  p.id = std::move(id);
  // Must come before the next line, which moves request_text away.
  p.title = compact_title(request_text);
  p.request_text = std::move(request_text);
  p.summary = candidate.summary;
  p.revision_history = candidate.revision_history;
  p.suggested_family = candidate.suggested_family;
  p.profile_id = candidate.profile_id;
  p.profile_role = candidate.profile_role;
  p.profile_metadata = candidate.profile_metadata;
  p.steps = candidate.steps;
  p.tags = candidate.tags;
  start_draft_from_chat(p, now, std::move(channel_id), std::move(account_id), std::move(recipient),
                        std::move(thread_id));
  return p;
}

JobPlanPreview proposal_to_plan_preview(const JobProposal& proposal, std::string source) {
  JobPlanPreview preview;
  preview.title = proposal.title;
  preview.request_text = proposal.request_text;
  preview.summary = proposal.summary;
  preview.steps.reserve(proposal.steps.size());
  // Only id and title go into the preview; prompts and step metadata stay behind.
  for (const auto& step : proposal.steps) preview.steps.push_back({step.id, step.title});
  preview.requested_output_format = proposal_requested_output_format(proposal);
  preview.starter_file_labels = proposal_starter_file_labels(proposal);
  preview.source = std::move(source);
  return preview;
}

JobPlanPreview plan_preview_from_proposal(const JobProposal& proposal, std::string source) {
  return proposal_to_plan_preview(proposal, std::move(source));
}

std::optional<boost::json::value> proposal_initial_input(const JobProposal& proposal) {
  return metadata_json_value(proposal.profile_metadata, "job_intake");
}

}  // namespace job
