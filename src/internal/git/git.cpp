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

#include "internal/text/text.hpp"
#include "platform/shown_text.hpp"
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

static_assert(kGitFileBytes == trelmont::fsx::bounds::kIgnoreFileBytes,
              "a git file's bound is an ignore file's");

ConfigurationRefused::ConfigurationRefused(const std::string& path, const std::string& why)
    : Failure("git is not started: " + why), path_(path) {}

namespace {

// The command a line names: the first argument that is no option nor the value of a "-c".
std::string command_of(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c" || args[i] == "-C") {
      ++i;
      continue;
    }
    if (!args[i].starts_with("-")) return args[i];
  }
  return args.empty() ? std::string() : args.front();
}

// The bound of a command given none: work over the whole tree gets kGitTreeWorkMs, a query kGitQueryMs.
std::int32_t default_bound(const std::vector<std::string>& args) {
  static const std::set<std::string> tree_work{"add", "checkout", "clone", "commit", "restore", "worktree"};
  return tree_work.contains(command_of(args)) ? kGitTreeWorkMs : kGitQueryMs;
}

}  // namespace

void say_git_ended(const std::vector<std::string>& args, const std::optional<std::string>& cwd,
                   std::int32_t bound_ms) {
  static std::mutex mutex;
  static std::set<std::string> said;
  const std::string line = "warning: git " + command_of(args) + " in '" + cwd.value_or(trelmont::os::cwd()) +
                           "' did not end within " + std::to_string(bound_ms / 1000) + " s; it was ended\n";
  {
    std::lock_guard lock(mutex);
    if (!said.insert(line).second) return;
  }
  platform::terminal::say(stderr, line);
}

Task<CompletedProcess> run(std::vector<std::string> args, RunOptions options) {
  const std::optional<std::string> cwd = options.cwd;
  std::optional<RefusedFile> refused =
      co_await platform::run_blocking([&] { return refused_configuration(cwd); });
  if (refused) throw ConfigurationRefused(refused->path, refused->why);
  const std::int32_t bound = options.timeout.value_or(default_bound(args));
  const std::vector<std::string> named = args;
  std::optional<CompletedProcess> done;
  if (auto failure = co_await platform::failure_of(
          trelmont::spawn::spawn("git", std::move(args),
                                 {.stdin = options.stdin ? std::move(options.stdin) : std::string(),
                                  .timeout = bound,
                                  .cwd = std::move(options.cwd),
                                  .env = std::move(options.env)}),
          done)) {
    try {
      std::rethrow_exception(failure);
    } catch (const trelmont::spawn::TimedOut&) {
      say_git_ended(named, cwd, bound);
      throw;
    }
  }
  co_return std::move(*done);
}

Task<CompletedProcess> run_checked(std::vector<std::string> args, RunOptions options) {
  CompletedProcess result = co_await run(std::move(args), std::move(options));
  result.check();
  co_return result;
}

Task<std::optional<ExcludesSetting>> excludes_setting(std::optional<std::string> cwd) {
  std::optional<CompletedProcess> config;
  // git that cannot run (refused, held, missing) gives no setting.
  if (co_await platform::failure_of(
          run({"config", "-z", "--get-regexp", "^core\\.(excludesfile|ignorecase)$"}, {.cwd = cwd}), config))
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
      if (co_await platform::failure_of(run({"rev-parse", "--show-toplevel"}, {.cwd = cwd}), top) ||
          top->status != 0)
        co_return std::nullopt;
      excludes = trelmont::pathx::join(std::string(platform::utf::trim_blanks(top->stdout)), *excludes);
    }
    out.file = std::move(excludes);
    co_return out;
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    out.file = std::string(xdg) + "/git/ignore";
  } else if (const char* home = std::getenv("HOME")) {
    out.file = std::string(home) + "/.config/git/ignore";
  }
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
          text = trelmont::fsx::read_record_file_now(dot_git, kGitFileBytes);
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

// git follows [include] paths this deep and no deeper.
constexpr int kIncludeDepth = 10;

// The value of a configuration line after its "=": quotes taken off, escapes read, a comment cut, blanks at
// either end dropped, as git reads it.
std::string config_value(std::string_view raw) {
  std::string out;
  bool quoted = false;
  std::size_t kept = 0;  // out's length up to its last character that is no unquoted blank
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      kept = out.size();
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    if (c == '\\' && i + 1 < raw.size()) {
      const char e = raw[++i];
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e;
      kept = out.size();
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t') && out.empty()) continue;
    out += c;
    if (quoted || (c != ' ' && c != '\t' && c != '\r')) kept = out.size();
  }
  out.resize(kept);
  return out;
}

