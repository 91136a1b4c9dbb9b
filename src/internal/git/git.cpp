#include "internal/git/git.hpp"

#include "trelmont/fsx/fsx.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace internal::git {

using platform::Task;
using trelmont::spawn::CompletedProcess;

RefusedArgument::RefusedArgument(std::string_view what, std::string_view value)
    : Failure("git " + std::string(what) + " must not begin with \"-\": " + std::string(value)) {}

void refuse_option_like(std::string_view what, std::string_view value) {
  if (!value.empty() && value.front() == '-') throw RefusedArgument(what, value);
}

Task<CompletedProcess> run(std::vector<std::string> args, RunOptions options) {
  co_return co_await trelmont::spawn::spawn("git", std::move(args),
                                            {.stdin = std::move(options.stdin),
                                             .timeout = options.timeout,
                                             .cwd = std::move(options.cwd),
                                             .env = std::move(options.env)});
}

Task<CompletedProcess> run_checked(std::vector<std::string> args, RunOptions options) {
  CompletedProcess result = co_await run(std::move(args), std::move(options));
  result.check();
  co_return result;
}

Task<std::optional<std::string>> find_repo_root(std::string start_path) {
  std::string resolved;
  try {
    resolved = co_await trelmont::fsx::resolve(start_path);
  } catch (const platform::Error&) {
    co_return std::nullopt;
  }
  std::string current =
      co_await trelmont::fsx::exists_as_file(resolved) ? trelmont::pathx::dirname(resolved) : resolved;
  for (;;) {
    bool found = false;
    try {
      found = co_await trelmont::fsx::exists(trelmont::pathx::join(current, ".git"));
    } catch (const platform::Error&) {
      found = false;
    }
    if (found) co_return current;
    std::string parent = trelmont::pathx::dirname(current);
    if (parent == current || parent == ".") co_return std::nullopt;
    current = std::move(parent);
  }
}

Task<std::vector<std::string>> check_ignore(std::vector<std::string> paths, std::optional<std::string> cwd) {
  IgnoreChecker checker(std::move(cwd));
  std::vector<bool> answers = co_await checker.check(paths);
  co_await checker.close();
  std::vector<std::string> ignored;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (answers[i]) ignored.push_back(std::move(paths[i]));
  co_return ignored;
}

Task<bool> is_ignored(std::string path, std::optional<std::string> cwd) {
  IgnoreChecker checker(std::move(cwd));
  bool answer = co_await checker.is_ignored(std::move(path));
  co_await checker.close();
  co_return answer;
}

Task<void> add_worktree(std::string worktree_path, std::optional<std::string> branch, bool force_new_branch,
                        std::optional<std::string> commitish, std::optional<std::string> cwd) {
  refuse_option_like("worktree path", worktree_path);
  std::vector<std::string> args{"worktree", "add"};
  if (branch) {
    refuse_option_like("branch name", *branch);
    args.push_back(force_new_branch ? "-B" : "-b");
    args.push_back(*branch);
  }
  args.push_back(std::move(worktree_path));
  if (commitish) {
    refuse_option_like("commit", *commitish);
    args.push_back(*commitish);
  }
  co_await run_checked(std::move(args), {.cwd = std::move(cwd)});
}

Task<void> remove_worktree(std::string worktree_path, bool force, std::optional<std::string> cwd) {
  refuse_option_like("worktree path", worktree_path);
  std::vector<std::string> args{"worktree", "remove", std::move(worktree_path)};
  if (force) args.push_back("--force");
  co_await run_checked(std::move(args), {.cwd = std::move(cwd)});
}

}  // namespace internal::git
