#pragma once
// The read_resource tool: one typed runtime resource by URI: file:// (a file, relative to the tool's root or
// absolute, confined to the root), skill:// (a skill's instruction file), worktree:// (a managed worktree,
// described) and provider:// (a registered resource provider, described).

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "tool/tool.hpp"
#include "tools/resources/metadata.hpp"

namespace tools::read_resource {

struct ResourceUri {
  enum class Case { File, Skill, Worktree, Provider } kind;
  std::string payload;
};

using resources::ResourceKind;
using resources::to_json;

struct ReadResourceResult {
  std::string uri, resolved_uri;
  ResourceKind kind = ResourceKind::File;
  std::string text;
  bool truncated = false;
  std::string content_type;
  platform::json::value metadata;
  platform::json::value to_json() const;
};

tool::Tool<ReadResourceResult> create(std::string root, std::optional<std::string> home);

// Raises platform::Failure with the URI grammar's messages.
ResourceUri parse_resource_uri(const std::string& uri);
std::string resolve_file_resource(const std::string& root, const std::string& path);
std::pair<std::string, bool> truncate_resource_text(const std::string& text, std::int32_t max_chars);
platform::Task<ReadResourceResult> read_file_resource(std::string root, std::string uri, std::string path,
                                                      std::int32_t max_chars);
platform::Task<ReadResourceResult> read_skill_resource(std::string root, std::optional<std::string> home,
                                                       std::string uri, std::string name,
                                                       std::int32_t max_chars);
platform::Task<ReadResourceResult> read_worktree_resource(std::string root, std::string uri, std::string key);
platform::Task<ReadResourceResult> read_provider_resource(std::string root, std::optional<std::string> home,
                                                          std::string uri, std::string name);

}  // namespace tools::read_resource
