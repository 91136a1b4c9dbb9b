#include "internal/git/git.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/utf.hpp"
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
  co_return co_await trelmont::spawn::spawn(
      "git", std::move(args),
      {.stdin = options.stdin ? std::move(options.stdin) : std::string(),
       .timeout = options.timeout,
       .cwd = std::move(options.cwd),
       .env = std::move(options.env)});
}

Task<CompletedProcess> run_checked(std::vector<std::string> args, RunOptions options) {
  CompletedProcess result = co_await run(std::move(args), std::move(options));
  result.check();
  co_return result;
}

namespace {

// The whole walk in one trip to the worker pool: realpath, then stat and one access per level.
std::optional<std::string> find_repo_root_blocking(const std::string& start_path) {
  if (start_path.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<char, void (*)(void*)> real(::realpath(start_path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  const std::string resolved = platform::utf::decode_lossy(real.get());
  struct stat st{};
  if (::stat(real.get(), &st) != 0) throw platform::OsError(errno, "stat", resolved);
  std::string current = S_ISREG(st.st_mode) ? trelmont::pathx::dirname(resolved) : resolved;
  for (;;) {
    // Any kind of entry counts; a failing test counts as no entry.
    if (::access(trelmont::pathx::join(current, ".git").c_str(), F_OK) == 0) return current;
    std::string parent = trelmont::pathx::dirname(current);
    if (parent == current || parent == ".") return std::nullopt;
    current = std::move(parent);
  }
}

}  // namespace

Task<std::optional<std::string>> find_repo_root(std::string start_path) {
  co_return co_await platform::run_blocking([&] { return find_repo_root_blocking(start_path); });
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

Task<std::unordered_set<std::string>> tracked_files(std::string cwd) {
  std::unordered_set<std::string> out;
  try {
    CompletedProcess listed = co_await run({"ls-files", "-z", "--cached"}, {.cwd = cwd});
    if (listed.status != 0) co_return out;
    std::string_view rest = listed.stdout;
    while (!rest.empty()) {
      std::size_t end = rest.find('\0');
      std::string_view name = rest.substr(0, end);
      // A name that is not UTF-8 arrives with replacement characters, as the walk spells such names too, so
      // two names could meet in one spelling: those are left to the ignore check.
      if (!name.empty() && name.find("\xEF\xBF\xBD") == std::string_view::npos)
        out.insert(trelmont::pathx::normalize(trelmont::pathx::join(cwd, name)));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  } catch (...) {
    if (platform::is_cancellation(std::current_exception())) throw;
    out.clear();
  }
  co_return out;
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
