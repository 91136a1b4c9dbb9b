/*
 * Declares the summary and result records, the factory for the tool, and a listing coroutine and a
 * summary builder for each kind. The coroutines can be awaited without the tool, and they take
 * their strings by value, so the caller's need not outlive the call.
 */
#pragma once
// The list_resources tool: typed runtime resources of one kind (workspace files, skills, managed git
// worktrees, resource providers) as URIs that read_resource reads back.

#include <optional>
#include <string>
#include <vector>

#include "internal/resource_providers/registry.hpp"
#include "internal/worktree/worktree.hpp"
#include "platform/json/value.hpp"
#include "skills/skill.hpp"
#include "tool/tool.hpp"
#include "tools/resources/metadata.hpp"

namespace tools::list_resources {

using ResourceSummaryKind = resources::ResourceKind;

// One shape serves all four kinds; which members metadata holds depends on kind.
struct ResourceSummary {
  std::string uri;
  ResourceSummaryKind kind = ResourceSummaryKind::File;
  std::string title, description;
  platform::json::value metadata;
  platform::json::value to_json() const;
};

struct ListResourcesResult {
  std::vector<ResourceSummary> resources;
  // Counted before the limit is applied, so it can exceed resources.size(); truncated then tells
  // that items were left out.
  std::int32_t total_resources = 0;
  bool truncated = false;
  platform::json::value to_json() const;
};

// home is used only for skills and providers.
tool::Tool<ListResourcesResult> create(std::string root, std::optional<std::string> home);

// An empty path or "." leaves the matches without a prefix.
platform::Task<ListResourcesResult> list_file_resources(std::string root, std::string path,
                                                        std::string pattern, std::int32_t max_results,
                                                        bool include_hidden);
// This and the two listings below expect max_results not to be negative; only the tool's handler
// brings it into range.
platform::Task<ListResourcesResult> list_skill_resources(std::string root, std::optional<std::string> home,
                                                         std::int32_t max_results);
platform::Task<ListResourcesResult> list_worktree_resources(std::string root,
                                                            std::optional<std::string> base_dir,
                                                            std::int32_t max_results);
platform::Task<ListResourcesResult> list_provider_resources(std::string root, std::optional<std::string> home,
                                                            std::int32_t max_results);
ResourceSummary file_resource_summary(const std::string& path);
ResourceSummary skill_resource_summary(const skills::Skill& skill);
ResourceSummary worktree_resource_summary(const internal::worktree::WorktreeHandle& handle);
ResourceSummary provider_resource_summary(const internal::resource_providers::RegisteredResourceProvider& p);

}  // namespace tools::list_resources
