#include "skills/loader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "internal/assets/assets.hpp"
#include "internal/git/git.hpp"
#include "internal/yamd/yaml.hpp"
#include "platform/text/utf.hpp"
#include "skills/system_assets.hpp"
#include "trelmont/fsx/file.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/sys.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace skills {

namespace fsx = trelmont::fsx;
namespace pathx = trelmont::pathx;
using platform::Task;

void SkillMap::set(Skill skill) {
  auto [it, inserted] = index_.try_emplace(skill.name, items_.size());
  if (inserted) {
    items_.push_back(std::move(skill));
  } else {
    items_[it->second] = std::move(skill);
  }
}

const Skill* SkillMap::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &items_[it->second];
}

void SkillMap::clear() {
  items_.clear();
  index_.clear();
}

std::string tarnwick_skills_root(std::string_view dir) {
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(dir),
                                             "tarnwick", "skills");
}

std::string system_skills_root(std::string_view dir) {
  return pathx::join(tarnwick_skills_root(dir), ".system");
}

Task<void> install_system_skills(std::string dir, internal::pino::Logger logger) {
  co_await internal::assets::install_assets(system_skills_root(dir), system_assets(),
                                            std::string(system_assets_fingerprint()),
                                            std::string(kSystemSkillsMarker), std::move(logger));
}

Loader::Loader(std::optional<std::string> home, std::string root, internal::pino::Logger logger)
    : logger_(std::move(logger)),
      home_(home ? std::move(*home) : trelmont::os::home()),
      root_(std::move(root)) {}

namespace {

Task<std::string> resolved_or_same(std::string path) {
  try {
    co_return co_await fsx::resolve(path);
  } catch (const platform::Error&) {
    co_return path;
  }
}

// The message of a failed skill file: the check's own message, or the reader's text.
std::string failure_message(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SkillFormatError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return platform::error_text(e);
  }
}

}  // namespace

