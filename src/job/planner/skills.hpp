#pragma once
// Skill instructions for the prompts of the job system: a skill is the file SKILL.md (or skill.md) in a
// directory named after the skill inside a "skills" directory. Its whole text, front matter included, goes
// into the prompt. Files are read anew on every call, each opened beneath the directory that holds its
// "skills" directory at the moment it is read, so no link (one swapped in after a packet's paths were
// checked) leads the read out of it; a file that is missing, leads out, is unreadable or too large counts
// as absent, never as an error.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loop/async.hpp"

namespace job {

// The places of one skill, in the order tried: <root>/skills/<name>/SKILL.md and skill.md, then the same
// two in the product directory of the root's suite, then (with a home) of the home's suite.
std::vector<std::string> skill_file_candidates(std::string_view root, const std::optional<std::string>& home,
                                               std::string_view name);

// The text of the skill's file, searched below `root` and then below the process's current directory
// (when that is another directory). None for a name that is empty, absolute or has a ".." segment, so a
// name never reaches outside its "skills" directory.
platform::Task<std::optional<std::string>> load_skill_instruction_text(std::string root,
                                                                       std::optional<std::string> home,
                                                                       std::string name);

// "Loaded skill instructions:" and one section per skill that loads ("Skill `<name>`", a blank line, the
// text), sections separated by a "---" rule; "" when none loads.
platform::Task<std::string> loaded_skills_prompt(std::string root, std::optional<std::string> home,
                                                 std::vector<std::string> names);

// "Prefer these skills if relevant: a, b"; "" for no names.
std::string preferred_skills_prompt(const std::vector<std::string>& names);

}  // namespace job
