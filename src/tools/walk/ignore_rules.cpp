#include "tools/walk/ignore_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "internal/git/config_files.hpp"
#include "internal/git/git.hpp"
#include "platform/error.hpp"
#include "platform/text/shown.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/file.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace tools::walk {

namespace {

constexpr std::string_view kGlobSpecial = "*?[\\";
// A rule file larger than this is left to git.
constexpr std::uint64_t kMaxRuleFileBytes = internal::git::kGitFileBytes;

// git's wildcard rules for "*", "**" and "?" (rule files with "[" or "\\" are left to git): "?" is one
// character and "*" any run of them, neither taking a '/' in a path; a "**" that is a whole component
// takes anything, '/' included ("**/" also nothing at all); a "**" inside a component is a "*". Outside a
// path (a base name, which holds no '/') every star takes anything. The pattern
// becomes a list of steps, and the text is read once from left to right while the set of steps reached so
// far is carried along (each step a flag), so a match costs at most the pattern's length times the text's,
// whatever the pattern's stars: no split of the text is ever tried twice, and no component again for each
// "**" (a planted rule of many stars over long names would otherwise hold the walk for seconds).
struct Step {
  // Fork takes nothing: it leads on to the next step and to the one after the "**/" it stands before.
  enum class Kind : std::uint8_t { Literal, One, Run, Fork } kind;
  char literal = 0;    // Literal: the byte it takes
  bool slash = false;  // One, Run: whether it takes a '/'
};

// The steps of `p`, into `steps` (emptied first).
void steps_of(std::string_view p, bool pathname, std::vector<Step>& steps) {
  steps.clear();
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '?') {
      steps.push_back({Step::Kind::One, 0, !pathname});
      ++i;
      continue;
    }
    if (p[i] != '*') {
      steps.push_back({Step::Kind::Literal, p[i], false});
      ++i;
      continue;
    }
    const std::size_t first = i;
    while (i < p.size() && p[i] == '*') ++i;
    if (i - first == 1) {
      steps.push_back({Step::Kind::Run, 0, !pathname});
      continue;
    }
    const bool whole = (first == 0 || p[first - 1] == '/') && (i == p.size() || p[i] == '/');
    if (!whole) {
      steps.push_back({Step::Kind::Run, 0, !pathname});
    } else if (i == p.size()) {
      steps.push_back({Step::Kind::Run, 0, true});
    } else {
      // "**/": nothing, or anything that ends with a '/'.
      steps.push_back({Step::Kind::Fork, 0, false});
      steps.push_back({Step::Kind::Run, 0, true});
      steps.push_back({Step::Kind::Literal, '/', false});
      ++i;
    }
  }
}

// Adds to `reached` the steps that a run or a fork reached there (from `from` on) leads on to, taking
// nothing: they lead forward only, so one pass in order reaches them all.
void pass_runs(const std::vector<Step>& steps, std::vector<char>& reached, std::size_t from) {
  for (std::size_t k = from; k < steps.size(); ++k) {
    if (!reached[k]) continue;
    if (steps[k].kind == Step::Kind::Run) reached[k + 1] = 1;
    if (steps[k].kind != Step::Kind::Fork) continue;
    reached[k + 1] = 1;
    reached[k + 3] = 1;
  }
}

bool match_basename(const IgnorePattern& pattern, std::string_view basename) {
  const std::string_view text = pattern.text;
  if (pattern.literal == text.size()) return text == basename;
  if (pattern.ends_with) return text.size() - 1 <= basename.size() && basename.ends_with(text.substr(1));
  return wild_match(text, basename, false);
}

