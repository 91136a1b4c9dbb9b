#pragma once
// The kinds of runtime resource the resource tools list and read, and the JSON forms of their metadata.

#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"

namespace tools::resources {

enum class ResourceKind { File, Skill, Worktree, Provider };

// "File", "Skill", "Worktree" or "Provider".
platform::json::value to_json(ResourceKind k);

// A resource kind as a member of a written record: its case name.
struct KindForm {
  static platform::json::value encode(ResourceKind k) { return to_json(k); }
};

// An optional text as its metadata form: [text], or null.
platform::json::value wrapped(const std::optional<std::string>& v);
// The texts as a JSON array.
platform::json::array strings(const std::vector<std::string>& v);

}  // namespace tools::resources
