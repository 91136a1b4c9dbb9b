/*
 * Turns the text of one skill file into a checked Skill, or throws a SkillFormatError for the
 * first rule it breaks. The parser hands over the YAML front matter as a JSON object, the helpers
 * in the unnamed namespace take typed members out of it, and the two validators judge the text.
 * Checks run in statement order, so a file with several mistakes reports the earliest alone. The
 * functions keep no state between calls.
 */
#include "skills/skill.hpp"

#include "internal/yamd/yamd.hpp"
#include "platform/text/utf.hpp"

namespace skills {

namespace json = platform::json;

boost::json::value SkillFormatError::to_json() const {
  return boost::json::array{boost::json::value("SkillFormatError"), boost::json::value(message_)};
}

std::string SkillFormatError::debug() const {
  std::string quoted;
  json::write_string(quoted, message_);
  return "SkillFormatError(" + quoted + ")";
}

void validate_name(std::string_view name, std::string_view directory_name) {
  if (name.empty()) throw SkillFormatError("Field 'name' must be a non-empty string");
  if (platform::utf::utf16_length(name) > 64) throw SkillFormatError("Skill name exceeds 64 character limit");
  // front() and back() are undefined on an empty view, so the empty check has to stay first.
  if (name.front() == '-' || name.back() == '-')
    throw SkillFormatError("Skill name cannot start or end with a hyphen");
  if (name.find("--") != std::string_view::npos)
    throw SkillFormatError("Skill name cannot contain consecutive hyphens");
  if (!directory_name.empty() && directory_name != name)
    throw SkillFormatError("Directory name must match skill name");
}

void validate_description(std::string_view description) {
  if (description.empty()) throw SkillFormatError("Field 'description' must be a non-empty string");
  if (platform::utf::utf16_length(description) > 1024)
    throw SkillFormatError("Description exceeds 1024 character limit");
}

namespace {

std::string required_text(const json::object& front, std::string_view key) {
  const json::value* v = front.if_contains(key);
  if (v == nullptr) throw SkillFormatError("Missing field '" + std::string(key) + "'");
  if (!v->is_string())
    throw SkillFormatError("Field '" + std::string(key) + "' must be a string, got " + json::write(*v));
  return std::string(v->as_string());
}

// Unlike required_text, a value of the wrong type counts as absent: `compatibility: 7` gives
// nullopt and no error.
std::optional<std::string> optional_text(const json::object& front, std::string_view key) {
  const json::value* v = front.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::vector<std::string> allowed_tools(const json::object& front) {
  const json::value* v = front.if_contains("allowed-tools");
  if (v == nullptr) return {};
  std::vector<std::string> tools;
  if (v->is_string()) {
    std::string_view text = v->as_string();
    std::size_t start = 0;
    for (;;) {
      auto space = text.find(' ', start);
      // Without a further space, `space` is npos and the count is still large enough for substr to
      // clamp to the rest. "read  write" gives "read", "" and "write"; an empty string gives one
      // empty entry.
      tools.emplace_back(text.substr(start, space - start));
      if (space == std::string_view::npos) return tools;
      start = space + 1;
    }
  }
  if (v->is_array()) {
    bool all_text = true;
    for (const auto& item : v->as_array()) {
      if (!item.is_string()) {
        all_text = false;
        break;
      }
      tools.emplace_back(item.as_string());
    }
    // A list with one non-string item drops what was gathered and falls through to the throw,
    // which prints the whole value.
    if (all_text) return tools;
  }
  throw SkillFormatError("Field 'allowed-tools' must be a space-delimited string or array of strings, got " +
                         json::write(*v));
}

}  // namespace

Skill parse_skill_from_content(std::string_view content, std::string_view directory_name,
                               std::string location) {
  const internal::yamd::Document doc = internal::yamd::parse(content);
  const json::object& front = doc.front_matter;
  Skill skill;
  skill.name = required_text(front, "name");
  validate_name(skill.name, directory_name);
  skill.description = required_text(front, "description");
  validate_description(skill.description);
  skill.license = optional_text(front, "license");
  skill.compatibility = optional_text(front, "compatibility");
  skill.allowed_tools = allowed_tools(front);
  // Copied, because the pointer refers into `doc`, which ends with this call. An explicit null is
  // kept as a JSON null, distinct from a missing key.
  if (const json::value* metadata = front.if_contains("metadata")) skill.metadata = *metadata;
  skill.location = std::move(location);
  return skill;
}

}  // namespace skills
