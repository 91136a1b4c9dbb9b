/*
 * Reads resume instructions, waiting-for-input settings and iteration details out of loosely
 * shaped JSON, and maps run statuses to iteration words. Most lookups answer an optional, so that
 * a caller can tell an unset value from a set one and apply its own fallback. Resume lookups all
 * end in the same trimming step, which turns blank text into none.
 */
#include "job/analysis/resume.hpp"

#include <array>

#include "job/memory/service.hpp"
#include "job/metadata.hpp"

namespace job {

namespace {

namespace json = boost::json;

// None means missing or not a boolean, which is kept apart from an explicit false;
// workflow_disable_waiting_for_input depends on that difference.
std::optional<bool> descending_bool(const json::value& v, std::string_view key) {
  std::optional<json::value> found = metadata_with_step_metadata(v, key);
  if (!found || !found->is_bool()) return std::nullopt;
  return found->get_bool();
}

}  // namespace

std::optional<std::string> adaptive_resume_instruction_text(std::string_view text) {
  std::string_view trimmed = trim_job_text(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Follows nested "resume_input" members down to the first string "resume_content":
// {"resume_input":{"resume_content":" go "}} gives "go". A blank string ends the search with none,
// while a "resume_content" of another type is passed over.
std::optional<std::string> resume_instruction_from_json(const json::value& value) {
  const json::value* current = &value;
  while (const json::object* o = current->if_object()) {
    if (const json::value* content = o->if_contains("resume_content"); content && content->is_string())
      return adaptive_resume_instruction_text(content->get_string());
    const json::value* next = o->if_contains("resume_input");
    if (!next) break;
    current = next;
  }
  // Reached when the chain ends without a string. Searching the serialized text of the last value
  // also finds content under other keys: {"a":{"resume_content":"x"}} gives "x".
  return resume_instruction_from_serialized_json(platform::json::write(*current));
}

std::optional<std::string> resume_instruction_from_input(const std::optional<json::value>& input) {
  if (!input) return std::nullopt;
  return resume_instruction_from_json(*input);
}

std::optional<std::string> resume_instruction_from_context(const WorkflowStepContext& context) {
  return resume_instruction_from_input(context.input);
}

std::optional<std::string> resume_instruction_from_serialized_json(std::string_view text) {
  // The marker has no space after the colon, so only compactly written JSON matches.
  static constexpr std::string_view kMarker = "\"resume_content\":\"";
  const std::size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + kMarker.size();
  const std::size_t end = text.find('"', from);
  if (end == std::string_view::npos) return std::nullopt;
  return adaptive_resume_instruction_text(text.substr(from, end - from));
}

std::optional<bool> waiting_for_input_disabled_from_metadata(const json::value& metadata) {
  return descending_bool(metadata, "disable_waiting_for_input");
}

std::optional<bool> best_effort_on_missing_input_from_metadata(const json::value& metadata) {
  return descending_bool(metadata, "best_effort_on_missing_input");
}

bool workflow_disable_waiting_for_input(const WorkflowStepDefinition& step, const JobDefinition& definition) {
  // The step's own setting wins in both directions: false on the step overrides true on the job.
  // With neither set, waiting stays enabled.
  if (std::optional<bool> own = descending_bool(step.config, "disable_waiting_for_input")) return *own;
  return disable_waiting_for_input_in_job_config(definition.config).value_or(false);
}

// Blank text counts as generic too. Otherwise the whole text must equal a phrase: " Missing Inputs
// " matches, but "missing inputs: budget" says something specific and does not.
bool generic_missing_input_text(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kPhrases{
      "analysis requires additional inputs.", "analysis requires additional inputs",
      "additional inputs required", "missing inputs", "more information is required"};
  const std::string normalized = lower_ascii(trim_job_text(text));
  if (normalized.empty()) return true;
  for (std::string_view phrase : kPhrases)
    if (normalized == phrase) return true;
  return false;
}

std::optional<std::string> provider_metadata_string(const json::value& metadata, std::string_view key) {
  std::optional<std::string> v = metadata_string(metadata, key);
  if (!v) return std::nullopt;
  return adaptive_resume_instruction_text(*v);
}

// Tries the second key only when the first gives no text or blank text. The text found is returned
// untrimmed, unlike in provider_metadata_string: " a " stays " a ".
std::optional<std::string> mapped_object_string(const json::value& value, std::string_view key,
                                                std::optional<std::string_view> second_key) {
  auto usable = [&](std::string_view k) -> std::optional<std::string> {
    std::optional<std::string> v = metadata_string(value, k);
    if (!v || trim_job_text(*v).empty()) return std::nullopt;
    return v;
  };
  if (std::optional<std::string> v = usable(key)) return v;
  if (second_key) return usable(*second_key);
  return std::nullopt;
}

std::optional<json::value> decision_next_iteration(const json::value& decision) {
  const json::object* o = decision.if_object();
  if (!o) return std::nullopt;
  // "next_iteration" wins with a value of any type, even null, which is returned as a present JSON
  // null without a look at "next". The shorter key counts only when it holds an object.
  if (const json::value* v = o->if_contains("next_iteration")) return *v;
  if (const json::value* v = o->if_contains("next"); v && v->is_object()) return *v;
  return std::nullopt;
}

std::string completed_iteration_status(RunStatus status) {
  switch (status) {
    case RunStatus::Pending:
      return "pending";
    case RunStatus::Running:
      return "active";
    case RunStatus::WaitingForInput:
      return "waiting_input";
    case RunStatus::Succeeded:
      return "completed";
    case RunStatus::Failed:
      return "failed";
    case RunStatus::Cancelled:
      return "cancelled";
  }
  // Covers a value outside the listed enumerators; the switch has no default, so compilers can
  // warn when a new status is not handled.
  return "pending";
}

// Only ended runs carry a decision; pending, running and waiting ones give none, as would any
// status added later without a case here.
std::optional<std::string> completed_iteration_decision(RunStatus status) {
  switch (status) {
    case RunStatus::Succeeded:
      return "accepted";
    case RunStatus::Failed:
      return "rejected";
    case RunStatus::Cancelled:
      return "cancelled";
    default:
      return std::nullopt;
  }
}

}  // namespace job
