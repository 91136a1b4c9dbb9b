#pragma once
// Managed git worktrees: isolated checkouts of a repository, one per task, kept in a base directory outside
// the repository (by default <parent>/.tmp/products/tarnwick/worktrees/<repo name>) and named after a slug of
// a task key. Planning touches no disk; creating, listing and removing run git.

#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace internal::worktree {

struct WorktreeHandle {
  std::string repo_root;
  std::string path;
  std::string branch_name;  // empty for a listed worktree with a detached head
  std::string task_key;     // as given when planned; the path's last component when listed
  platform::json::value to_json() const;
  friend bool operator==(const WorktreeHandle&, const WorktreeHandle&) = default;
};

struct WorktreeListing {
  std::string repo_root;
  std::string base_dir;
  std::vector<WorktreeHandle> worktrees;  // in git's order
};

// The repository root of `cwd`, the branch ("tarnwick/" + slug unless given) and the path (base directory +
// slug). Raises platform::Failure "No git repository found for worktree planning: " + cwd.
platform::Task<WorktreeHandle> plan_worktree(std::string cwd, std::string task_key,
                                             std::optional<std::string> base_dir = std::nullopt,
                                             std::optional<std::string> branch_name = std::nullopt);
// Creates the path's parent directories and runs `git worktree add -b|-B branch path [commit]` in the root.
platform::Task<WorktreeHandle> create_worktree(WorktreeHandle handle, std::optional<std::string> commit,
                                               bool force_new_branch);
// The managed worktrees of the repository around `cwd`. Raises platform::Failure "No git repository found
// for worktree listing: " + cwd, or "Failed to list git worktrees for <root>: <git failure>".
platform::Task<WorktreeListing> list_worktrees(std::string cwd,
                                               std::optional<std::string> base_dir = std::nullopt);
// `path` as an absolute, lexically normalised path: a relative one is read from `cwd`.
std::string resolve_worktree_path(const std::string& cwd, const std::string& path);
// Runs `git worktree remove <path resolved from cwd> [--force]` in `repo_root` (or the repository around
// `cwd`). Raises
// platform::Failure "No git repository found for worktree removal: " + cwd, or git's failure.
platform::Task<void> remove_worktree_path(std::string cwd, std::string path,
                                          std::optional<std::string> repo_root, bool force);

// Handles of `git worktree list --porcelain` output whose paths lie inside `base_dir`.
std::vector<WorktreeHandle> parse_worktree_list_output(const std::string& repo_root,
                                                       const std::string& base_dir,
                                                       const std::string& output);
std::string default_worktree_base_dir(const std::string& repo_root);
// Lower-case ASCII letters and digits, runs of anything else as one "-", at most 32 characters, no "-" at
// either end; "task" when nothing is left.
std::string worktree_slug(const std::string& task_key);
// Lexical containment after normalising both paths; symbolic links are not resolved.
bool path_is_inside_base_dir(const std::string& path, const std::string& base_dir);

}  // namespace internal::worktree
