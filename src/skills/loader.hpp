#pragma once
// The skills that apply to a working directory, and the skills block of a model request.
//
// Where skills live. For a directory D with suite root S (trelmont::ostrane::suite_root_for_workspace_root),
// the skills directory of D is S/.ostrane/products/tarnwick/skills; each subdirectory of it is one skill
// named after the directory, holding "SKILL.md" or, failing that, "skill.md". The system skills directory
// ".system" inside it holds the built-in skill and its marker; it is never read as a skill itself.
//
// Load order (later wins for a name, keeping the position where the name was first loaded): the system
// skills of the home, the home's skills, then the skills directory of every directory from the repository
// root of the working directory down to the working directory itself (outside a repository: the working
// directory alone, or nothing more when it is the home).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/message.hpp"
#include "internal/pino/logger.hpp"
#include "platform/loop/async.hpp"
#include "skills/skill.hpp"

namespace skills {

// Skills by name in insertion order; setting a name again replaces the value in place.
class SkillMap {
 public:
  void set(Skill skill);
  const Skill* find(std::string_view name) const;
  void clear();
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::vector<Skill>::const_iterator begin() const { return items_.begin(); }
  std::vector<Skill>::const_iterator end() const { return items_.end(); }

 private:
  std::vector<Skill> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The skills directory of D, and its system skills directory (".system" inside it).
std::string tarnwick_skills_root(std::string_view dir);
std::string system_skills_root(std::string_view dir);
// The marker file name of the system skills directory.
inline constexpr std::string_view kSystemSkillsMarker = "system-skills.marker";

// Installs the built-in skill into the system skills directory of `dir` unless its marker is current.
platform::Task<void> install_system_skills(std::string dir, internal::pino::Logger logger);

class Loader {
 public:
  struct Scan;  // one skills directory as read from the disk

  // Without `home`, the user's home directory (trelmont::os::home, whose failure is raised).
  Loader(std::optional<std::string> home, std::string root, internal::pino::Logger logger);

  const std::string& home() const { return home_; }
  const std::string& root() const { return root_; }
  const SkillMap& skills() const { return skills_; }

  // Empties `skills` and reads them again in the load order above, installing the built-in skill first.
  // Skipped with a log record: a missing skills directory (Debug), a skill directory without a skill file
  // (Error), a skill file that fails to parse or validate (Warn). Raised, keeping what was read before: a
  // failure of the installer, of listing an existing skills directory, of reading or resolving a skill
  // file, of the repository-root search, or of the logger. One load at a time per loader.
  platform::Task<void> load();
  // Sets the valid skills of one skills directory into `skills`, in listing order.
  platform::Task<void> load_skills_from_directory(std::string dir);

  // The skills block: the fixed explanation, then "<available_skills>\n", one <skill> element per skill
  // (name, description, location, unescaped), and "</available_skills>" without a line feed.
  std::string format_prompt() const;
  // With skills loaded: the first system message of `messages` gets "\n\n" and the block appended; without
  // a system message the block becomes a new first message. Without skills nothing changes.
  void apply(std::vector<ai::Message>& messages) const;
  // load, then apply; a failed load leaves `messages` unchanged.
  platform::Task<void> load_and_apply(std::vector<ai::Message>& messages);

 private:
  platform::Task<std::vector<std::string>> project_chain() const;
  platform::Task<void> load_directories(std::vector<std::string> dirs);
  platform::Task<void> apply_scan(const std::string& dir, Scan& scan);

  internal::pino::Logger logger_;
  std::string home_;
  std::string root_;
  SkillMap skills_;
};

// The fixed explanation that begins the skills block (48 lines, each ending in a line feed).
std::string_view skills_preamble();

}  // namespace skills
