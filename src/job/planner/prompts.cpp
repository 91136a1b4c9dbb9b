/*
 * Composes the texts sent to the planning model: the system prompt, the request prompt and the
 * repair prompt. Each is gathered as a list of pieces and joined at the end, with single line
 * breaks in the system prompt and blank lines between sections elsewhere. Optional pieces are left
 * out when absent, and the end-to-end flag adds guidance to both the system and the request
 * prompt.
 */
#include "job/planner/prompts.hpp"

#include "job/analysis/text.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"

namespace job {

namespace {

// Blank text counts as absent, so a workspace root of spaces adds no empty "Workspace root:"
// section.
bool present(const std::optional<std::string>& text) { return text && !platform::utf::is_blank(*text); }

}  // namespace

std::vector<std::string> e2e_planner_system_guidance() {
  return {
      "Supported analysis metadata keys include preferred_skills (string[]), enable_tools (boolean), "
      "web_search "
      "(boolean), model (string), and system_prompt (string).",
      "If required public data is likely missing but discoverable, prefer a step with "
      "metadata.web_search=true "
      "instead of guessing.",
  };
}

// The same flag must be used here and for the request prompt, or the model gets only half of the
// end-to-end guidance.
std::string planner_system_prompt(bool e2e) {
  std::vector<std::string> lines = {
      "You design safe draft job plans for an automation system.",
      "Never execute the job.",
      "The loaded `job-planning` skill defines the planning procedure and output discipline.",
      "Return strict JSON only.",
      "Do not invent aliases or extra top-level fields.",
  };
  if (e2e)
    for (auto& line : e2e_planner_system_guidance()) lines.push_back(std::move(line));
  return join_texts(lines, "\n");
}

std::vector<std::string> e2e_planner_prompt_sections(const std::optional<boost::json::value>& job_intake) {
  // Without an intake the whole block is dropped, including the advice on missing data and local
  // files; the system guidance does not depend on the intake.
  if (!job_intake) return {};
  return {
      "Structured intake:\n" + platform::json::write(*job_intake),
      "Treat starter attachments as the initial working set and preserve the user's requested output format "
      "in "
      "the plan.",
      "If some data is missing, prefer steps that can explore available files, tools, skills, and public web "
      "data "
      "before falling back to assumptions.",
      "For local file work, stay inside the active workspace first. At most, look one directory above the "
      "workspace when clearly necessary. Do not search broadly across unrelated home or project directories.",
  };
}

// Section order is fixed: the request, end-to-end guidance, workspace and context, skill text, the
// existing draft, revision guidance, then the output rules. A first plan passes neither guidance
// nor an existing proposal, so those parts serve revisions of a draft.
std::string planner_request_prompt(std::string_view request_text,
                                   const std::optional<boost::json::value>& job_intake,
                                   std::string_view skill_text, const std::optional<std::string>& guidance,
                                   const std::optional<JobProposal>& existing,
                                   const std::optional<std::string>& workspace_root,
                                   const std::optional<std::string>& planning_context, bool e2e) {
  std::vector<std::string> sections = {"Create a draft plan for this requested job:",
                                       std::string(request_text)};
  if (e2e)
    for (auto& section : e2e_planner_prompt_sections(job_intake)) sections.push_back(std::move(section));
  if (present(workspace_root)) sections.push_back("Workspace root: " + *workspace_root);
  if (present(planning_context)) sections.push_back(*planning_context);
  if (!platform::utf::is_blank(skill_text)) sections.emplace_back(skill_text);
  if (existing) {
    sections.push_back("Existing proposal title: " + existing->title);
    sections.push_back("Existing proposal summary: " + existing->summary);
    std::vector<std::string> steps;
    // Only ids and titles are listed, for example "- t: Template"; step prompts are not sent back
    // to the model.
    for (const auto& step : existing->steps) steps.push_back("- " + step.id + ": " + step.title);
    sections.push_back("Existing proposal steps:\n" + join_texts(steps, "\n"));
    std::string history;
    if (!existing->revision_history.empty()) {
      std::vector<std::string> lines;
      for (const auto& entry : existing->revision_history) lines.push_back("- " + entry);
      history = "Previous revision guidance:\n" + join_texts(lines, "\n");
    }
    sections.push_back(std::move(history));
  }
  // The heading and the guidance go in together, so blank guidance leaves no heading without
  // content.
  if (present(guidance)) {
    sections.emplace_back("Revise the draft with this extra guidance:");
    sections.push_back(*guidance);
  }
  // These rules are added on every call and come last, after all text of variable length.
  sections.emplace_back("Use the loaded `job-planning` skill as the authoritative contract.");
  sections.emplace_back("Return JSON only.");
  sections.emplace_back("Use the exact field names from the skill.");
  return join_texts(sections, "\n\n");
}

// Restates the request and quotes the earlier reply unchanged, so the model can repair the plan
// from this text without a shared conversation. The reply stands last, behind its label, so its
// length never separates the instructions from each other.
std::string planner_repair_prompt(std::string_view request_text, std::string_view previous_output) {
  return join_texts(
      {
          "Your previous plan did not follow the required planning contract closely enough.",
          "The loaded `job-planning` skill is authoritative. Follow it exactly.",
          "Return JSON only.",
          "Use the exact top-level shape from the skill.",
          "Do not use forbidden aliases from the skill.",
          "Repair the structure without losing the original request intent.",
          "Request:\n" + std::string(request_text),
          "Previous planner output:\n" + std::string(previous_output),
      },
      "\n\n");
}

// The planner uses this one list both to load the skill text into the prompt and to fill the
// request's preferred skills, which keeps the two in agreement.
std::vector<std::string> planner_preferred_skills() { return {std::string(kPlanningSkill)}; }

}  // namespace job