// An anchored pattern, relative to the directory of its file; the literal start is compared first and the
// wildcard match starts afresh after it, as git does.
bool match_pathname(const IgnorePattern& pattern, std::string_view base, std::string_view path) {
  std::string_view pat = pattern.text;
  std::size_t prefix = pattern.literal;
  if (!pat.empty() && pat.front() == '/') {
    pat.remove_prefix(1);
    --prefix;
  }
  if (path.size() < base.size() + 1 || (!base.empty() && path[base.size()] != '/') ||
      path.compare(0, base.size(), base) != 0)
    return false;
  std::string_view name = base.empty() ? path : path.substr(base.size() + 1);
  if (prefix > 0) {
    if (prefix > name.size() || pat.substr(0, prefix) != name.substr(0, prefix)) return false;
    pat.remove_prefix(prefix);
    name.remove_prefix(prefix);
    if (pat.empty() && name.empty()) return true;
  }
  return wild_match(pat, name, true);
}

// The last line of `list` that matches, or none.
const IgnorePattern* last_match(const IgnoreList& list, std::string_view path, std::string_view basename,
                                bool is_dir) {
  for (auto it = list.patterns.rbegin(); it != list.patterns.rend(); ++it)
    if (pattern_matches(*it, list.base, path, basename, is_dir)) return &*it;
  return nullptr;
}

}  // namespace

namespace {

// Opens the absolute path `path` for reading through the file layer, without blocking (a FIFO is never waited
// on): beneath "/", where every name is inside, so links are followed as the system follows them, except a
// link in the last component when `follow_links` is false (ELOOP). Raises platform::OsError.
trelmont::fsx::File open_for_reading(const std::string& path, bool follow_links) {
  if (!trelmont::pathx::is_absolute(path)) throw platform::OsError(EINVAL, "open", path);
  const std::string relative = trelmont::pathx::normalize(path).substr(1);
  return trelmont::fsx::Beneath("/").open(relative, O_RDONLY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
}

}  // namespace

std::optional<std::optional<std::string>> read_rule_file(const std::string& path, bool follow_links) {
  try {
    trelmont::fsx::File file = open_for_reading(path, follow_links);
    struct stat st{};
    if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > kMaxRuleFileBytes)
      return std::nullopt;
    return std::optional<std::string>(
        trelmont::fsx::read_descriptor_with_status(file.fd(), path, kMaxRuleFileBytes, st));
  } catch (const platform::OsError& e) {
    if (e.code() == ENOENT || e.code() == ENOTDIR) return std::optional<std::string>();
    return std::nullopt;
  } catch (const std::exception&) {
    // Any other failure: git may read the file otherwise, so the rules here do not answer.
    return std::nullopt;
  }
}

