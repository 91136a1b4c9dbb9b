#include "tools/walk/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "internal/git/git.hpp"
#include "platform/error.hpp"
#include "platform/loop/offload.hpp"
#include "platform/text/utf.hpp"
#include "tools/walk/ignore_batch.hpp"
#include "tools/walk/ignore_rules.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace tools::walk {

namespace fsx = trelmont::fsx;

namespace {

// The git-ignore questions of one level go to git in batches of this many paths.
constexpr std::size_t kIgnoreBatch = 4096;

std::string join_name(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<fsx::FileKind> kind_of_dirent(unsigned char type) {
  switch (type) {
    case DT_REG:
      return fsx::FileKind::Regular;
    case DT_DIR:
      return fsx::FileKind::Directory;
    case DT_LNK:
      return fsx::FileKind::SymLink;
    case DT_SOCK:
      return fsx::FileKind::Socket;
    case DT_FIFO:
      return fsx::FileKind::Pipe;
    case DT_BLK:
      return fsx::FileKind::BlockDevice;
    case DT_CHR:
      return fsx::FileKind::CharDevice;
    default:
      return std::nullopt;  // the file system does not say: ask lstat
  }
}

struct Job {
  std::string path, os_path, relative;
  std::size_t node = 0;
  // For the ignore rules evaluated here: those of the directory holding this one (none: git decides below),
  // and this directory relative to the repository's top.
  std::shared_ptr<const DirRules> parent_rules = nullptr;
  std::string rel_top = {};
  // A rule file git reads for this directory is planted (see planted_rule_file): git is not asked below.
  bool planted_rules = false;
};

struct Listed {
  std::vector<Entry> entries;
  std::exception_ptr error;
  internal::git::RuleFileStamp gitignore;  // the directory's .gitignore (absent when it has none)
  std::optional<std::optional<std::string>> gitignore_bytes;  // its bytes, when the rules are read here
  bool planted_gitignore = false;                             // see planted_rule_file
};

// Whether the rule file `path` is something git would hang or flood itself on when it reads it: no regular
// file (a FIFO, which git opens blocking, or a device), also through a link, or a file past the bound of a
// git file's bound (git reads it whole: a planted sparse file would fill its memory). Such a file is named in
// one warning line; git is not asked about what it rules.
bool planted_rule_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (!S_ISREG(st.st_mode)) {
    trelmont::fsx::bounds::warn_passed_over(path, "not a regular file");
    return true;
  }
  if (static_cast<std::uint64_t>(st.st_size) <= internal::git::kGitFileBytes) return false;
  trelmont::fsx::bounds::warn_passed_over(
      path, "larger than " + std::to_string(internal::git::kGitFileBytes) + " bytes");
  return true;
}

// One directory, sorted by name as the file layer sorts a listing. Runs on a worker; leaves the listing
// when a stop is requested (the caller then drops it).
Listed list_one(const Job& job, bool read_rules, const platform::StopFlag& stop) {
  Listed out;
  bool has_gitignore = false;
  try {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(job.os_path.c_str()), &::closedir);
    if (!dir) throw platform::OsError(errno, "opendir", job.path);
    while (!stop.requested()) {
      errno = 0;
      dirent* ent = ::readdir(dir.get());
      if (ent == nullptr) {
        if (errno != 0) throw platform::OsError(errno, "readdir", job.path);
        break;
      }
      std::string_view raw = ent->d_name;
      if (raw == "." || raw == "..") continue;
      Entry e;
      e.name = platform::utf::is_valid(raw) ? std::string(raw) : platform::utf::decode_lossy(raw);
      std::optional<fsx::FileKind> kind = kind_of_dirent(ent->d_type);
      if (!kind) {
        struct stat st{};
        if (::fstatat(::dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          throw platform::OsError(errno, "lstat", join_name(job.path, e.name));
        kind = fsx::kind_of_mode(st.st_mode);
      }
      e.kind = *kind;
      e.path = join_name(job.path, e.name);
      e.os_path = join_name(job.os_path, raw);
      if (raw == ".gitignore") {
        has_gitignore = true;
        out.gitignore = internal::git::rule_file_stamp(e.os_path);
      }
      e.relative = job.relative.empty() ? e.name : job.relative + "/" + e.name;
      out.entries.push_back(std::move(e));
    }
    std::sort(out.entries.begin(), out.entries.end(), [](const Entry& a, const Entry& b) {
      int c = fsx::compare_entry_text(a.name, b.name);
      return c != 0 ? c < 0 : a.kind < b.kind;
    });
    if (read_rules)
      out.gitignore_bytes = has_gitignore ? read_rule_file(join_name(job.os_path, ".gitignore"), false)
                                          : std::optional<std::string>();
  } catch (...) {
    // A plain function on a worker, not an awaited task, so platform::failure_of does not apply: the error
    // is kept and raised in walk order by the caller.
    out.entries.clear();
    out.error = std::current_exception();
  }
  return out;
}

struct LevelRun {
  std::vector<Job> jobs;
  std::vector<Listed> results;
  bool read_rules = false;
  std::atomic<std::size_t> next{0};
  void work(const platform::StopFlag& stop) {
    for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      results[i] = list_one(jobs[i], read_rules, stop);
      stop.check();
    }
  }
};

platform::Task<std::vector<Listed>> list_level(std::vector<Job> jobs, bool read_rules) {
  auto run = std::make_shared<LevelRun>();
  run->jobs = std::move(jobs);
  run->read_rules = read_rules;
  run->results.resize(run->jobs.size());
  // A few workers share the level out, one for each 32 directories: a worker more costs a wake and
  // contention, worth it only for many directories (listing one takes tens of microseconds).
  const std::size_t workers = platform::shared_runs(run->jobs.size(), 32);
  co_await platform::run_stoppable_shared_void(workers,
                                               [run](const platform::StopFlag& stop) { run->work(stop); });
  co_return std::move(run->results);
}

// The directories strictly below `cwd` that hold a tracked entry at any depth. git matches a directory's
// path against the index like a pathspec, which takes in everything below it, so it answers "not ignored"
// for such a directory whatever the patterns say; those directories need not be asked either. Kept with
// the tracked set it comes from, so the walks of one index compute it once. Called on workers: walks in
// different working directories may ask at once.
std::shared_ptr<const std::unordered_set<std::string>> tracked_directories(
    const std::shared_ptr<const std::unordered_set<std::string>>& files, const std::string& cwd,
    const platform::StopFlag& stop) {
  struct Derived {
    std::shared_ptr<const std::unordered_set<std::string>> files;
    std::shared_ptr<const std::unordered_set<std::string>> dirs;
  };
  static auto* mutex = new std::mutex();
  static auto* cache = new std::unordered_map<std::string, Derived>();
  {
    std::lock_guard lock(*mutex);
    const Derived& d = (*cache)[cwd];
    if (d.files == files) return d.dirs;
  }
  auto dirs = std::make_shared<std::unordered_set<std::string>>();
  const std::string base = trelmont::pathx::normalize(cwd);
  const std::string prefix = base == "/" ? base : base + "/";
  for (const std::string& file : *files) {
    stop.check();
    if (!file.starts_with(prefix)) continue;
    for (std::size_t slash = file.rfind('/'); slash != std::string::npos && slash >= prefix.size();
         slash = file.rfind('/', slash - 1)) {
      // Ancestors nearer the top were added with an earlier file when this one is already known.
      if (!dirs->insert(file.substr(0, slash)).second) break;
    }
  }
  std::lock_guard lock(*mutex);
  (*cache)[cwd] = Derived{files, dirs};
  return dirs;
}

// The rule files of the walk's root and above it, and whether one of them is planted. Blocking.
struct RootRuleFiles {
  std::vector<std::pair<std::string, internal::git::RuleFileStamp>> files;
  bool planted = false;
};
RootRuleFiles root_rule_files(const std::string& root) {
  RootRuleFiles out;
  out.files = internal::git::repository_rule_files(root);
  for (const auto& [path, stamp] : out.files)
    if (stamp.exists && planted_rule_file(path)) out.planted = true;
  return out;
}

// How many rule lines an entry of a directory with `rules` may be matched against: its own and its
// parents' .gitignore lines and the repository's files. What the walk's steps weigh their work by.
std::size_t rule_lines(const RepositoryRules* repo, const DirRules* rules) {
  std::size_t lines = 0;
  if (repo != nullptr)
    for (const IgnoreList& list : repo->global) lines += list.patterns.size();
  for (const DirRules* at = rules; at != nullptr; at = at->parent.get()) lines += at->own.patterns.size();
  return lines;
}

// The submodule that holds the walk's root, below git's working directory: the nearest folder from the root
// up whose ".git" is a file (a submodule's, pointing into the superproject's git folder); none when there is
// none below `cwd`. Blocking.
std::optional<std::string> submodule_holding(const std::string& root, const std::string& cwd) {
  const std::string prefix = cwd == "/" ? cwd : cwd + "/";
  for (std::string dir = root; dir.starts_with(prefix) && dir.size() > prefix.size();
       dir = trelmont::pathx::dirname(dir)) {
    struct stat st{};
    if (::lstat((dir + "/.git").c_str(), &st) == 0 && S_ISREG(st.st_mode)) return dir;
  }
  return std::nullopt;
}

// A directory of the walk that a repository of its own holds, found while the walk lists its parent.
struct Submodule {
  std::size_t node = 0;  // the node its entries go in
  std::string path;      // absolute, normalised
  std::string relative;  // relative to the walk's root
};

// Puts the walk `sub` of a submodule into `tree`: its root's entries in `node`, its other nodes after the
// tree's, each entry's path relative to the tree's root.
void graft(Tree& tree, std::size_t node, Tree sub, const std::string& relative,
           const platform::StopFlag& stop) {
  const std::size_t base = tree.nodes.size();
  for (Node& n : sub.nodes) {
    for (Entry& e : n.entries) {
      stop.check();
      e.relative = relative + "/" + e.relative;
      if (e.child != 0) e.child = base + e.child - 1;
    }
  }
  tree.nodes[node] = std::move(sub.nodes[0]);
  for (std::size_t k = 1; k < sub.nodes.size(); ++k) tree.nodes.push_back(std::move(sub.nodes[k]));
  tree.git_questions += sub.git_questions;
  tree.without_git = tree.without_git || sub.without_git;
}

// The walk of list_tree; `without_git` when a walk above found git unusable.
platform::Task<Tree> walk_tree(std::string root, Options options, bool without_git) {
  Tree tree;
  tree.nodes.emplace_back();
  std::vector<Job> level{Job{root, root, "", 0}};
  // The walks in one working directory share one git check-ignore process, one walk at a time; the walk
  // tells it which rule files it saw, so a changed .gitignore is read afresh.
  std::shared_ptr<internal::git::SharedIgnoreChecker> shared;
  std::optional<platform::Semaphore::Permit> turn;
  // git answers "not ignored" for every file it tracks: those entries are not sent to it, which leaves it the
  // few untracked ones of a repository's walk.
  std::shared_ptr<const std::unordered_set<std::string>> tracked;
  // Below an absolute, normalised root every entry's path is absolute and normalised as it is.
  const bool normal_root = trelmont::pathx::is_absolute(root) && trelmont::pathx::normalize(root) == root;
  // The rules evaluated here for what git would answer alike (see ignore_rules.hpp).
  std::shared_ptr<const RepositoryRules> repo;
  if (options.respect_gitignore) {
    shared = internal::git::shared_ignore_checker(options.git_cwd);
    turn.emplace(co_await shared->lock.acquire_permit());
    RootRuleFiles rule_files = co_await platform::run_blocking([&] { return root_rule_files(root); });
    shared->checker.note_rule_files(rule_files.files);
    level.front().planted_rules = rule_files.planted;
    if (options.rules_in_process && normal_root && trelmont::pathx::is_absolute(options.git_cwd)) {
      GitView view = co_await repository_rules(options.git_cwd, without_git);
      repo = std::move(view.rules);
      without_git = view.git_unusable;
    }
    // A repository without an index (nothing added yet) tracks nothing: git need not list it. Where git
    // cannot be asked nothing is known to be tracked.
    if (without_git || (repo && repo->index_entries == 0)) {
      static const auto* none = new std::shared_ptr<const std::unordered_set<std::string>>(
          std::make_shared<const std::unordered_set<std::string>>());
      tracked = *none;
    } else {
      tracked = co_await internal::git::tracked_files_cached(options.git_cwd);
    }
    // A root inside a submodule the index holds: walked with the submodule's own git.
    if (normal_root && !tracked->empty() && trelmont::pathx::is_absolute(options.git_cwd)) {
      const std::string cwd = trelmont::pathx::normalize(options.git_cwd);
      std::optional<std::string> top = co_await platform::run_blocking([&]() -> std::optional<std::string> {
        const std::string prefix = cwd == "/" ? cwd : cwd + "/";
        for (std::string dir = root; dir.starts_with(prefix) && dir.size() > prefix.size();
             dir = trelmont::pathx::dirname(dir))
          if (tracked->contains(dir) && ::access((dir + "/.git").c_str(), F_OK) == 0) return dir;
        return std::nullopt;
      });
      if (top) {
        turn.reset();
        options.git_cwd = *top;
        co_return co_await walk_tree(std::move(root), std::move(options), without_git);
      }
    }
  }
  // Everything below whose cost grows with the tree (the tracked directories, the rules, the caller's
  // filter, the next level) runs on the worker pool: the loop serves every other task meanwhile. Each step
  // checks the stop flag between entries, so a cancel of the walk ends it soon.
  std::shared_ptr<const std::unordered_set<std::string>> tracked_dirs_held;
  if (tracked && !tracked->empty() && trelmont::pathx::is_absolute(options.git_cwd))
    tracked_dirs_held = co_await platform::run_stoppable(
        [&](const platform::StopFlag& stop) { return tracked_directories(tracked, options.git_cwd, stop); },
        tracked->size());
  const std::unordered_set<std::string>* tracked_dirs = tracked_dirs_held.get();
  // Whether git's answer is known to be "not ignored" without asking it: a tracked file, a directory that
  // holds one, or a directory the index holds as an entry of its own (a submodule).
  auto is_tracked = [&](const Entry& e) {
    if (!tracked || tracked->empty()) return false;
    std::string joined;
    if (!normal_root)
      joined = trelmont::pathx::normalize(
          trelmont::pathx::is_absolute(e.path) ? e.path : trelmont::pathx::join(options.git_cwd, e.path));
    const std::string& normal = normal_root ? e.path : joined;
    if (tracked->contains(normal)) return true;
    return e.kind == fsx::FileKind::Directory && tracked_dirs && tracked_dirs->contains(normal);
  };
  // The rules answer for the entries below a root that is canonical, inside the repository's top and at or
  // below git's working directory, whose tracked entries the tracked set then holds. Directories only when
  // the set is the whole index, so that none holds a tracked file the set left out.
  std::shared_ptr<const DirRules> root_rules;
  std::string root_rel;
  bool dirs_in_process = false;
  if (repo) {
    const std::string cwd = trelmont::pathx::normalize(options.git_cwd);
    const bool below_cwd = root == cwd || root.starts_with(cwd == "/" ? cwd : cwd + "/");
    const bool in_top = root == repo->top || root.starts_with(repo->top == "/" ? repo->top : repo->top + "/");
    if (below_cwd && in_top) {
      root_rel = root == repo->top ? "" : root.substr(repo->top == "/" ? 1 : repo->top.size() + 1);
      struct Prelude {
        bool canonical = false;
        std::shared_ptr<const DirRules> rules;
      };
      Prelude p = co_await platform::run_blocking([&] {
        Prelude out;
        std::unique_ptr<char, void (*)(void*)> real(::realpath(root.c_str(), nullptr), &std::free);
        out.canonical = real && root == real.get();
        if (!out.canonical) return out;
        // Below a submodule git answers nothing.
        for (std::string dir = root; dir.size() > cwd.size(); dir = trelmont::pathx::dirname(dir))
          if (tracked->contains(dir)) return out;
        out.rules = rules_down_to(*repo, root_rel);
        return out;
      });
      const std::optional<std::size_t> entries = repo->index_entries;
      // Without git the rules decide every entry, directories too: nothing else can.
      if (p.canonical && p.rules && (without_git || (entries && !(tracked->empty() && *entries > 0)))) {
        root_rules = std::move(p.rules);
        dirs_in_process = without_git || (cwd == repo->top && *entries == tracked->size());
      }
    }
  }
  // Whether the rules here answer for entry `e` of a directory whose rules are known.
  auto decided_here = [&](const Entry& e, const std::string& rel) {
    if (!decidable_name(rel) || e.path != e.os_path) return false;
    if (e.kind == fsx::FileKind::Directory) return dirs_in_process;
    // A name the index holds below (a tracked directory replaced by a file) is left to git.
    return !(tracked_dirs && tracked_dirs->contains(e.path));
  };
  auto rel_of = [&](const Entry& e) { return root_rel.empty() ? e.relative : root_rel + "/" + e.relative; };
  // The rules of each node (none: git decides for its entries).
  std::vector<std::shared_ptr<const DirRules>> rules_of(1);
  // A directory is a submodule when the index holds it as an entry of its own or its ".git" is a file (a
  // submodule's, also where git cannot be asked): walked after this walk with the submodule's own git.
  const bool walks_submodules =
      options.respect_gitignore && normal_root && trelmont::pathx::is_absolute(options.git_cwd);
  std::vector<Submodule> submodules;
  auto is_submodule = [&](const Entry& e) {
    struct stat st{};
    if (::lstat((e.os_path + "/.git").c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) || (tracked && tracked->contains(e.path));
  };

  while (!level.empty()) {
    std::vector<std::size_t> node_of_job;
    std::vector<std::string> level_paths;
    std::vector<std::pair<std::shared_ptr<const DirRules>, std::string>> parent_rules;
    std::vector<bool> planted_of_job;
    for (auto& job : level) {
      node_of_job.push_back(job.node);
      planted_of_job.push_back(job.planted_rules);
      level_paths.push_back(job.os_path);
      parent_rules.emplace_back(std::move(job.parent_rules), std::move(job.rel_top));
    }
    std::vector<Listed> listed = co_await list_level(std::move(level), root_rules != nullptr);
    level.clear();
    // The level's work in the steps below, which run on the loop when it is small (a small folder's walk):
    // each entry matched against its directory's rule lines, and each new .gitignore's bytes parsed. A step
    // that looks at a file (a .gitignore's kind, a directory's .git) goes to a worker whatever its size.
    std::size_t entries = 0;
    std::size_t rule_work = 0;
    std::size_t next_work = 0;
    for (std::size_t k = 0; k < listed.size(); ++k) {
      entries += listed[k].entries.size();
      if (shared && listed[k].gitignore.exists) rule_work += platform::kItemsOnTheLoop + 1;
      if (walks_submodules)
        for (const Entry& e : listed[k].entries)
          if (e.kind == fsx::FileKind::Directory) next_work = platform::kItemsOnTheLoop + 1;
      const DirRules* parent = node_of_job[k] == 0 ? root_rules.get() : parent_rules[k].first.get();
      const std::size_t own =
          listed[k].gitignore_bytes && *listed[k].gitignore_bytes ? (*listed[k].gitignore_bytes)->size() : 0;
      rule_work += own + (root_rules ? listed[k].entries.size() * (rule_lines(repo.get(), parent) + own) : 0);
    }

    // The level's entries decided: which are dropped, which the rules here answer for, and the questions
    // left for git, in batches.
    struct Decided {
      std::vector<std::pair<std::string, internal::git::RuleFileStamp>> rule_files;
      std::vector<std::pair<std::size_t, std::size_t>> asked;  // (node, entry)
      std::vector<std::vector<std::string>> batches;
    };
    Decided decided = co_await platform::run_stoppable(
        [&](const platform::StopFlag& stop) {
          Decided out;
          // The .gitignore files of the level's directories, and which of them are planted, before git is
          // asked about their entries.
          if (shared) {
            for (std::size_t k = 0; k < listed.size(); ++k) {
              stop.check();
              if (!listed[k].error) {
                out.rule_files.emplace_back(join_name(level_paths[k], ".gitignore"), listed[k].gitignore);
                listed[k].planted_gitignore =
                    listed[k].gitignore.exists && planted_rule_file(out.rule_files.back().first);
              }
            }
          }

          // The rules of the level's directories: the root's were read before; a directory's own are its
          // parent's and its .gitignore. Below a submodule (a directory the index holds as an entry) git
          // decides.
          rules_of.resize(tree.nodes.size());
          if (root_rules) {
            for (std::size_t k = 0; k < listed.size(); ++k) {
              stop.check();
              const std::size_t n = node_of_job[k];
              if (n == 0) {
                rules_of[0] = root_rules;
                continue;
              }
              auto& [parent, rel] = parent_rules[k];
              if (!parent || listed[k].error || tracked->contains(level_paths[k])) continue;
              const std::string_view name = std::string_view(rel).substr(rel.rfind('/') + 1);
              rules_of[n] = child_rules(*repo, parent, rel, name, listed[k].gitignore_bytes);
            }
          }

          // The caller's filter, then the rules here or git, for every entry of the level.
          for (std::size_t k = 0; k < listed.size(); ++k) {
            const std::size_t n = node_of_job[k];
            planted_of_job[k] = planted_of_job[k] || listed[k].planted_gitignore;
            Node& node = tree.nodes[n];
            node.error = listed[k].error;
            for (auto& e : listed[k].entries) {
              stop.check();
              if (options.drop && options.drop(e)) continue;
              node.entries.push_back(std::move(e));
            }
            if (!options.respect_gitignore) continue;
            for (std::size_t i = 0; i < node.entries.size(); ++i) {
              stop.check();
              Entry& e = node.entries[i];
              if (is_tracked(e)) continue;
              std::string rel = rules_of[n] ? rel_of(e) : std::string();
              if (rules_of[n] && decided_here(e, rel)) {
                e.ignored =
                    rules_ignore(*repo, *rules_of[n], rel, e.name, e.kind == fsx::FileKind::Directory);
              } else if (planted_of_job[k] || without_git) {
                // git would read the planted rule file to answer, or git cannot be asked: left unanswered.
                e.unanswered = true;
              } else {
                out.asked.emplace_back(n, i);
              }
            }
          }
          for (std::size_t start = 0; start < out.asked.size(); start += kIgnoreBatch) {
            const std::size_t end = std::min(out.asked.size(), start + kIgnoreBatch);
            std::vector<std::string>& paths = out.batches.emplace_back();
            paths.reserve(end - start);
            for (std::size_t q = start; q < end; ++q)
              paths.push_back(tree.nodes[out.asked[q].first].entries[out.asked[q].second].path);
          }
          return out;
        },
        entries + rule_work);
    listed.clear();
    if (shared) shared->checker.note_rule_files(decided.rule_files);

    tree.git_questions += decided.asked.size();
    std::vector<std::vector<std::optional<bool>>> answers;
    for (auto& paths : decided.batches)
      answers.push_back(co_await check_ignored(shared->checker, std::move(paths)));

    // git's answers, and the directories to enter next.
    level = co_await platform::run_stoppable(
        [&](const platform::StopFlag& stop) {
          for (std::size_t q = 0; q < decided.asked.size(); ++q) {
            const std::optional<bool>& answer = answers[q / kIgnoreBatch][q % kIgnoreBatch];
            Entry& e = tree.nodes[decided.asked[q].first].entries[decided.asked[q].second];
            e.unanswered = !answer;
            e.ignored = answer.value_or(false);
          }
          std::vector<Job> next;
          std::size_t next_node = tree.nodes.size();
          for (std::size_t k = 0; k < node_of_job.size(); ++k) {
            const std::size_t n = node_of_job[k];
            for (Entry& e : tree.nodes[n].entries) {
              stop.check();
              if (e.kind != fsx::FileKind::Directory || e.ignored) continue;
              e.child = next_node++;
              // A name that is not UTF-8 is entered as a plain directory: the walk below would need its
              // bytes.
              if (walks_submodules && e.path == e.os_path && is_submodule(e)) {
                submodules.push_back(Submodule{e.child, e.path, e.relative});
                continue;
              }
              Job job{e.path, e.os_path, e.relative, e.child};
              job.planted_rules = planted_of_job[k];
              // Names the rules cannot place (not UTF-8) leave what is below them to git.
              if (rules_of[n] && e.path == e.os_path) {
                job.parent_rules = rules_of[n];
                job.rel_top = rel_of(e);
              }
              next.push_back(std::move(job));
            }
          }
          tree.nodes.resize(next_node);
          return next;
        },
        entries + next_work);
  }
  tree.without_git = without_git;
  // Each submodule is walked as a repository of its own, its git run there (or none, where git could not be
  // asked here): its own .gitignore files, info/exclude and index decide, as git decides inside it; git
  // here answers nothing for a path in a submodule.
  turn.reset();
  for (Submodule& sm : submodules) {
    Options sub = options;
    sub.git_cwd = sm.path;
    if (options.drop)
      sub.drop = [drop = options.drop, prefix = sm.relative](const Entry& e) {
        Entry named = e;
        named.relative = prefix + "/" + e.relative;
        return drop(named);
      };
    Tree walked = co_await walk_tree(sm.path, std::move(sub), without_git);
    co_await platform::run_stoppable_void(
        [&](const platform::StopFlag& stop) { graft(tree, sm.node, std::move(walked), sm.relative, stop); });
  }
  co_return tree;
}

}  // namespace

std::size_t entry_count(const Tree& tree) {
  std::size_t entries = 0;
  for (const Node& node : tree.nodes) entries += node.entries.size();
  return entries;
}

platform::Task<Tree> list_tree(std::string root, Options options) {
  // A root inside a submodule is walked with the submodule's git, which answers for its paths.
  if (options.respect_gitignore && trelmont::pathx::is_absolute(root) &&
      trelmont::pathx::normalize(root) == root && trelmont::pathx::is_absolute(options.git_cwd)) {
    const std::string cwd = trelmont::pathx::normalize(options.git_cwd);
    if (std::optional<std::string> top =
            co_await platform::run_blocking([&] { return submodule_holding(root, cwd); }))
      options.git_cwd = *top;
  }
  co_return co_await walk_tree(std::move(root), std::move(options), false);
}

}  // namespace tools::walk
