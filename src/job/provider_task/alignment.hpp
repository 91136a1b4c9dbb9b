#pragma once
// Which result artifact paths count: relative file paths (last component with a period) without a ".."
// segment, no URL, no directory; for alignment also only under wiki/, raw/ or wardel/ and existing in the
// workspace. So no path handed to the provider's persist leads out of the workspace.

#include <string>
#include <string_view>
#include <vector>

#include "job/provider_task/records.hpp"
#include "platform/loop/async.hpp"

namespace job {

bool is_provider_result_artifact_path(std::string_view path);
bool is_provider_result_workspace_artifact(std::string_view path);
// The artifact paths named in one line of prose, in order of first appearance.
std::vector<std::string> provider_task_artifact_paths_from_line(std::string_view line);

// The existing files the task's target pages name: a page ending in "/" adds the regular files directly in
// that directory (listing order), any other page itself when it exists.
platform::Task<std::vector<std::string>> provider_task_target_artifacts(std::string workspace_root,
                                                                        ProviderTaskSpec spec);
platform::Task<std::vector<std::string>> provider_task_existing_workspace_artifacts(
    std::string workspace_root, std::vector<std::string> paths);
// The result with the spec's result task id and only the named artifacts that exist in the workspace.
platform::Task<ProviderTaskResult> align_provider_task_result(std::string workspace_root,
                                                              ProviderTaskSpec spec,
                                                              ProviderTaskResult result);

}  // namespace job
