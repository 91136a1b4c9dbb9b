#include "internal/git/git.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "internal/git/config_files.hpp"
#include "internal/git/starter.hpp"
#include "internal/text/text.hpp"
#include "platform/text/shown.hpp"
#include "platform/text/utf.hpp"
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

static_assert(kGitFileBytes == trelmont::fsx::bounds::kIgnoreFileBytes,
              "a git file's bound is an ignore file's");

ConfigurationRefused::ConfigurationRefused(const std::string& path, const std::string& why)
    : Failure("git is not started: " + why), path_(path) {}

Task<std::optional<ExcludesSetting>> excludes_setting(std::optional<std::string> cwd) {
  std::optional<CompletedProcess> config;
  // git that cannot run (refused, held, missing) gives no setting.
  // The file's path as git lists it, its bytes whether or not they are UTF-8 text: it is opened.
  if (co_await platform::failure_of(
          run_for_names({"config", "-z", "--get-regexp", "^core\\.(excludesfile|ignorecase)$"}, {.cwd = cwd}),
          config))
    co_return std::nullopt;
  if (config->status != 0 && config->status != 1) co_return std::nullopt;
  ExcludesSetting out;
  std::optional<std::string> excludes;
  for (std::size_t start = 0; start < config->stdout.size();) {
    std::size_t end = config->stdout.find('\0', start);
    if (end == std::string::npos) end = config->stdout.size();
    std::string_view record = std::string_view(config->stdout).substr(start, end - start);
    start = end + 1;
    const std::size_t nl = record.find('\n');
    // A key without a value is a boolean true: an error for the file, true for the case setting.
    if (nl == std::string_view::npos) {
      if (record == "core.excludesfile") co_return std::nullopt;
      out.ignore_case = "true";
      continue;
    }
    std::string value(record.substr(nl + 1));
    (record.substr(0, nl) == "core.excludesfile" ? excludes : out.ignore_case) = std::move(value);
  }
  if (excludes) {
    if (excludes->empty()) co_return out;  // set to nothing: no excludes file
    if (*excludes == "~" || excludes->starts_with("~/")) {
      // git puts HOME for the "~" of a path setting (and fails without HOME).
      const char* home = std::getenv("HOME");
      if (!home) co_return std::nullopt;
      excludes = std::string(home) + excludes->substr(1);
    } else if (excludes->starts_with("~")) {
      co_return std::nullopt;  // another user's home: left to git
    }
    if (!trelmont::pathx::is_absolute(*excludes)) {
      std::optional<CompletedProcess> top;
      if (co_await platform::failure_of(run_for_names({"rev-parse", "--show-toplevel"}, {.cwd = cwd}), top) ||
          top->status != 0)
        co_return std::nullopt;
      excludes = trelmont::pathx::join(std::string(platform::utf::trim_blanks(top->stdout)), *excludes);
    }
    out.file = std::move(excludes);
    co_return out;
  }
  if (std::optional<std::string> dir = user_files().config_dir) out.file = *dir + "/ignore";
  co_return out;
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
  add(place->common_dir + "/info/exclude");
  add(place->common_dir + "/config");
  add(place->git_dir + "/commondir");
  // The user's files by git's own rule, the one the configuration check and the excludes file follow.
  const UserFiles user = user_files();
  for (const std::string& file : user.config) add(file);
  if (user.config_dir) add(*user.config_dir + "/ignore");
  return out;
}

std::optional<RefusedFile> refused_configuration(const std::optional<std::string>& cwd) {
  return read_configuration(cwd).refused;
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
  co_await run_checked(std::move(args), {.cwd = std::move(cwd), .kind = GitKind::Change});
}

Task<void> remove_worktree(std::string worktree_path, bool force, std::optional<std::string> cwd) {
  refuse_option_like("worktree path", worktree_path);
  std::vector<std::string> args{"worktree", "remove", std::move(worktree_path)};
  if (force) args.push_back("--force");
  co_await run_checked(std::move(args), {.cwd = std::move(cwd), .kind = GitKind::Change});
}

}  // namespace internal::git
