#pragma once
// The chat replies about proposals: the proposal card, the unsaved plan preview, and the replies after a
// confirmation, a rejection and a failed confirmation. Pure text: lines joined with a single line feed, no
// trailing line feed, nothing truncated.

#include <string>
#include <string_view>

#include "job/proposal/records.hpp"
#include "job/proposal/review.hpp"

namespace job {

// Header, title, quoted status, family (when non-blank), requested output, summary, starter files, the
// steps as "<id>. <title>", and the /confirm, /revise and /reject hints (whatever the status).
std::string render_job_proposal_for_chat(const JobProposal& proposal);
// The in-session plan and the hints to refine, inspect, promote it, or plan it durably.
std::string render_job_plan_preview_for_chat(const JobPlanPreview& preview);
// Six lines without a family (blank), else five with "Compiled as `<family>`." and no status hints.
std::string render_confirmed_job_reply(std::string_view proposal_id, std::string_view title,
                                       std::string_view created, std::string_view job_id,
                                       std::string_view run_id, std::string_view family);
// "Rejected proposal `<id>`."
std::string render_rejected_job_reply(std::string_view proposal_id);
// "Failed to confirm proposal <id>: <error>"
std::string render_confirm_proposal_failure(std::string_view proposal_id, std::string_view error);

}  // namespace job
