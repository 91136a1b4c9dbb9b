// The skills block of a model request.

#include <algorithm>

#include "skills/loader.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace skills {

namespace {

// Builds the text that tells a model which skills it can use and places it in the messages of a
// request. The text is this fixed explanation followed by a list made from the loader's current
// skill map, so a load has to finish before the list means anything. load_and_apply runs both
// steps in that order, while apply alone works on whatever the last load left.
constexpr std::string_view kPreamble =
    "====\n"
    "\n"
    "SKILLS\n"
    "\n"
    "You are equipped with skill capabilities that you can use to solve many\n"
    "tasks. A skill is a folder containing a SKILL.md file. This file includes:\n"
    "\n"
    "- name: The name of the skill\n"
    "- description: A brief description of what the skill does\n"
    "- location: The location of the skill on disk\n"
    "- instructions (as the main body): Instructions on how to use the skill.\n"
    "\n"
    "Optionally, a skill folder may also contain:\n"
    "\n"
    "- scripts: Python/Shell/... scripts for common operations\n"
    "- references: Reference materials such as documentation, cheat sheets,\n"
    "  etc.\n"
    "- templates: Code templates/snippets for common patterns\n"
    "\n"
    "Here is an example layout of a skill folder:\n"
    "\n"
    "```plaintext\n"
    "skills/\n"
    "  my-skill/\n"
    "    SKILL.md\n"
    "    scripts/\n"
    "      helper.py\n"
    "    references/\n"
    "      doc.md\n"
    "    templates/\n"
    "      snippet.drr\n"
    "```\n"
    "\n"
    "To use skills efficiently, you should follow a progressive approach to\n"
    "discover, load and apply skills to tasks. Usually, this means:\n"
    "\n"
    "1. First, You should identify relevant skills for the task from the\n"
    "available skills list below.\n"
    "\n"
    "2. Next, You should load the identified skills into your working context,\n"
    "by reading their SKILL.md files. Note that you probably want to defer\n"
    "the loading of resources such as scripts, references, templates until they\n"
    "are actually needed.\n"
    "\n"
    "3. Finally, you should utilize the knowledge/rules/instructions provided\n"
    "by the loaded SKILL.md files to assist in completing the task. Optionally\n"
    "you may want to leverage the scripts/templates/references provided by\n"
    "the skill folders to accomplish the task.\n";

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run and callers need no
// copy.
std::string_view skills_preamble() { return kPreamble; }

std::string Loader::format_prompt() const {
  std::string out(kPreamble);
  out += "<available_skills>\n";
  // Follows the map's insertion order: if the home gives a and b and the project gives its own a,
  // the list shows the project's a, then b.
  for (const Skill& skill : skills_) {
    out += "  <skill>\n";
    out += "    <name>" + skill.name + "</name>\n";
    out += "    <description>" + skill.description + "</description>\n";
    out += "    <location>" + skill.location + "</location>\n";
    out += "  </skill>\n";
  }
  out += "</available_skills>";
  return out;
}

void Loader::apply(std::vector<ai::Message>& messages) const {
  // format_prompt gives the explanation and an empty list even without skills, so this check is
  // what leaves the messages untouched.
  if (skills_.empty()) return;
  std::string block = format_prompt();
  auto system = std::find_if(messages.begin(), messages.end(),
                             [](const ai::Message& m) { return m.kind == ai::Message::Kind::System; });
  if (system == messages.end()) {
    // The insertion invalidates `system`, so the function must return here. A second apply on the
    // same messages would find this message and append the block again.
    messages.insert(messages.begin(), ai::Message::system(std::move(block)));
    return;
  }
  *system = ai::Message::system(system->text.str() + "\n\n" + block);
}

// A failure in load leaves through the co_await, before apply runs. Skills set before the failure
// stay in the map, and a later apply would list them.
platform::Task<void> Loader::load_and_apply(std::vector<ai::Message>& messages) {
  co_await load();
  apply(messages);
}

}  // namespace skills
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