namespace {

// What git's configuration says about the ignore rules of one working directory.
struct Facts {
  std::string top, info_exclude, index;
  std::optional<std::string> excludes_file;  // absent: none applies
};

bool false_text(std::string value) {
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value.empty() || value == "false" || value == "no" || value == "off" || value == "0";
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

// How far git answered in a working directory.
enum class Reach {
  Answered,   // the facts are git's (none: no repository, or a setting this code does not model)
  NotOnPath,  // git could not be started: no program of that name
  HeldThere,  // a git child there was ended at its bound
};

struct Learnt {
  Reach reach = Reach::Answered;
  std::optional<Facts> facts;
};

// Learns the facts from git: where the top, info/exclude and the index are, and the two settings.
platform::Task<Learnt> ask_git(std::string cwd) {
  namespace git = internal::git;
  std::optional<trelmont::spawn::CompletedProcess> run;
  if (auto failure = co_await platform::failure_of(
          git::run({"rev-parse", "--show-toplevel", "--git-path", "info/exclude", "--git-path", "index"},
                   {.cwd = cwd}),
          run)) {
    try {
      std::rethrow_exception(failure);
    } catch (const trelmont::spawn::TimedOut&) {
      co_return Learnt{Reach::HeldThere, std::nullopt};
    } catch (const platform::OsError& e) {
      // The start's own failure: no program named git in PATH, where the working directory is there (one
      // that is gone fails the same way).
      if (e.code() == ENOENT && ::access(cwd.c_str(), F_OK) == 0)
        co_return Learnt{Reach::NotOnPath, std::nullopt};
    } catch (...) {  // NOLINT(bugprone-empty-catch): refused configuration and the like: git says no more
    }
    co_return Learnt{};
  }
  const trelmont::spawn::CompletedProcess& rev = *run;
  if (rev.status != 0 || rev.stdout.find("\xEF\xBF\xBD") != std::string::npos) co_return Learnt{};
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < rev.stdout.size();) {
    std::size_t end = rev.stdout.find('\n', start);
    if (end == std::string::npos) end = rev.stdout.size();
    lines.push_back(rev.stdout.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() != 3 || !trelmont::pathx::is_absolute(lines[0])) co_return Learnt{};
  Facts facts;
  facts.top = lines[0];
  facts.info_exclude = trelmont::pathx::join(cwd, lines[1]);
  facts.index = trelmont::pathx::join(cwd, lines[2]);

  std::optional<git::ExcludesSetting> setting = co_await git::excludes_setting(cwd);
  // The settings' git ended at its bound: no git is asked there any more.
  if (!setting && co_await platform::run_blocking([&] { return git::git_held_in(cwd); }))
    co_return Learnt{Reach::HeldThere, std::nullopt};
  if (!setting) co_return Learnt{};
  if (setting->ignore_case && !false_text(*setting->ignore_case)) co_return Learnt{};
  if (setting->file && setting->file->find("\xEF\xBF\xBD") != std::string::npos) co_return Learnt{};
  facts.excludes_file = setting->file;
  co_return Learnt{Reach::Answered, std::move(facts)};
}

// The facts as git would find them, without git (blocking): the repository from the ".git" above `cwd`, the
// two settings from the configuration files git reads, the last setting of each winning. None where git
// would read them otherwise (a configuration file refused or unreadable, core.ignoreCase set, an excludes
// file given as "~user/..." or a key without a value).
std::optional<Facts> facts_without_git(const std::string& cwd) {
  namespace git = internal::git;
  std::optional<git::RepositoryPlace> place = git::repository_place(cwd);
  if (!place) return std::nullopt;
  Facts facts;
  facts.top = place->top;
  facts.info_exclude = place->common_dir + "/info/exclude";
  facts.index = place->git_dir + "/index";
  git::ConfigurationRead read = git::read_configuration(cwd);
  if (read.refused) return std::nullopt;
  std::optional<std::optional<std::string>> excludes;  // set: its value (none: a key without one)
  std::optional<std::optional<std::string>> ignore_case;
  for (const auto& [path, stamp] : read.files) {
    std::optional<std::optional<std::string>> bytes = read_rule_file(path, true);
    if (!bytes) return std::nullopt;
    if (!*bytes) continue;
    for (const git::ConfigEntry& entry : git::parse_config(**bytes)) {
      if (entry.name == "core.excludesfile") excludes = entry.value;
      if (entry.name == "core.ignorecase") ignore_case = entry.value;
    }
  }
  if (ignore_case && (!*ignore_case || !false_text(**ignore_case))) return std::nullopt;
  if (!excludes) {
    if (std::optional<std::string> dir = git::user_files().config_dir) facts.excludes_file = *dir + "/ignore";
    return facts;
  }
  if (!*excludes) return std::nullopt;
  std::string file = std::move(**excludes);
  if (file.empty()) return facts;  // set to nothing: no excludes file
  if (file == "~" || file.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    file = std::string(home) + file.substr(1);
  } else if (file.starts_with("~")) {
    return std::nullopt;
  } else if (!trelmont::pathx::is_absolute(file)) {
    file = trelmont::pathx::join(facts.top, file);
  }
  if (file.find("\xEF\xBF\xBD") != std::string::npos) return std::nullopt;
  facts.excludes_file = std::move(file);
  return facts;
}

// The one line that says a walk does not ask git: once per process for a git not on PATH, once per folder
// for a git held at its bound there.
void say_without_git(Reach reach, const std::string& cwd) {
  static std::mutex mutex;
  static std::set<std::string> said;
  const std::string line =
      reach == Reach::NotOnPath
          ? "warning: git is not on PATH: searches apply the project's own ignore files (.gitignore, "
            ".git/info/exclude) without it\n"
          : "warning: git is not asked again in '" + cwd +
                "': searches there apply the project's own ignore files (.gitignore, .git/info/exclude) "
                "without it\n";
  {
    std::lock_guard lock(mutex);
    if (!said.insert(line).second) return;
  }
  platform::terminal::say(stderr, line);
}

// What the facts depend on: git's configuration files and the environment that finds them.
std::string facts_key(const std::string& cwd) {
  std::string key;
  auto stamp = [&](const std::string& path, const internal::git::RuleFileStamp& s) {
    key += path;
    key += '\0';
    for (std::uint64_t v : {std::uint64_t{s.exists}, s.device, s.inode, s.size,
                            static_cast<std::uint64_t>(s.mtime_ns), static_cast<std::uint64_t>(s.ctime_ns)}) {
      key += std::to_string(v);
      key += ',';
    }
  };
  for (const auto& [path, s] : internal::git::repository_rule_files(cwd)) stamp(path, s);
  stamp("/etc/gitconfig", internal::git::rule_file_stamp("/etc/gitconfig"));
  for (const char* name :
       {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM",
        "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS", "GIT_CEILING_DIRECTORIES", "PATH"}) {
    key += name;
    key += '=';
    key += env_or(name, "\x01");
    key += '\0';
  }
  return key;
}

}  // namespace

namespace {

constexpr std::size_t kMostDoubleStars = 2;

std::size_t double_star_runs(std::string_view line) {
  std::size_t runs = 0;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if (line[i] != '*' || line[i + 1] != '*') continue;
    ++runs;
    while (i < line.size() && line[i] == '*') ++i;
  }
  return runs;
}

}  // namespace