Task<std::vector<std::string>> Loader::project_chain() const {
  const std::string r = pathx::normalize(co_await resolved_or_same(root_));
  const std::string h = pathx::normalize(co_await resolved_or_same(home_));
  std::optional<std::string> repo = co_await internal::git::find_repo_root(r);
  std::vector<std::string> chain;
  if (!repo) {
    if (r != h) chain.push_back(r);
    co_return chain;
  }
  const std::string top = pathx::normalize(*repo);
  std::string dir = r;
  for (;;) {
    chain.push_back(dir);
    if (dir == top) break;
    std::string parent = pathx::dirname(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  co_return chain;
}

namespace {

// Whether the home's skills folder may take the built-in skill: its way passes the home chain's check (a
// skills folder another user owns, or one on a way others may write, is named by the scan and passed over,
// and nothing is made in it). A way that cannot be looked at is left to the installer to meet.
bool home_skills_folder_is_mine(const std::string& home) {
  try {
    fsx::PrivateFolder::check_own(home, {".ostrane", "products", "tarnwick", "skills"});
  } catch (const fsx::RefusedEntry&) {
    return false;
  } catch (const platform::OsError&) {
    // ignored: the installer meets it and says so in the log.
  }
  return true;
}

}  // namespace

Task<void> Loader::load() {
  skills_.clear();
  if (co_await platform::run_blocking([this] { return home_skills_folder_is_mine(home_); }))
    co_await install_system_skills(home_, logger_);
  co_await load_directories({system_skills_root(home_), tarnwick_skills_root(home_)});
  std::vector<std::string> chain = co_await project_chain();
  std::vector<std::string> dirs;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) dirs.push_back(tarnwick_skills_root(*it));
  co_await load_directories(std::move(dirs));
}

// One skill directory of a scan, with its skill file read when it has one.
struct ScannedSkill {
  std::string name;       // the directory's name
  std::string skill_dir;  // the skills directory joined with the name
  bool has_file = false;
  std::string content;
  std::string location;
  std::string file;                // the skill file's path as found
  std::string refused;             // why the skill file was not read (not a regular file, too large)
  std::optional<Skill> skill;      // the parsed skill file
  std::exception_ptr parse_error;  // or why it did not parse or validate
};

// A whole skills directory read in one trip to the worker pool: the same checks, reads and resolutions that
// fsx::exists, fsx::list_directory, fsx::read_record_file and fsx::resolve make, in scan order, and the skill
// files parsed there too. The directories of one load are read side by side; their records are written and
// their skills set afterwards, one directory after another, exactly as if each were read in turn. A failure
// is kept with the entries read before it, so the scan logs and sets those first and then raises it.
struct Loader::Scan {
  bool exists = false;
  std::optional<std::string> not_a_folder;  // what stands on the way to the directory that is no folder
  // The home's skills directory left alone (another user may change it, or one on its way): the entry named
  // and why, with its fix.
  std::optional<std::pair<std::string, std::string>> refused_folder;
  std::exception_ptr listing_failure;
  std::vector<ScannedSkill> skills;
  std::exception_ptr failure;
};

namespace {

using Scan = Loader::Scan;

bool exists_blocking(const std::string& path) {
  if (::access(fsx::sys::c_path(path, "access"), F_OK) == 0) return true;
  if (errno == ENOENT) return false;
  throw platform::OsError(errno, "access", path);
}

// The subdirectories of `dir` (links not followed) in listing order, without ".system".
using DirHandle = std::unique_ptr<DIR, int (*)(DIR*)>;

std::vector<std::pair<std::string, std::string>> skill_directories(const std::string& dir,
                                                                   DirHandle& handle) {
  handle.reset(::opendir(fsx::sys::c_path(dir, "opendir")));
  if (!handle) throw platform::OsError(errno, "opendir", dir);
  std::vector<std::pair<std::string, std::string>> out;  // (path, name)
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(handle.get());
    if (ent == nullptr) {
      if (errno != 0) throw platform::OsError(errno, "readdir", dir);
      break;
    }
    std::string_view raw = ent->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = platform::utf::decode_lossy(raw);
    struct stat st{};
    if (::fstatat(::dirfd(handle.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      throw platform::OsError(errno, "lstat", pathx::join(dir, name));
    if (!S_ISDIR(st.st_mode) || name == ".system") continue;
    out.emplace_back(pathx::join(dir, name), std::move(name));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    int c = fsx::compare_entry_text(a.first, b.first);
    return c != 0 ? c < 0 : fsx::compare_entry_text(a.second, b.second) < 0;
  });
  return out;
}

std::string realpath_blocking(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> real(::realpath(fsx::sys::c_path(path, "realpath"), nullptr),
                                              &std::free);
  if (!real) throw platform::OsError(errno, "realpath", path);
  return platform::utf::decode_lossy(real.get());
}

// The text of the skill file `file`, none when it is not there (so the next candidate is tried). A link is
// followed (a skill may be shared through one), but only a regular file within the skill bound is read,
// opened without blocking: what else a clone carries there (a FIFO, a link to /dev/zero, a sparse file far
// past the bound) is refused at once, its reason kept in `refused`.
std::optional<std::string> read_if_present(const std::string& file, std::string& refused) {
  try {
    return fsx::read_record_file_now(file, fsx::bounds::kSkillFileBytes);
  } catch (const std::exception& e) {
    auto reason = fsx::bounds::refusal_reason(e);
    if (!reason) throw;
    refused = std::move(*reason);
    return std::string();
  }
}

// `resolved_dir` is the canonical form of the skills directory; the skill directory itself is no link (the
// listing saw a directory), so only a skill file that is a link needs a resolution of its own.
void read_skill_file(ScannedSkill& skill, int dir_fd, const std::string& resolved_dir) {
  std::string relative = skill.name + "/SKILL.md";
  std::string file = pathx::join(skill.skill_dir, "SKILL.md");
  auto text = read_if_present(file, skill.refused);
  if (!text) {
    relative = skill.name + "/skill.md";
    file = pathx::join(skill.skill_dir, "skill.md");
    text = read_if_present(file, skill.refused);
    if (!text) return;
  }
  skill.has_file = true;
  skill.file = file;
  if (!skill.refused.empty()) return;
  skill.content = fsx::as_text(std::move(*text));  // text as text allows: a Latin-1 byte stands as U+FFFD
  struct stat st{};
  if (::fstatat(dir_fd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    skill.location = pathx::join(resolved_dir, relative);
  } else {
    skill.location = realpath_blocking(file);
  }
}

// Parses and checks the skill file on the worker thread, keeping the failure for the scan's record.
void parse_scanned(ScannedSkill& skill) {
  try {  // on the worker thread (here and in the scan below), not a coroutine
    skill.skill = parse_skill_from_content(skill.content, skill.name, skill.location);
  } catch (const SkillFormatError&) {
    skill.parse_error = std::current_exception();
  } catch (const internal::yamd::YamlError&) {
    skill.parse_error = std::current_exception();
  }
}

// The skill file `file` of the home's checked skill folder `folder`, read as read_home_entry reads it
// (`names` from `.ostrane` down to the skill's folder, below `suite`); none when it is not there. What is
// refused is kept in `refused`, with its fix.
std::optional<std::string> read_home_skill_file(const fsx::PrivateFolder& folder, const std::string& suite,
                                                std::vector<std::string> names, const std::string& file,
                                                std::string& refused) {
  names.push_back(file);
  try {
    return fsx::read_home_entry(folder, suite, names, fsx::bounds::kSkillFileBytes);
  } catch (const fsx::RefusedEntry& e) {
    refused = "left alone: " + e.reason();
    return std::string();
  } catch (const platform::OsError& e) {
    if (e.code() == ENOENT) return std::nullopt;
    auto reason = fsx::bounds::refusal_reason(e);
    if (!reason) throw;
    refused = std::move(*reason);
    return std::string();
  }
}

// Why the entry `path` could not be read, for its warning: the system's words without the path again.
std::string unreadable(const platform::OsError& e) {
  return "not readable (" + std::string(std::strerror(e.code())) + ")";
}

// A skill folder of the home's skills folder: its name as the system holds it (any bytes), and whether it is
// a link of the user's to a folder (a skill kept in a checkout of theirs).
struct HomeSkillEntry {
  std::string path;
  std::string name;
  bool linked = false;
};

// The skill folders of the home's checked skills folder `folder` (shown as `dir`), by their names' bytes,
// ".system" left out, in the order the other scans give.
std::vector<HomeSkillEntry> home_skill_entries(const fsx::PrivateFolder& folder, const std::string& dir) {
  std::vector<HomeSkillEntry> out;
  for (std::string& name : folder.names()) {
    if (name == ".system") continue;
    struct stat st{};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      throw platform::OsError(errno, "lstat", pathx::join(dir, name));
    }
    bool linked = false;
    if (S_ISLNK(st.st_mode)) {
      // A link to a folder is a skill folder of the user's, its way checked when it is opened, and so is a
      // link whose end cannot be reached (it leads nowhere, loops, passes the system's 40 links): the open
      // names why. A link to anything else is no skill folder, as a plain file there is none.
      struct stat target{};
      if (::fstatat(folder.fd(), name.c_str(), &target, 0) == 0 && !S_ISDIR(target.st_mode)) continue;
      linked = true;
    } else if (!S_ISDIR(st.st_mode)) {
      continue;
    }
    std::string path = pathx::join(dir, name);
    out.push_back({std::move(path), std::move(name), linked});
  }
  std::sort(out.begin(), out.end(), [](const HomeSkillEntry& a, const HomeSkillEntry& b) {
    int c = fsx::compare_entry_text(a.path, b.path);
    return c != 0 ? c < 0 : fsx::compare_entry_text(a.name, b.name) < 0;
  });
  return out;
}

// The home's skills directory `dir` (`split` its place below the home): what was said of the home chain
// holds for it and for each skill folder in it, the user's and written by nobody else by mode and ACL, each
// opened beneath the one above it (a skill folder kept as the user's link followed as the chain follows
// one); the skill files are read beneath their checked folder. A skills folder refused is passed over
// whole, a skill folder or file refused or unreadable is passed over alone; each is named with its fix.
// Folders and files are opened by their names' bytes, whatever the names' text.
Scan scan_home_blocking(const fsx::StateFolderSplit& split, const std::string& dir) {
  Scan scan;
  const fsx::PrivateFolderOptions options{
      .create = false, .loose = fsx::LooseFolder::Keep, .mode = 0700, .own_records = false};
  fsx::PrivateFolder folder;
  try {
    folder = fsx::PrivateFolder::open_own(split.suite, split.names, options);
  } catch (const fsx::RefusedEntry& e) {
    scan.exists = true;
    scan.refused_folder.emplace(e.path(), e.reason());
    return scan;
  } catch (const platform::OsError& e) {
    if (e.code() == ENOENT) return scan;
    if (e.code() != ENOTDIR) throw;
    scan.not_a_folder = dir;
    return scan;
  }
  scan.exists = true;
  std::vector<HomeSkillEntry> dirs;
  try {
    dirs = home_skill_entries(folder, dir);
  } catch (...) {
    // On the worker thread, not a coroutine.
    scan.listing_failure = std::current_exception();
    return scan;
  }
  // A skill folder of root's that nobody else may write (one of a system's package store, kept there or
  // linked to) is read as a skill file of root's is.
  fsx::PrivateFolderOptions skill_options = options;
  skill_options.roots_folders = true;
  std::string resolved_dir;
  for (auto& entry : dirs) {
    const std::string& path = entry.path;
    ScannedSkill& skill = scan.skills.emplace_back();
    skill.name = fsx::as_text(entry.name);
    skill.skill_dir = path;
    try {
      if (resolved_dir.empty()) resolved_dir = realpath_blocking(dir);
      std::vector<std::string> names = split.names;
      names.push_back(entry.name);
      fsx::PrivateFolder skill_folder;
      try {
        skill_folder = entry.linked ? fsx::PrivateFolder::open_own(split.suite, names, skill_options)
                                    : folder.child(entry.name, skill_options);
        struct stat st{};
        if (::fstat(skill_folder.fd(), &st) != 0) throw platform::OsError(errno, "stat", path);
        if (std::string why = fsx::others_may_write(skill_folder.fd(), st, path, path); !why.empty())
          throw fsx::RefusedEntry(path, why);
      } catch (const fsx::RefusedEntry& e) {
        skill.has_file = true;
        skill.file = e.path();
        skill.refused = "left alone: " + e.reason();
        continue;
      } catch (const platform::OsError& e) {
        skill.has_file = true;
        skill.file = path;
        skill.refused = unreadable(e);
        continue;
      }
      std::string relative = "SKILL.md";
      std::optional<std::string> text;
      try {
        text = read_home_skill_file(skill_folder, split.suite, names, relative, skill.refused);
        if (!text) {
          relative = "skill.md";
          text = read_home_skill_file(skill_folder, split.suite, names, relative, skill.refused);
        }
      } catch (const platform::OsError& e) {
        skill.has_file = true;
        skill.file = pathx::join(path, relative);
        skill.refused = unreadable(e);
        continue;
      }
      if (!text) continue;
      skill.has_file = true;
      skill.file = pathx::join(path, relative);
      if (!skill.refused.empty()) continue;
      skill.content = fsx::as_text(std::move(*text));
      struct stat st{};
      if (!entry.linked && ::fstatat(skill_folder.fd(), relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode))
        skill.location = fsx::as_text(pathx::join(resolved_dir, entry.name + "/" + relative));
      else
        skill.location = realpath_blocking(skill.file);
      parse_scanned(skill);
    } catch (...) {
      // On the worker thread, not a coroutine.
      scan.failure = std::current_exception();
      scan.skills.pop_back();
      break;
    }
  }
  return scan;
}

Scan scan_blocking(const std::string& dir) {
  if (auto split = fsx::split_at_state_folder(dir); split && fsx::is_home_suite(split->suite))
    return scan_home_blocking(*split, dir);
  Scan scan;
  // A FIFO or a file where a clone should carry a folder is left alone, as the walk of a project's folders
  // leaves it alone.
  scan.not_a_folder = fsx::non_folder_on_the_way(dir);
  if (scan.not_a_folder) return scan;
  scan.exists = exists_blocking(dir);
  if (!scan.exists) return scan;
  std::vector<std::pair<std::string, std::string>> dirs;
  DirHandle handle(nullptr, &::closedir);
  try {
    dirs = skill_directories(dir, handle);
  } catch (...) {
    // On the worker thread, not a coroutine.
    scan.listing_failure = std::current_exception();
    return scan;
  }
  std::string resolved_dir;
  for (auto& [path, name] : dirs) {
    ScannedSkill& skill = scan.skills.emplace_back();
    skill.name = std::move(name);
    skill.skill_dir = std::move(path);
    try {
      if (resolved_dir.empty()) resolved_dir = realpath_blocking(dir);
      read_skill_file(skill, ::dirfd(handle.get()), resolved_dir);
      if (skill.has_file && skill.refused.empty()) parse_scanned(skill);
    } catch (...) {
      // On the worker thread, not a coroutine.
      scan.failure = std::current_exception();
      scan.skills.pop_back();
      break;
    }
  }
  return scan;
}

}  // namespace

Task<void> Loader::load_skills_from_directory(std::string dir) {
  co_await load_directories({std::move(dir)});
}

// Every directory is read by a worker of its own, side by side; then the records are written and the skills
// set one directory after another. A directory that failed raises there, so the ones after it count as never
// read.
Task<void> Loader::load_directories(std::vector<std::string> dirs) {
  std::vector<Scan> scans(dirs.size());
  platform::TaskGroup readers;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    readers.spawn([](const std::string& dir, Scan& scan) -> Task<void> {
      scan = co_await platform::run_blocking([&dir] { return scan_blocking(dir); });
    }(dirs[i], scans[i]));
  }
  co_await readers.wait();
  for (std::size_t i = 0; i < scans.size(); ++i) co_await apply_scan(dirs[i], scans[i]);
}

Task<void> Loader::apply_scan(const std::string& dir, Scan& scan) {
  if (scan.not_a_folder) {
    co_await logger_.warn(*scan.not_a_folder + " is left alone: it is not a folder; the skills in '" + dir +
                          "' are not loaded.");
    co_return;
  }
  if (!scan.exists) {
    co_await logger_.debug("Skills directory '" + dir + "' does not exist, skipping.");
    co_return;
  }
  if (scan.refused_folder) {
    const auto& [path, reason] = *scan.refused_folder;
    if (fsx::bounds::first_refusal_of(path)) fsx::bounds::warn_passed_over(path, "left alone: " + reason);
    co_await logger_.warn(path + " is left alone: " + reason + "; the skills in '" + dir +
                          "' are not loaded.");
    co_return;
  }
  co_await logger_.info("Loading skills from directory '" + dir + "'...");
  if (scan.listing_failure) std::rethrow_exception(scan.listing_failure);
  for (ScannedSkill& scanned : scan.skills) {
    if (!scanned.has_file) {
      co_await logger_.error("Missing SKILL.md in skill directory '" + scanned.skill_dir + "', skipping.");
      continue;
    }
    if (!scanned.refused.empty()) {
      if (fsx::bounds::first_refusal_of(scanned.file)) {
        fsx::bounds::warn_passed_over(scanned.file, scanned.refused);
        co_await logger_.warn("Skill file '" + scanned.file + "' is left alone: " + scanned.refused +
                              ", skipping.");
      }
      continue;
    }
    if (scanned.parse_error) {
      co_await logger_.warn("Failed to parse skill in '" + scanned.skill_dir +
                            "': " + failure_message(scanned.parse_error) + ", skipping.");
      continue;
    }
    co_await logger_.info("Loaded skill '" + scanned.skill->name + "' from '" + scanned.skill_dir + "'.");
    skills_.set(std::move(*scanned.skill));
  }
  if (scan.failure) std::rethrow_exception(scan.failure);
}

}  // namespace skills
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
