#pragma once
// The child proposal of a needs-subplan verdict: one step per substep ("step_1", "step_2", ...; kind
// "job.delegate" for a substep kind of "delegate" or "job.delegate", else "job.analysis"), the tags "job"
// and "adaptive-subplan", family "generic", status Draft, and the parent step's policy metadata as profile
// metadata and merged into every step's metadata (over the step's isolation metadata).
//
// Policy metadata keys, in order, each only when its rule gives a value: "timeout_ms", "max_total_tokens"
// (request metadata numbers, 32-bit rule), "disable_waiting_for_input", "best_effort_on_missing_input"
// (request metadata booleans), "model" (the config's model, else the request's; not blank or "default"),
// "system_prompt" (request metadata, else the config's; not blank), "preferred_skills" (the config's, else
// the request metadata's; not empty), then always "enable_tools", "web_search" and "tool_contract", and
// "provider_subplan_execution": true for a provider-derived request. All functions are pure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/analysis/config.hpp"
#include "job/analysis/request.hpp"
#include "job/engine/engine.hpp"
#include "job/proposal/records.hpp"
#include "job/subplan/verdict.hpp"
#include "job/time.hpp"
#include "platform/json/value.hpp"

namespace job {

JobProposal adaptive_subplan_proposal(std::string id, std::string title, std::string request_text,
                                      std::string summary,
                                      const std::vector<AdaptiveSubstepPayload>& substeps,
                                      const boost::json::value& metadata,
                                      const std::optional<std::string>& execution_mode,
                                      const std::optional<std::string>& execution_target, JobTime now);
// The config metadata's "proposal_step_title" (top level, not blank, as stored), else the verdict's
// summary, else "Subplan for <step id>".
std::string adaptive_subplan_title(const AnalysisStepConfig& config, const WorkflowStepContext& context,
                                   const AdaptiveAnalysisEnvelope& envelope);
std::string adaptive_subplan_summary(const AdaptiveAnalysisEnvelope& envelope);
boost::json::object adaptive_subplan_policy_metadata(const AnalysisRequest& request,
                                                     const AnalysisStepConfig& config);
// Nested lookup; a string trimmed and not blank.
std::optional<std::string> adaptive_subplan_string_metadata(const boost::json::value& metadata,
                                                            std::string_view key);
// Nested lookup; the non-blank string elements of an array, trimmed.
std::vector<std::string> adaptive_subplan_string_array_metadata(const boost::json::value& metadata,
                                                                std::string_view key);
// A provider execution mode, or request metadata holding "extension_task_id" (any value) or
// "provider_subplan_execution": true.
bool adaptive_subplan_provider_derived(const AnalysisRequest& request);

}  // namespace job
