#pragma once
// What review of a proposal needs besides the store: the refusal of non-drafts, and the promotion of
// an in-session plan candidate to a durable draft.

#include <optional>
#include <string>
#include <string_view>

#include "job/proposal_records.hpp"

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

// The "job_intake" member of an object `profile_metadata`, else none.
std::optional<boost::json::value> proposal_initial_input(const JobProposal& proposal);

}  // namespace job