std::optional<IgnoreList> parse_ignore_list(std::string_view bytes, std::string base) {
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  IgnoreList list;
  list.base = std::move(base);
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_of("[\\") != std::string_view::npos) return std::nullopt;
    // Each "**" of a line multiplies the positions the match may try: a line of many (a hostile rule file's)
    // is left to git, so that no walk is held up by it.
    if (double_star_runs(line) > kMostDoubleStars) return std::nullopt;
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    IgnorePattern p;
    if (!line.empty() && line.front() == '!') {
      p.negative = true;
      line.remove_prefix(1);
    }
    const std::size_t simple = std::min(line.find_first_of(kGlobSpecial), line.size());
    p.ends_with = !line.empty() && line.front() == '*' &&
                  line.substr(1).find_first_of(kGlobSpecial) == std::string_view::npos;
    if (!line.empty() && line.back() == '/') {
      p.directory_only = true;
      line.remove_suffix(1);
    }
    p.basename_only = line.find('/') == std::string_view::npos;
    p.literal = std::min(simple, line.size());
    p.text = std::string(line);
    list.patterns.push_back(std::move(p));
  }
  return list;
}

namespace {

// wild_match for a pattern of at most 63 steps, the set of steps reached held as the bits of one word, so
// each byte of the text costs a few word operations whatever the pattern.
bool wild_match_in_a_word(const std::vector<Step>& steps, std::string_view text) {
  std::uint64_t literal[256] = {};
  std::uint64_t one_any = 0, one_but_slash = 0, run_any = 0, run_but_slash = 0, fork = 0;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const std::uint64_t bit = std::uint64_t{1} << k;
    const Step& step = steps[k];
    switch (step.kind) {
      case Step::Kind::Literal:
        literal[static_cast<unsigned char>(step.literal)] |= bit;
        break;
      case Step::Kind::One:
        (step.slash ? one_any : one_but_slash) |= bit;
        break;
      case Step::Kind::Run:
        (step.slash ? run_any : run_but_slash) |= bit;
        break;
      case Step::Kind::Fork:
        fork |= bit;
        break;
    }
  }
  const std::uint64_t runs = run_any | run_but_slash;
  auto pass = [&](std::uint64_t reached) {
    for (;;) {
      const std::uint64_t more = reached | ((reached & (runs | fork)) << 1) | ((reached & fork) << 3);
      if (more == reached) return reached;
      reached = more;
    }
  };
  std::uint64_t reached = pass(1);
  for (const char c : text) {
    const bool slash = c == '/';
    const std::uint64_t takes =
        literal[static_cast<unsigned char>(c)] | one_any | (slash ? 0 : one_but_slash);
    const std::uint64_t stays = run_any | (slash ? 0 : run_but_slash);
    reached = pass(((reached & takes) << 1) | (reached & stays));
    if (reached == 0) return false;
  }
  return (reached >> steps.size()) & 1;
}

}  // namespace

