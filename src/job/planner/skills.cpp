/*
 * Finds skill files and turns their text into prompt sections. A name is checked first, then
 * expanded into an ordered list of candidate paths, and the first one that can be read wins. If
 * nothing is found below the root, the same search runs once more from the current directory.
 * Reading happens in a blocking task, and failures come back as an absent text, so a prompt is
 * built from whatever loads.
 */
#include "job/planner/skills.hpp"

#include <algorithm>

#include "job/quietly.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

namespace {

using platform::Task;
using trelmont::pathx::join;

// The two files of a skill in the product directory of the suite that `root` belongs to.
void product_home_skill_candidates(std::vector<std::string>& out, std::string_view root,
                                   std::string_view name) {
  std::string dir = trelmont::ostrane::product_artifact(
      trelmont::ostrane::suite_root_for_workspace_root(root), "tarnwick", "skills/" + std::string(name));
  out.push_back(join(dir, "SKILL.md"));
  out.push_back(join(dir, "skill.md"));
}

// Checks whole segments between slashes: "a/../../secret" is refused, while "a..b" and "a/b" pass.
bool is_confined_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  // The bound includes size() so that the last segment is checked too; a start equal to size()
  // gives an empty segment and ends the loop.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// The text of a skill file <base>/skills/<name>/SKILL.md, opened beneath <base> at the moment it is read (no
// link leads out of it, whatever was there when the name was checked). Blocking.
std::optional<std::string> read_skill_file_beneath(const std::string& path) {
  using trelmont::pathx::dirname;
  // Made absolute and normalised first, because the base is found by cutting three path parts:
  // file, skill directory, "skills". For a name like "a/b" the cut ends at "skills" itself, which
  // confines the read further.
  const std::string absolute = trelmont::pathx::normalize(trelmont::pathx::resolve(path));
  return read_text_beneath_quietly(dirname(dirname(dirname(absolute))), absolute,
                                   trelmont::fsx::bounds::kSkillFileBytes);
}

Task<std::optional<std::string>> first_readable(std::vector<std::string> candidates) {
  // The lambda may capture by reference because candidates belongs to this coroutine, which stays
  // suspended until the task is done.
  co_return co_await platform::run_blocking([&]() -> std::optional<std::string> {
    // An empty file counts as found and ends the search, since the optional is tested and not its
    // text.
    for (const auto& path : candidates)
      if (std::optional<std::string> text = read_skill_file_beneath(path)) return text;
    return std::nullopt;
  });
}

// A directory that can't be determined becomes "", which the caller takes as a reason to skip the
// second search.
std::string current_directory() {
  try {
    return trelmont::os::cwd();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::vector<std::string> skill_file_candidates(std::string_view root, const std::optional<std::string>& home,
                                               std::string_view name) {
  std::vector<std::string> out;
  std::string dir = join(join(root, "skills"), name);
  out.push_back(join(dir, "SKILL.md"));
  out.push_back(join(dir, "skill.md"));
  product_home_skill_candidates(out, root, name);
  if (home) product_home_skill_candidates(out, *home, name);
  return out;
}

Task<std::optional<std::string>> load_skill_instruction_text(std::string root,
                                                             std::optional<std::string> home,
                                                             std::string name) {
  if (!is_confined_name(name)) co_return std::nullopt;
  auto first = skill_file_candidates(root, home, name);
  if (auto text = co_await first_readable(first)) co_return text;
  std::string cwd = current_directory();
  if (platform::utf::is_blank(cwd)) co_return std::nullopt;
  // Both sides are normalised so that a trailing slash on the root doesn't cause a pointless
  // second search.
  if (trelmont::pathx::normalize(cwd) == trelmont::pathx::normalize(root)) co_return std::nullopt;
  std::vector<std::string> again;
  // The suite of the current directory and that of the home can be the same; a repeated path is
  // dropped and the order of precedence kept.
  for (auto& path : skill_file_candidates(cwd, home, name)) {
    if (std::find(again.begin(), again.end(), path) != again.end()) continue;
    again.push_back(std::move(path));
  }
  co_return co_await first_readable(std::move(again));
}

Task<std::string> loaded_skills_prompt(std::string root, std::optional<std::string> home,
                                       std::vector<std::string> names) {
  std::string sections;
  // A name listed twice gives two sections, and one that doesn't load leaves no trace.
  for (const auto& name : names) {
    auto text = co_await load_skill_instruction_text(root, home, name);
    if (!text) continue;
    if (!sections.empty()) sections += "\n\n---\n\n";
    sections += "Skill `" + name + "`\n\n" + *text;
  }
  if (sections.empty()) co_return std::string();
  co_return "Loaded skill instructions:\n\n" + sections;
}

std::string preferred_skills_prompt(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string out = "Prefer these skills if relevant: ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace job