// The paths the [include] and [includeIf "..."] sections of a configuration text name, as written.
std::vector<std::string> include_paths(std::string_view text) {
  std::vector<std::string> out;
  bool in_include = false;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("[")) {
      const std::size_t close = line.find(']');
      std::string_view header = line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1);
      const std::size_t cut = header.find_first_of(" \t\".");
      const std::string section = internal::text::ascii_lower(header.substr(0, cut));
      in_include = section == "include" || section == "includeif";
      // A key may follow the header on its line.
      line = close == std::string_view::npos ? std::string_view() : line.substr(close + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    }
    if (!in_include) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (internal::text::ascii_lower(key) != "path") continue;
    std::string value = config_value(line.substr(eq + 1));
    if (!value.empty()) out.push_back(std::move(value));
  }
  return out;
}

// Checks `path` and what it includes; the first refusal found.
std::optional<RefusedFile> refused_file(const std::string& path, int depth, std::set<std::string>& seen) {
  if (!seen.insert(path).second) return std::nullopt;
  std::optional<std::string> text;
  try {
    text = trelmont::fsx::read_record_file_now(path, kGitFileBytes);
  } catch (const std::exception& e) {
    if (!trelmont::fsx::bounds::refusal_reason(e)) return std::nullopt;
    trelmont::fsx::bounds::warn_passed_over(path, e);
    return RefusedFile{path, trelmont::fsx::bounds::read_failure_text(e, path)};
  }
  if (!text || depth >= kIncludeDepth) return std::nullopt;
  for (std::string included : include_paths(*text)) {
    if (included == "~" || included.starts_with("~/")) {
      const char* home = std::getenv("HOME");
      if (!home) continue;
      included = std::string(home) + included.substr(1);
    } else if (!trelmont::pathx::is_absolute(included)) {
      included = trelmont::pathx::join(trelmont::pathx::dirname(path), included);
    }
    if (auto refused = refused_file(included, depth + 1, seen)) return refused;
  }
  return std::nullopt;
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

std::optional<RefusedFile> refused_configuration(const std::optional<std::string>& cwd) {
  std::vector<std::string> files;
  if (std::optional<RepositoryPlace> place = repository_place(cwd.value_or("."))) {
    files.push_back(place->git_dir + "/HEAD");
    files.push_back(place->git_dir + "/config");
    // A linked worktree's git folder names the repository's common one, whose config git reads too.
    std::optional<std::string> common;
    try {
      common = trelmont::fsx::read_record_file_now(place->git_dir + "/commondir", kGitFileBytes);
    } catch (const std::exception& e) {
      if (trelmont::fsx::bounds::refusal_reason(e)) {
        trelmont::fsx::bounds::warn_passed_over(place->git_dir + "/commondir", e);
        return RefusedFile{place->git_dir + "/commondir",
                           trelmont::fsx::bounds::read_failure_text(e, place->git_dir + "/commondir")};
      }
    }
    if (common) {
      std::string dir(platform::utf::trim_blanks(*common));
      if (!dir.empty())
        files.push_back(trelmont::pathx::join(
            trelmont::pathx::is_absolute(dir) ? dir : place->git_dir + "/" + dir, "config"));
    }
  }
  const char* global = std::getenv("GIT_CONFIG_GLOBAL");
  if (global != nullptr) {
    if (*global) files.emplace_back(global);
  } else {
    // git finds its global files by HOME alone (no password-database look-up): without one it reads none.
    const char* home = std::getenv("HOME");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (home != nullptr && *home) files.push_back(std::string(home) + "/.gitconfig");
    if (xdg != nullptr && *xdg)
      files.push_back(std::string(xdg) + "/git/config");
    else if (home != nullptr && *home)
      files.push_back(std::string(home) + "/.config/git/config");
  }
  if (std::getenv("GIT_CONFIG_NOSYSTEM") == nullptr) {
    const char* system = std::getenv("GIT_CONFIG_SYSTEM");
    files.emplace_back(system != nullptr ? system : "/etc/gitconfig");
  }
  std::set<std::string> seen;
  for (const std::string& file : files)
    if (auto refused = refused_file(file, 0, seen)) return refused;
  return std::nullopt;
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
