#pragma once
// One skill: a directory holding "SKILL.md" (or "skill.md") whose YAML front matter names and describes it.
// Reading and validating the skill file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/value.hpp"

namespace skills {

struct Skill {
  std::string name;                               // "name"; equals the skill's directory name
  std::string description;                        // "description"; 1 to 1024 UTF-16 code units
  std::optional<std::string> license;             // "license" when it is text
  std::optional<std::string> compatibility;       // "compatibility" when it is text
  std::vector<std::string> allowed_tools;         // "allowed-tools"; empty when missing
  std::optional<platform::json::value> metadata;  // "metadata", any value, unchecked
  std::string location;                           // canonical absolute path of the skill file

  friend bool operator==(const Skill&, const Skill&) = default;
};

// A skill file that fails a check. Its text is the qualified case name; `message` says what is wrong; the
// JSON form is ["SkillFormatError", message].
class SkillFormatError : public platform::NamedError {
 public:
  explicit SkillFormatError(std::string message)
      : NamedError("internal/skills", "SkillFormatError", "SkillFormatError"), message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  boost::json::value to_json() const override;
  // SkillFormatError("<message>") with the message quoted and escaped.
  std::string debug() const;

 private:
  std::string message_;
};

// Raises SkillFormatError: empty, longer than 64 code units, starting or ending with "-", containing "--",
// or (with a non-empty `directory_name`) different from the directory name. No other character rule.
void validate_name(std::string_view name, std::string_view directory_name);
// Raises SkillFormatError: empty, or longer than 1024 code units. Not trimmed.
void validate_description(std::string_view description);

// Reads one skill file. Raises internal::yamd::YamlError for a front matter that does not parse, and
// SkillFormatError for the first failed check, in this order: name, its rules, description, its rules,
// allowed-tools. The body is not kept.
Skill parse_skill_from_content(std::string_view content, std::string_view directory_name,
                               std::string location);

}  // namespace skills
