#pragma once
// What review of a proposal needs besides the store: the refusal of non-drafts, the promotion of an
// in-session plan candidate to a durable draft, and the unsaved plan preview that chat and cowork render.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/proposal/records.hpp"

namespace job {

// None for a draft, else "Proposal <id> is already \"Confirmed\"" (or "Rejected").
std::optional<std::string> ensure_draft_proposal(const JobProposal& proposal, std::string_view id);

// A new Draft from a plan candidate: the candidate's plan and profile fields, the given id, request, time
// and chat target, the title made from the request.
JobProposal promote_plan_candidate(const JobProposal& candidate, std::string id, std::string request_text,
                                   JobTime now, std::optional<std::string> channel_id,
                                   std::optional<std::string> account_id,
                                   std::optional<std::string> recipient,
                                   std::optional<std::string> thread_id);

struct JobPlanPreviewStep {
  std::string id;
  std::string title;
  friend bool operator==(const JobPlanPreviewStep&, const JobPlanPreviewStep&) = default;
};

// A proposal as shown in a session before it is stored: no JSON form.
struct JobPlanPreview {
  std::string title;
  std::string request_text;
  std::string summary;
  std::vector<JobPlanPreviewStep> steps;
  std::optional<std::string> requested_output_format;
  std::vector<std::string> starter_file_labels;
  std::string source;  // the origin label the caller gives ("plan_mode")
  friend bool operator==(const JobPlanPreview&, const JobPlanPreview&) = default;
};

JobPlanPreview proposal_to_plan_preview(const JobProposal& proposal, std::string source);
JobPlanPreview plan_preview_from_proposal(const JobProposal& proposal, std::string source);

// The "job_intake" member of an object `profile_metadata`, else none.
std::optional<boost::json::value> proposal_initial_input(const JobProposal& proposal);

}  // namespace job