bool wild_match(std::string_view pattern, std::string_view text, bool pathname) {
  // Kept for the thread's next match: a walk matches every name against every rule.
  thread_local std::vector<Step> steps;
  thread_local std::vector<char> reached, next;
  steps_of(pattern, pathname, steps);
  if (steps.size() < 64) return wild_match_in_a_word(steps, text);
  reached.assign(steps.size() + 1, 0);
  next.assign(steps.size() + 1, 0);
  reached[0] = 1;
  pass_runs(steps, reached, 0);
  // Only the steps from the first reached one on are looked at: the set only moves forward.
  std::size_t first = 0;
  for (const char c : text) {
    while (first < steps.size() && !reached[first]) ++first;
    if (first == steps.size()) return false;  // only the end is reached, and text is left
    std::fill(next.begin() + static_cast<std::ptrdiff_t>(first), next.end(), 0);
    bool any = false;
    for (std::size_t k = first; k < steps.size(); ++k) {
      if (!reached[k]) continue;
      const Step& step = steps[k];
      switch (step.kind) {
        case Step::Kind::Literal:
          if (c == step.literal) any = next[k + 1] = 1;
          break;
        case Step::Kind::One:
          if (c != '/' || step.slash) any = next[k + 1] = 1;
          break;
        case Step::Kind::Run:
          if (c != '/' || step.slash) any = next[k] = 1;
          break;
        case Step::Kind::Fork:
          break;
      }
    }
    if (!any) return false;
    pass_runs(steps, next, first);
    reached.swap(next);
  }
  return reached[steps.size()] != 0;
}

bool pattern_matches(const IgnorePattern& pattern, const std::string& base, std::string_view path,
                     std::string_view basename, bool is_dir) {
  if (pattern.directory_only && !is_dir) return false;
  if (pattern.basename_only) return match_basename(pattern, basename);
  std::string_view b = base;
  if (!b.empty()) b.remove_suffix(1);
  return match_pathname(pattern, b, path);
}

bool rules_ignore(const RepositoryRules& repo, const DirRules& dir, std::string_view path,
                  std::string_view basename, bool is_dir) {
  if (dir.excluded) return true;
  for (const DirRules* d = &dir; d; d = d->parent.get())
    if (const IgnorePattern* p = last_match(d->own, path, basename, is_dir)) return !p->negative;
  for (const IgnoreList& list : repo.global)
    if (const IgnorePattern* p = last_match(list, path, basename, is_dir)) return !p->negative;
  return false;
}

bool decidable_name(std::string_view path) {
  return path.find_first_of(kGlobSpecial) == std::string_view::npos &&
         path.find("\xEF\xBF\xBD") == std::string_view::npos;
}

