/*
 * Turns the loosely formatted output of a provider or model into JSON values and typed fields, and
 * builds the short texts that results carry. Free text goes through extract_first_json_object
 * before it reaches the parser; parse_provider_task_payload then reports why a parse failed, while
 * provider_task_embedded_json just gives none. The field readers go through member, so a missing
 * key and a value that is not an object look the same to their callers. The functions share no
 * state and can be called in any order.
 */
#include "job/provider_task/text.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "internal/text/text.hpp"
#include "job/paths.hpp"
#include "platform/text/utf.hpp"

namespace job {

namespace {

using platform::utf::trim_blanks;

// Counted in UTF-16 units, not bytes: an id of 80 two-byte letters takes 160 bytes in UTF-8 and
// still passes unchanged.
constexpr std::size_t kResultTaskIdLimit = 80;
constexpr std::size_t kPlanSummaryTitles = 3;

// Takes a pointer so that the null from member can be passed straight in. Duplicates and order are
// kept: [" a ","",3,"b","a"] gives a, b, a.
std::vector<std::string> trimmed_strings(const boost::json::value* v) {
  std::vector<std::string> out;
  const auto* array = v ? v->if_array() : nullptr;
  if (!array) return out;
  for (const auto& item : *array) {
    const auto* s = item.if_string();
    if (!s) continue;
    auto text = trim_blanks(std::string_view(*s));
    if (!text.empty()) out.emplace_back(text);
  }
  return out;
}

// The pointer leads into v, so it must not outlive v or a change to it.
const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  const auto* object = v.if_object();
  return object ? object->if_contains(key) : nullptr;
}

}  // namespace

std::optional<std::string> extract_first_json_object(std::string_view text) {
  auto trimmed = trim_blanks(text);
  if (trimmed.empty()) return std::nullopt;
  // Text after the object stays in the answer here, so {"a":1} and more fails later in the parser
  // instead of being cut without notice.
  if (trimmed.front() == '{') return std::string(trimmed);
  auto start = text.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  // The scan starts on the opening brace, which raises depth to 1 before a closing one can be met,
  // so the unsigned count does not drop below zero.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // A backslash shields exactly one character: \" stays inside the string, while in \\" the
      // quote closes it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // For {"x":{"y":2}} after, depth runs 1, 2, 1, 0 and the cut ends with the second closing
      // brace.
      if (--depth == 0) return std::string(text.substr(start, i - start + 1));
    }
  }
  // A later object is not tried: in x { then {"a":1} depth ends at 1, so the answer is none.
  return std::nullopt;
}

std::variant<boost::json::value, std::string> parse_provider_task_payload(std::string_view text,
                                                                          std::string_view label) {
  auto trimmed = trim_blanks(text);
  if (trimmed.empty()) return "Provider task " + std::string(label) + " returned empty stdout";
  auto object = extract_first_json_object(trimmed);
  // The view borrows from object, which must stay alive until the parse is done. With no object
  // the whole text is parsed, so [1,2] yields an array and callers must check the type.
  std::string_view candidate = object ? std::string_view(*object) : trimmed;
  try {
    return platform::json::parse(candidate, platform::json::kMaxDepth);
  } catch (const platform::json::ParseError& e) {
    return "Provider task " + std::string(label) + " returned invalid JSON: " + e.what();
  }
}

std::optional<boost::json::value> provider_task_embedded_json(std::string_view text) {
  auto object = extract_first_json_object(trim_blanks(text));
  if (!object) return std::nullopt;
  try {
    return platform::json::parse(*object, platform::json::kMaxDepth);
  } catch (const platform::json::ParseError&) {
    return std::nullopt;
  }
}

std::optional<std::string> provider_task_json_string_field(const boost::json::value& v,
                                                           std::string_view key) {
  const auto* value = member(v, key);
  const auto* s = value ? value->if_string() : nullptr;
  if (!s) return std::nullopt;
  auto text = trim_blanks(std::string_view(*s));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::vector<std::string> provider_task_json_string_array_field(const boost::json::value& v,
                                                               std::string_view key) {
  return trimmed_strings(member(v, key));
}

std::optional<bool> provider_task_json_bool_field(const boost::json::value& v, std::string_view key) {
  const auto* value = member(v, key);
  // The string "true" and the number 1 count as absent, not as true.
  if (!value || !value->is_bool()) return std::nullopt;
  return value->get_bool();
}

std::vector<std::string> provider_metadata_string_array(const boost::json::value& metadata,
                                                        std::string_view key) {
  return trimmed_strings(member(metadata, key));
}

std::string join_bullets(const std::vector<std::string>& items) {
  if (items.empty()) return "- none";
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += '\n';
    out += "- ";
    out += item;
  }
  return out;
}

std::optional<std::string> plan_summary_from_json(const boost::json::value& v) {
  // The loop moves on instead of returning, so a "plan" that is missing, not an array or without
  // titles still lets "steps" supply them.
  for (std::string_view key : {"plan", "steps"}) {
    const auto* list = member(v, key);
    const auto* array = list ? list->if_array() : nullptr;
    if (!array) continue;
    std::vector<std::string> titles;
    for (const auto& item : *array) {
      // Counts titles kept, not entries seen: an entry without a title does not use up one of the
      // three places.
      if (titles.size() == kPlanSummaryTitles) break;
      auto title = provider_task_json_string_field(item, "title");
      if (!title) title = provider_task_json_string_field(item, "step");
      if (title) titles.push_back(std::move(*title));
    }
    if (titles.empty()) continue;
    std::string out = "Completed provider task using plan steps: ";
    for (std::size_t i = 0; i < titles.size(); ++i) {
      if (i > 0) out += ", ";
      out += titles[i];
    }
    out += '.';
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> provider_task_canonical_title(std::string_view kind) {
  auto k = internal::text::ascii_lower(trim_blanks(kind));
  if (k == "review") return "Review pending book updates";
  if (k == "review_finalize") return "Finalize bootstrap review";
  if (k == "knowledge_revise") return "Revise knowledge surfaces";
  if (k == "bootstrap_gather") return "Gather bootstrap materials";
  if (k == "source_materialize") return "Materialize durable source pages";
  return std::nullopt;
}

std::string hash_text(std::string_view text) {
  // The sign is dropped so that the text is digits only and can follow a "-" in an id; two hashes
  // that differ just in sign give the same text.
  auto h = static_cast<std::int64_t>(string_hash(text));
  return std::to_string(h < 0 ? -h : h);
}

std::string provider_task_result_task_id(const ProviderTaskSpec& spec) {
  auto id = trim_blanks(spec.id);
  if (platform::utf::utf16_length(id) <= kResultTaskIdLimit) return std::string(id);
  auto title = provider_task_canonical_title(spec.kind).value_or(spec.kind);
  // The hash is taken from the trimmed id, so blanks around a long id do not change the name it
  // gets.
  return "provider-" + safe_step_file_segment(title) + "-" + hash_text(id);
}

}  // namespace job
