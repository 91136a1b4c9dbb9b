/*
 * Collects skills from several directories into one map keyed by name. Loader::load installs the
 * system skills, then reads the system directory, the home's and the project's, from the general
 * to the specific. SkillMap::set replaces an entry of the same name, so the directory read last
 * wins and the order of the reads is the precedence rule. A skill that cannot be parsed is logged
 * and skipped.
 */
#include "internal/skills/loader.hpp"

#include <algorithm>
#include <exception>

#include "internal/assets/assets.hpp"
#include "internal/git/git.hpp"
#include "internal/skills/system_assets.hpp"
#include "internal/yamd/yaml.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace internal::skills {

namespace fsx = trelmont::fsx;
namespace pathx = trelmont::pathx;
using platform::Task;

// index_ maps a name to its position in items_. A replaced skill keeps its first position: setting
// a, b and then a again leaves the order a, b with the newer a.
void SkillMap::set(Skill skill) {
  auto [it, inserted] = index_.try_emplace(skill.name, items_.size());
  if (inserted) {
    items_.push_back(std::move(skill));
  } else {
    items_[it->second] = std::move(skill);
  }
}

// The pointer leads into the map's own storage: it must not be used after clear, and a later set
// of the same name changes what it shows.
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

Task<void> install_system_skills(std::string dir, pino::Logger logger) {
  co_await assets::install_assets(system_skills_root(dir), system_assets(),
                                  std::string(system_assets_fingerprint()), std::string(kSystemSkillsMarker),
                                  std::move(logger));
}

// Only an absent home falls back to the system's; an empty string is kept as given.
Loader::Loader(std::optional<std::string> home, std::string root, pino::Logger logger)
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

// Lists the directories nearest first, from the root up to the top of its repository: root
// /w/app/src in repository /w/app gives /w/app/src, /w/app. Outside a repository the root stands
// alone, and is left out when it is the home, which load reads anyway.
Task<std::vector<std::string>> Loader::project_chain() const {
  const std::string r = pathx::normalize(co_await resolved_or_same(root_));
  const std::string h = pathx::normalize(co_await resolved_or_same(home_));
  std::optional<std::string> repo = co_await git::find_repo_root(r);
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
    // At the file system's root dirname returns its argument, so the walk ends even if no
    // directory on the way equals top.
    if (parent == dir) break;
    dir = std::move(parent);
  }
  co_return chain;
}

Task<void> Loader::load() {
  // Cleared first, so a reload forgets skills whose files are gone. The install must come before
  // the system directory is read.
  skills_.clear();
  co_await install_system_skills(home_, logger_);
  co_await load_skills_from_directory(system_skills_root(home_));
  co_await load_skills_from_directory(tarnwick_skills_root(home_));
  std::vector<std::string> chain = co_await project_chain();
  // Walks the chain backwards, so the directory nearest to the root is read last and its skills
  // win.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    co_await load_skills_from_directory(tarnwick_skills_root(*it));
}

Task<void> Loader::load_skills_from_directory(std::string dir) {
  if (!co_await fsx::exists(dir)) {
    co_await logger_.debug("Skills directory '" + dir + "' does not exist, skipping.");
    co_return;
  }
  co_await logger_.info("Loading skills from directory '" + dir + "'...");
  for (const fsx::DirectoryEntry& entry : co_await fsx::list_directory(dir)) {
    // load reads .system by a call of its own; here it would be taken for a skill directory of
    // that name.
    if (entry.kind != fsx::FileKind::Directory || entry.name == ".system") continue;
    const std::string skill_dir = pathx::join(dir, entry.name);
    std::string file = pathx::join(skill_dir, "SKILL.md");
    if (!co_await fsx::exists(file)) {
      file = pathx::join(skill_dir, "skill.md");
      if (!co_await fsx::exists(file)) {
        co_await logger_.error("Missing SKILL.md in skill directory '" + skill_dir + "', skipping.");
        continue;
      }
    }
    // Reading and resolving stand outside the try: an error from either ends the whole load, while
    // a parse error costs one skill.
    std::string content = co_await fsx::read_file(file);
    std::string location = co_await fsx::resolve(file);
    std::optional<Skill> skill;
    // co_await is not allowed inside a catch handler, so the exception is kept here and logged
    // after the try block.
    std::exception_ptr failure;
    try {
      skill = parse_skill_from_content(content, entry.name, std::move(location));
    } catch (const SkillFormatError&) {
      failure = std::current_exception();
    } catch (const yamd::YamlError&) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await logger_.warn("Failed to parse skill in '" + skill_dir + "': " + failure_message(failure) +
                            ", skipping.");
      continue;
    }
    co_await logger_.info("Loaded skill '" + skill->name + "' from '" + skill_dir + "'.");
    skills_.set(std::move(*skill));
  }
}

}  // namespace internal::skills
