#pragma once
// Small pure helpers the job system shares around resuming and waiting for input: the operator's resume
// instruction in a run input, the waiting-for-input and best-effort settings of step metadata and job
// configurations, generic missing-input texts, string settings of metadata objects, and the words a
// controller iteration records for a finished run. None of them fails or looks beyond its arguments.
//
// The job-config variants of the settings are in job/job_config.hpp. Settings lookups descend through nested
// "step_metadata" (else "metadata") objects; JSON true and false are answers, any other value is none.

#include <optional>
#include <string>
#include <string_view>

#include "job/app/config.hpp"
#include "job/engine/engine.hpp"
#include "job/engine/workflow.hpp"
#include "job/store/records.hpp"
#include "platform/json/value.hpp"

namespace job {

// The text trimmed, or none when blank.
std::optional<std::string> adaptive_resume_instruction_text(std::string_view text);

// The first string "resume_content" found following "resume_input" members, trimmed (none when blank);
// without one, the scan of the value's compact JSON text.
std::optional<std::string> resume_instruction_from_json(const boost::json::value& value);
std::optional<std::string> resume_instruction_from_input(const std::optional<boost::json::value>& input);
std::optional<std::string> resume_instruction_from_context(const WorkflowStepContext& context);
// The raw text after the first `"resume_content":"` up to the next double quotation mark, trimmed; escape
// sequences are not decoded.
std::optional<std::string> resume_instruction_from_serialized_json(std::string_view text);

std::optional<bool> waiting_for_input_disabled_from_metadata(const boost::json::value& metadata);
std::optional<bool> best_effort_on_missing_input_from_metadata(const boost::json::value& metadata);
// The step config's setting, else the job config's, else false.
bool workflow_disable_waiting_for_input(const WorkflowStepDefinition& step, const JobDefinition& definition);

// Empty, or one of the stock phrases that ask for inputs without naming any (trimmed, lower-cased).
bool generic_missing_input_text(std::string_view text);
// A top-level string member that is not blank, trimmed.
std::optional<std::string> provider_metadata_string(const boost::json::value& metadata, std::string_view key);
// A string member that is not blank, unchanged; else the same for `second_key`.
std::optional<std::string> mapped_object_string(const boost::json::value& value, std::string_view key,
                                                std::optional<std::string_view> second_key = std::nullopt);

// "next_iteration" (any value), else an object "next".
std::optional<boost::json::value> decision_next_iteration(const boost::json::value& decision);
std::string completed_iteration_status(RunStatus status);
std::optional<std::string> completed_iteration_decision(RunStatus status);

}  // namespace job
