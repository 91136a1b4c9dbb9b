#pragma once
// Reading a planner model's reply: pulling the plan object out of free-form text, judging whether the plan
// is decomposed finely enough for the request, and building the proposal (or the fallback's summary).

#include <optional>
#include <string>
#include <string_view>

#include "job/proposal/plan.hpp"

namespace job {

// The plan object of a reply: the JSON object that starts at the reply's first "{" (prose, fences and
// trailing text around it are ignored), read as a planner payload. None when there is no such object or it
// does not read as a payload. One pass over the reply: a JSON object is self-delimiting, so of all texts
// from that "{" to a later "}" only the one ending where the object closes can parse.
std::optional<ProposalPlanPayload> maybe_parse_payload(std::string_view reply);

// The proposal of an accepted plan, built on `base` (the base draft when none is given): title, summary,
// tags and steps from the payload where it has them; status Draft; updated_at = now.
JobProposal proposal_payload_to_proposal(std::string id, std::string request_text,
                                         const ProposalPlanPayload& payload, JobTime now,
                                         std::optional<std::string> channel_id,
                                         std::optional<std::string> account_id,
                                         std::optional<std::string> recipient,
                                         std::optional<std::string> thread_id,
                                         const std::optional<JobProposal>& base = std::nullopt);

// The proposal with its summary replaced by "Planner fallback used: <reason>." and, when the preview is not
// blank, ". Planner output preview: " and the preview cut to 240 units.
JobProposal proposal_with_planner_diagnostic(JobProposal proposal, std::string_view reason,
                                             const std::optional<std::string>& preview);

bool request_prefers_multi_step_plan(std::string_view request_text);
bool is_generic_single_execute_plan(const ProposalPlanPayload& payload);
bool is_under_decomposed_plan(const ProposalPlanPayload& payload, std::string_view request_text);

inline constexpr std::string_view kPlannerExecutorFailed = "analysis executor failed";
inline constexpr std::string_view kPlannerNotJson = "model output was not valid proposal JSON";
inline constexpr std::string_view kPlannerUnderDecomposed =
    "planner returned an under-decomposed plan even after repair";

}  // namespace job
