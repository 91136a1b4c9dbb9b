#pragma once
// The planner's three prompts: the system prompt that fixes its role and output discipline, the request
// prompt that carries the job request and what to plan from, and the repair prompt of the one repair round.
// The planning procedure and the JSON shape live in the "job-planning" skill, which all three name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/proposal/records.hpp"

namespace job {

std::string planner_system_prompt(bool e2e);
// Sections joined by a blank line; optional texts count only when not blank and are kept untrimmed.
std::string planner_request_prompt(std::string_view request_text,
                                   const std::optional<boost::json::value>& job_intake,
                                   std::string_view skill_text, const std::optional<std::string>& guidance,
                                   const std::optional<JobProposal>& existing,
                                   const std::optional<std::string>& workspace_root,
                                   const std::optional<std::string>& planning_context, bool e2e);
std::string planner_repair_prompt(std::string_view request_text, std::string_view previous_output);
// The intake sections of an end-to-end request prompt; empty without an intake.
std::vector<std::string> e2e_planner_prompt_sections(const std::optional<boost::json::value>& job_intake);
std::vector<std::string> e2e_planner_system_guidance();
std::vector<std::string> planner_preferred_skills();

inline constexpr std::string_view kPlanningSkill = "job-planning";

}  // namespace job
