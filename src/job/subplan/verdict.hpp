#pragma once
// The adaptive verdict of an analysis step: the small JSON object in which a model says whether the step's
// output stands ("completed"), needs operator input ("needs_input") or should grow into a child subplan
// ("needs_subplan"), and the helpers around it: the missing-input lists shown to the operator and the
// configured depth limit of subplans.
//
// A verdict is the whole text, one JSON object:
//   {"verdict":"needs_subplan","summary":"...","suggested_substeps":[{"title":"...","prompt":"...","kind":"..."}]}
// "verdict" is required; "summary", "missing_inputs" (strings), "suggested_substeps" and "substeps" (substep
// objects with a required "title") are optional. Parsing never fails: a text that is not exactly one such
// object (prose around it, a fenced block, trailing words, an array) gives no verdict, and an ill-typed
// optional member only drops that member. Trimming means space, tab, LF and CR, nothing else.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/analysis/config.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace job {

struct AdaptiveSubstepPayload {
  std::string title;                  // trimmed, not blank
  std::string prompt;                 // trimmed, not blank; the title when the object has no usable prompt
  std::optional<std::string> kind{};  // trimmed; absent when missing, not a string or blank
  friend bool operator==(const AdaptiveSubstepPayload&, const AdaptiveSubstepPayload&) = default;
};

struct AdaptiveAnalysisEnvelope {
  std::string verdict;  // trimmed, not blank, case as written
  std::optional<std::string> summary{};
  std::optional<std::vector<std::string>> missing_inputs{};                 // never empty when present
  std::optional<std::vector<AdaptiveSubstepPayload>> suggested_substeps{};  // never empty when present
  std::optional<std::vector<AdaptiveSubstepPayload>> substeps{};            // never empty when present
  friend bool operator==(const AdaptiveAnalysisEnvelope&, const AdaptiveAnalysisEnvelope&) = default;
};

std::optional<AdaptiveAnalysisEnvelope> parse_adaptive_analysis_envelope(std::string_view text);
// A JSON string member trimmed; absent when missing, of another type or blank.
std::optional<std::string> adaptive_json_string_field(const boost::json::object& object,
                                                      std::string_view key);
// The non-blank string elements of an array member, trimmed, in order; absent when none.
std::optional<std::vector<std::string>> adaptive_json_string_array_field(const boost::json::object& object,
                                                                         std::string_view key);
// The elements of an array member that read as substeps; absent when none.
std::optional<std::vector<AdaptiveSubstepPayload>> adaptive_json_substeps_field(
    const boost::json::object& object, std::string_view key);
std::optional<AdaptiveSubstepPayload> parse_adaptive_substep(const boost::json::value& value);
// A whole-text JSON object with "packet_type" "wardel.plan.packet.v1" and "status" "ok" (both trimmed).
bool is_completed_wardel_plan_packet(std::string_view text);
// The step metadata's "disable_adaptive" (nested lookup) is the JSON literal true.
bool analysis_adaptive_disabled(const AnalysisStepConfig& config);

// ---- missing inputs and the depth limit ----

// The list without its generic items (generic_missing_input_text); the others unchanged and in order.
std::vector<std::string> normalize_missing_inputs_list(const std::optional<std::vector<std::string>>& items);
// The items of the text's list lines ("- ", "* ", "• ", or one digit 1-9 and ". " on a line of at least four
// code units), trimmed, without generic ones and without exact repeats, in order of first appearance.
std::vector<std::string> heuristic_missing_inputs_from_text(std::string_view text);

inline constexpr std::int32_t kDefaultAdaptiveSubplanMaxDepth = 5;
// jobs.analysis.adaptive.max_depth of a configuration document: a JSON number truncated toward zero and
// saturated to the 32-bit range (NaN 0); none when a level is missing or of another type.
std::optional<std::int32_t> configured_adaptive_subplan_max_depth_from_json(
    const std::optional<boost::json::value>& document);
// The first configuration candidate (the working directory's suite, then the home's) that reads, parses
// and gives a value. Never fails; reads the files afresh on every call.
platform::Task<std::optional<std::int32_t>> configured_adaptive_subplan_max_depth(
    std::string working_directory, std::optional<std::string> home);

}  // namespace job
