#include "internal/git/git.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "platform/utf.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/os/os.hpp"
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
  // A listing that fails lists nothing.
  if (co_await platform::failure_of([&]() -> Task<void> {
        CompletedProcess listed = co_await run({"ls-files", "-z", "--cached"}, {.cwd = cwd});
        if (listed.status != 0) co_return;
        std::string_view rest = listed.stdout;
        while (!rest.empty()) {
          std::size_t end = rest.find('\0');
          std::string_view name = rest.substr(0, end);
          // A name that is not UTF-8 arrives with replacement characters, as the walk spells such names too,
          // so two names could meet in one spelling: those are left to the ignore check.
          if (!name.empty() && name.find("\xEF\xBF\xBD") == std::string_view::npos)
            out.insert(trelmont::pathx::normalize(trelmont::pathx::join(cwd, name)));
          if (end == std::string_view::npos) break;
          rest.remove_prefix(end + 1);
        }
      }))
    out.clear();
  co_return out;
}

namespace {

// The git directory of the repository around `dir` (".git", or where a ".git" file points), and the
// repository's top; none outside a repository.
struct RepositoryPlace {
  std::string top, git_dir;
};

std::optional<RepositoryPlace> repository_place(const std::string& dir) {
  std::string current = trelmont::pathx::normalize(trelmont::pathx::resolve(dir));
  for (;;) {
    std::string dot_git = current == "/" ? "/.git" : current + "/.git";
    struct stat st{};
    if (::stat(dot_git.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return RepositoryPlace{current, dot_git};
      if (S_ISREG(st.st_mode)) {
        // A project's own file: read without blocking and within a settings file's bound, so a FIFO or a
        // huge file swapped in is no repository instead of a hang.
        std::optional<std::string> text;
        try {
          text = trelmont::fsx::read_record_file_now(dot_git, trelmont::fsx::bounds::kSettingsFileBytes);
        } catch (const std::exception&) {
          return std::nullopt;
        }
        if (!text) return std::nullopt;
        std::string line = text->substr(0, text->find('\n'));
        if (!line.starts_with("gitdir: ")) return std::nullopt;
        std::string target = line.substr(8);
        while (!target.empty() && (target.back() == '\r' || target.back() == ' ')) target.pop_back();
        return RepositoryPlace{current, trelmont::pathx::join(current, target)};
      }
    }
    if (current == "/") return std::nullopt;
    current = trelmont::pathx::dirname(current);
  }
}

struct TrackedCache {
  RuleFileStamp index;
  std::shared_ptr<const std::unordered_set<std::string>> files;
};

}  // namespace

RuleFileStamp rule_file_stamp(const std::string& path) {
  RuleFileStamp out;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return out;
  out.exists = true;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return out;
}

std::vector<std::pair<std::string, RuleFileStamp>> repository_rule_files(const std::string& dir) {
  std::vector<std::pair<std::string, RuleFileStamp>> out;
  std::optional<RepositoryPlace> place = repository_place(dir);
  if (!place) return out;
  auto add = [&](std::string path) {
    RuleFileStamp stamp = rule_file_stamp(path);
    out.emplace_back(std::move(path), stamp);
  };
  std::string current = trelmont::pathx::normalize(trelmont::pathx::resolve(dir));
  for (;;) {
    add(current == "/" ? "/.gitignore" : current + "/.gitignore");
    if (current == place->top || current == "/") break;
    current = trelmont::pathx::dirname(current);
  }
  add(place->git_dir + "/info/exclude");
  add(place->git_dir + "/config");
  add(place->git_dir + "/commondir");
  std::string home = trelmont::os::home();
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string config_home = xdg && *xdg ? std::string(xdg) : home + "/.config";
  add(home + "/.gitconfig");
  add(config_home + "/git/config");
  add(config_home + "/git/ignore");
  return out;
}

Task<std::shared_ptr<const std::unordered_set<std::string>>> tracked_files_cached(std::string cwd) {
  static auto* cache = new std::unordered_map<std::string, TrackedCache>();
  std::optional<RepositoryPlace> place = repository_place(cwd);
  RuleFileStamp index;
  if (place) index = rule_file_stamp(place->git_dir + "/index");
  if (index.exists) {
    auto it = cache->find(cwd);
    if (it != cache->end() && it->second.index == index) co_return it->second.files;
  }
  auto files = std::make_shared<const std::unordered_set<std::string>>(co_await tracked_files(cwd));
  // Kept only when the index was the same before and after the listing, so the set is the index's.
  if (index.exists && rule_file_stamp(place->git_dir + "/index") == index)
    cache->insert_or_assign(cwd, TrackedCache{index, files});
  co_return files;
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
