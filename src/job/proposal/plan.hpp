#pragma once
// The planner payload: the JSON plan a model writes, read leniently (alias keys tried in a fixed order,
// blank texts count as absent, ill-typed optional values dropped), and its normalisation into proposal
// steps. Also the two fallbacks every planned proposal rests on: the one-step generic plan and the base
// draft. Texts are trimmed of tab, line feed, carriage return and space; lengths count UTF-16 code units.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/proposal/records.hpp"

namespace job {

struct ProposalPlanStepPayload {
  std::optional<std::string> id;
  std::string title;
  std::string prompt;
  std::optional<std::string> kind;
  std::optional<boost::json::value> metadata;
  std::optional<std::string> child_profile;
  std::optional<std::string> execution_mode;
  std::optional<std::string> execution_target;
  std::optional<bool> include_parent_outputs;
  std::optional<std::int32_t> max_depth;

  // Only the first key of each alias list is written, so a written step reads back unchanged.
  boost::json::value to_json() const;
  static ProposalPlanStepPayload from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ProposalPlanStepPayload&, const ProposalPlanStepPayload&) = default;
};

struct ProposalPlanPayload {
  std::optional<std::string> title;
  std::optional<std::string> summary;  // untrimmed
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<ProposalPlanStepPayload>> steps;

  boost::json::value to_json() const;
  static ProposalPlanPayload from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ProposalPlanPayload&, const ProposalPlanPayload&) = default;
};

// The trimmed text of a JSON string that is not blank, else none.
std::optional<std::string> non_blank_string_or_none(const boost::json::value* v);
// The non-blank strings of a JSON array, trimmed and joined by line feeds; none when nothing is left.
std::optional<std::string> non_blank_string_array_lines(const boost::json::value* v);

// One proposal step per payload step (the generic plan when there are none). Model-written metadata never
// carries "provider_command": that key names a program the system runs, so only the system may set it.
std::vector<JobProposalStep> normalized_plan_steps(const ProposalPlanPayload& payload,
                                                   std::string_view request_text);
std::vector<JobProposalStep> generic_proposal_steps(std::string_view request_text);
// A "job.analysis" step with these values and nothing else set.
JobProposalStep analysis_proposal_step(std::string id, std::string title, std::string prompt,
                                       boost::json::value metadata);
// "job", then "summary" and "monitoring" when the lowered request mentions them.
std::vector<std::string> infer_job_tags(std::string_view request_text);
// The trimmed id, or "step_<position + 1>" when it is absent or blank.
std::string normalize_proposal_step_id(std::size_t position, const ProposalPlanStepPayload& step);
std::string step_kind_or_default(const ProposalPlanStepPayload& step);
boost::json::object step_metadata_with_aliases(const ProposalPlanStepPayload& step);
// The base object's members (when it is an object), then each present override set in order.
boost::json::object merge_step_metadata(
    const boost::json::value* base,
    const std::vector<std::pair<std::string, std::optional<boost::json::value>>>& overrides);

// Makes `p` a new Draft of the chat it came from: status Draft, the origin fields, created_at and updated_at
// both `now`.
void start_draft_from_chat(JobProposal& p, JobTime now, std::optional<std::string> channel_id,
                           std::optional<std::string> account_id, std::optional<std::string> recipient,
                           std::optional<std::string> thread_id);
// The base draft that planning starts from and falls back to.
JobProposal draft_job_proposal(std::string id, std::string request_text, JobTime now,
                               std::optional<std::string> channel_id, std::optional<std::string> account_id,
                               std::optional<std::string> recipient, std::optional<std::string> thread_id);

// The trimmed text, cut to `limit` code units ending in "..." when longer; never splits a surrogate pair.
std::string compact_preview(std::string_view text, std::size_t limit);

// The key that names a program the system runs for a step; the system alone writes it.
inline constexpr std::string_view kProviderCommandKey = "provider_command";

}  // namespace job
