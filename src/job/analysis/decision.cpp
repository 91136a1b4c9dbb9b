/*
 * Settles on one decision word for an analysis result. The execution's metadata is asked first,
 * then the configuration's, and the answer text last; a source without a known word passes the
 * question on, and the text path ends in "accepted", so there is always a word. The text is
 * lower-cased once, and the two scans for remaining blockers, one over plain lines and one over
 * JSON-style members, rely on that.
 */
#include "job/analysis/decision.hpp"

#include <array>
#include <vector>

#include "job/memory/service.hpp"
#include "job/metadata.hpp"

namespace job {

namespace {

constexpr std::string_view kWhite = " \t\n\r";
// An asterisk is not in the set, so a "* none" line keeps its asterisk and is not taken for a
// placeholder.
constexpr std::string_view kPayloadPunctuation = " -[]{}'\"`.,;";

// Line starts that end a remaining_blockers section, in lower case because they meet lowered text.
// The section's own header is absent, as it is handled before this check.
constexpr std::array<std::string_view, 12> kMarkerPrefixes = {
    "vantrope_decision:", "repair_decision:",     "result_decision:", "decision:",
    "plan_path:",         "acceptance_criteria:", "validation:",      "validation_commands:",
    "changed_artifacts:", "follow_up_gaps:",      "requires_review:", "notify_vellmar:"};

// Written without white space to match squeezed text. The closing bracket is part of the pattern,
// so ["none","x"] does not pass for ["none"].
constexpr std::array<std::string_view, 8> kEmptyJsonBlockers = {
    R"("remaining_blockers":[])",      R"("remaining_blockers":null)",   R"("remaining_blockers":false)",
    R"("remaining_blockers":"")",      R"("remaining_blockers":"none")", R"("remaining_blockers":["none"])",
    R"("remaining_blockers":["n/a"])", R"("remaining_blockers":["na"])"};

// The result is a view into text and must not outlive it. Once a first character outside the set
// is found, a last one exists too, so the length is at least 1.
std::string_view trim_set(std::string_view text, std::string_view set) {
  auto first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// The decision member written with no or one space after its colon.
bool has_decision_member(std::string_view lowered, std::string_view word) {
  // The closing quote ends the word, so "reviewed" is not taken for "review".
  std::string tight = "\"result_decision\":\"" + std::string(word) + "\"";
  std::string spaced = "\"result_decision\": \"" + std::string(word) + "\"";
  return contains(lowered, tight) || contains(lowered, spaced);
}

std::optional<std::string> decision_of(const std::optional<boost::json::value>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  return normalize_analysis_result_decision(value->get_string());
}

}  // namespace

std::string analysis_result_decision(const AnalysisStepConfig& config, const AnalysisExecution& execution) {
  if (auto word = decision_of(metadata_with_step_metadata(execution.metadata, "result_decision")))
    return *word;
  // An unknown word such as "approved" counts as no answer, here and above, so the next source is
  // asked.
  if (auto text = metadata_string(config.metadata, "result_decision"))
    if (auto word = normalize_analysis_result_decision(*text)) return *word;
  return analysis_result_decision_from_text(execution.content);
}

std::optional<std::string> normalize_analysis_result_decision(std::string_view text) {
  std::string word = lower_ascii(trim_set(text, kWhite));
  for (std::string_view known : {"review", "blocked", "accepted", "no_change"})
    if (word == known) return word;
  return std::nullopt;
}

std::string analysis_result_decision_from_text(std::string_view text) {
  std::string lowered = lower_ascii(text);
  // The order of the checks is the precedence: blocked, no_change, review. The repair_decision
  // markers are found anywhere in the text, but only with exactly one space after the colon.
  if (contains(lowered, "repair_decision: needs_external_owner") ||
      contains(lowered, "repair_decision: blocked") || remaining_blockers_has_content(lowered) ||
      json_remaining_blockers_has_content(lowered) || has_decision_member(lowered, "blocked"))
    return "blocked";
  if (contains(lowered, "repair_decision: no_change") || has_decision_member(lowered, "no_change"))
    return "no_change";
  if (contains(lowered, "repair_decision: review") || has_decision_member(lowered, "review")) return "review";
  return "accepted";
}

bool remaining_blockers_has_content(std::string_view lowered) {
  constexpr std::string_view kHeader = "remaining_blockers:";
  bool in_section = false;
  std::size_t start = 0;
  // The <= gives the text after the last newline its own pass, even when it is empty; end is then
  // the size, and start = end + 1 ends the loop.
  while (start <= lowered.size()) {
    auto end = lowered.find('\n', start);
    if (end == std::string_view::npos) end = lowered.size();
    std::string_view line = trim_set(lowered.substr(start, end - start), kWhite);
    start = end + 1;
    if (line.empty()) continue;
    if (has_text_prefix(line, kHeader)) {
      std::string rest = normalize_blocker_payload(line.substr(kHeader.size()));
      // A payload on the header line decides alone: "none" gives false, "db down" gives true, and
      // later lines are not read. For "[]" the trimming leaves nothing, so the lines below are
      // scanned.
      if (!trim_set(rest, kWhite).empty()) return !blocker_payload_is_empty(rest);
      in_section = true;
      continue;
    }
    if (!in_section) continue;
    // Blank lines and placeholders do not close the section, a marker line does. The first line
    // that is none of these counts as a blocker.
    if (is_result_marker_line(line)) return false;
    if (blocker_payload_is_empty(line)) continue;
    return true;
  }
  return false;
}

bool json_remaining_blockers_has_content(std::string_view lowered) {
  std::string squeezed;
  squeezed.reserve(lowered.size());
  for (char c : lowered)
    if (kWhite.find(c) == std::string_view::npos) squeezed.push_back(c);
  if (!contains(squeezed, R"("remaining_blockers":)")) return false;
  // One empty form anywhere in the text answers for the whole of it.
  for (std::string_view empty : kEmptyJsonBlockers)
    if (contains(squeezed, empty)) return false;
  // Only a list or a string counts as content; a value such as 3 gives false.
  return contains(squeezed, R"("remaining_blockers":[)") || contains(squeezed, R"("remaining_blockers":")");
}

std::string normalize_blocker_payload(std::string_view text) {
  return std::string(trim_set(trim_set(text, kWhite), kPayloadPunctuation));
}

bool blocker_payload_is_empty(std::string_view text) {
  std::string payload = normalize_blocker_payload(text);
  // Compared whole and in lower case: "none" is empty, "none yet" is not, and the caller has to
  // lower the text first.
  for (std::string_view placeholder : {"", "none", "no", "n/a", "na", "null", "false"})
    if (payload == placeholder) return true;
  return false;
}

bool is_result_marker_line(std::string_view line) {
  // A bullet that quotes a marker key is still an item of the blocker list and does not end it.
  if (has_text_prefix(line, "-")) return false;
  for (std::string_view prefix : kMarkerPrefixes)
    if (has_text_prefix(line, prefix)) return true;
  return false;
}

bool has_text_prefix(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

std::optional<std::string> analysis_result_content_contract(const AnalysisStepConfig& config) {
  return metadata_string(config.metadata, "result_content_json_contract");
}

}  // namespace job