std::optional<std::size_t> index_entry_count(const std::string& path) {
  // Opened without blocking and taken only as a regular file: a FIFO planted as the index would hold the
  // walk in open(2) for good, a device would be read as if it were one.
  std::string head;
  try {
    trelmont::fsx::File file = open_for_reading(path, true);
    struct stat st{};
    if (::fstat(file.fd(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
      // Passed over as no index at all: git, which would read it too, is not asked for the tracked files.
      trelmont::fsx::bounds::warn_passed_over(path, "not a regular file");
      return 0;
    }
    head = trelmont::fsx::read_descriptor_prefix(file.fd(), path, 12);
  } catch (const platform::OsError& e) {
    if (e.code() == ENOENT) return 0;
    return std::nullopt;
  }
  // "DIRC", the version, then the number of entries, big-endian.
  if (head.size() != 12 || std::string_view(head).substr(0, 4) != "DIRC") return std::nullopt;
  auto byte = [&](std::size_t i) { return std::size_t{static_cast<unsigned char>(head[i])}; };
  return (byte(8) << 24) | (byte(9) << 16) | (byte(10) << 8) | byte(11);
}

std::shared_ptr<const DirRules> child_rules(const RepositoryRules& repo,
                                            std::shared_ptr<const DirRules> parent, std::string rel,
                                            std::string_view basename,
                                            const std::optional<std::optional<std::string>>& gitignore) {
  auto out = std::make_shared<DirRules>();
  out->excluded = rules_ignore(repo, *parent, rel, basename, true);
  out->own.base = rel + "/";
  if (!out->excluded) {
    // git reads the .gitignore of a directory only when the directory is not excluded.
    if (!gitignore) return nullptr;
    std::optional<IgnoreList> own = parse_ignore_list(gitignore->value_or(""), rel + "/");
    if (!own) return nullptr;
    out->own = std::move(*own);
  }
  out->parent = std::move(parent);
  out->rel = std::move(rel);
  return out;
}

std::shared_ptr<const DirRules> rules_down_to(const RepositoryRules& repo, const std::string& rel) {
  std::optional<std::optional<std::string>> top = read_rule_file(repo.top + "/.gitignore", false);
  if (!top) return nullptr;
  std::optional<IgnoreList> own = parse_ignore_list(top->value_or(""), "");
  if (!own) return nullptr;
  auto rules = std::make_shared<DirRules>();
  rules->own = std::move(*own);
  std::shared_ptr<const DirRules> current = rules;
  for (std::size_t start = 0; current && start < rel.size();) {
    std::size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string prefix = rel.substr(0, end);
    current = child_rules(repo, current, prefix, std::string_view(rel).substr(start, end - start),
                          read_rule_file(repo.top + "/" + prefix + "/.gitignore", false));
    start = end + 1;
  }
  return current;
}

platform::Task<GitView> repository_rules(std::string cwd, bool without_git) {
  struct Cached {
    std::string key;
    Learnt learnt;
  };
  static auto* cache = new std::unordered_map<std::string, Cached>();
  Learnt learnt;
  if (!without_git) {
    std::string key = co_await platform::run_blocking([&] { return facts_key(cwd); });
    auto it = cache->find(cwd);
    // A hold is the starter's to keep and forget (its one memory of where git did not answer): git is asked
    // again, which the starter refuses at once while it holds the folder.
    if (it == cache->end() || it->second.key != key || it->second.learnt.reach == Reach::HeldThere) {
      Learnt asked = co_await ask_git(cwd);
      it = cache->insert_or_assign(cwd, Cached{std::move(key), std::move(asked)}).first;
    }
    learnt = it->second.learnt;
    if (learnt.reach != Reach::Answered) {
      say_without_git(learnt.reach, cwd);
      without_git = true;
    }
  }
  GitView view{nullptr, without_git};
  // Settings the environment adds are not modelled here.
  if (std::getenv("GIT_CONFIG_COUNT") || std::getenv("GIT_CONFIG_PARAMETERS")) co_return view;
  view.rules = co_await platform::run_blocking(
      [&, facts = std::move(learnt.facts)]() mutable -> std::shared_ptr<const RepositoryRules> {
        if (without_git) facts = facts_without_git(cwd);
        if (!facts) return nullptr;
        auto repo = std::make_shared<RepositoryRules>();
        repo->top = facts->top;
        repo->index = facts->index;
        repo->index_entries = index_entry_count(facts->index);
        std::vector<std::string> files{facts->info_exclude};
        if (facts->excludes_file) files.push_back(*facts->excludes_file);
        for (const std::string& file : files) {
          std::optional<std::optional<std::string>> bytes = read_rule_file(file, true);
          if (!bytes) return nullptr;
          std::optional<IgnoreList> list = parse_ignore_list(bytes->value_or(""), "");
          if (!list) return nullptr;
          repo->global.push_back(std::move(*list));
        }
        return repo;
      });
  co_return view;
}

}  // namespace tools::walk
