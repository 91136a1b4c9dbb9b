#pragma once
// The worktree tools of an agent: enter_worktree creates (or reuses) a managed git worktree for a task key,
// exit_worktree removes one, list_worktrees lists the managed worktrees of the current repository. Each is
// built for the agent's working directory and never changes it: the model uses the returned path itself.

#include <string>
#include <vector>

#include "internal/worktree/worktree.hpp"
#include "platform/json/value.hpp"
#include "tool/tool.hpp"

namespace tools::enter_worktree {

struct EnterWorktreeResult {
  internal::worktree::WorktreeHandle handle;
  bool created = false;
  std::string note;
  platform::json::value to_json() const;
};

// The tool "enter_worktree" for an agent working in `cwd`.
tool::Tool<EnterWorktreeResult> create(std::string cwd);
platform::Task<bool> path_exists(std::string path);

}  // namespace tools::enter_worktree

namespace tools::exit_worktree {

struct ExitWorktreeResult {
  std::string path, repo_root;
  bool removed = true;
  platform::json::value to_json() const;
};

// The tool "exit_worktree". Only worktrees inside the repository's managed worktree folder are removed;
// removal is forced unless the model passes JSON false.
tool::Tool<ExitWorktreeResult> create(std::string cwd);
platform::Task<std::string> effective_repo_root(std::string cwd, std::optional<std::string> repo_root);

}  // namespace tools::exit_worktree

namespace tools::list_worktrees {

struct ListWorktreesResult {
  std::string repo_root, current_cwd;
  std::vector<internal::worktree::WorktreeHandle> worktrees;
  platform::json::value to_json() const;
};

tool::Tool<ListWorktreesResult> create(std::string cwd);

}  // namespace tools::list_worktrees
