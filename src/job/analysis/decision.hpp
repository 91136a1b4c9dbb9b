#pragma once
// The decision word of an analysis result: "accepted", "review", "blocked" or "no_change". Taken from an
// explicit "result_decision" of the execution's metadata (searched through nested step metadata), else of
// the step configuration's metadata (top level only), else from the answer text: decision marker lines,
// JSON-style decision members and a scan of the remaining blockers, blocker evidence winning over every
// review or no-change marker. Every function is pure and accepts any text.

#include <optional>
#include <string>
#include <string_view>

#include "job/analysis/config.hpp"
#include "job/analysis/request.hpp"

namespace job {

std::string analysis_result_decision(const AnalysisStepConfig& config, const AnalysisExecution& execution);
// Trimmed and lower-cased, one of the four words; else none.
std::optional<std::string> normalize_analysis_result_decision(std::string_view text);
std::string analysis_result_decision_from_text(std::string_view text);
// Both take the lower-cased text.
bool remaining_blockers_has_content(std::string_view lowered);
bool json_remaining_blockers_has_content(std::string_view lowered);
// Trimmed of white space, then of the list punctuation " -[]{}'\"`.,;" at both ends.
std::string normalize_blocker_payload(std::string_view text);
// The normalized payload is "", "none", "no", "n/a", "na", "null" or "false".
bool blocker_payload_is_empty(std::string_view text);
// A trimmed, lower-cased line that starts with one of the result marker keys (never a "-" bullet).
bool is_result_marker_line(std::string_view line);
bool has_text_prefix(std::string_view text, std::string_view prefix);
// The top-level string "result_content_json_contract" of the configuration's metadata.
std::optional<std::string> analysis_result_content_contract(const AnalysisStepConfig& config);

}  // namespace job
