/*
 * Pins the text that the planner's prompt builders return. Whole strings are compared where the
 * order of sections and the blank lines between them matter; newline counts, prefixes and suffixes
 * do for the rest. The request prompt is tried case by case: the bare request, optional texts, an
 * existing proposal, and an intake that shows only in end-to-end mode. Rewording a prompt
 * therefore needs the same change here.
 */
#include "job/planner/prompts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/json/value.hpp"

namespace {

constexpr std::string_view kClosing =
    "Use the loaded `job-planning` skill as the authoritative contract.\n\nReturn JSON only.\n\n"
    "Use the exact field names from the skill.";

TEST(PlannerPrompts, SystemPrompt) {
  auto plain = job::planner_system_prompt(false);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 4);
  EXPECT_TRUE(plain.ends_with("Do not invent aliases or extra top-level fields.")) << plain;
  auto e2e = job::planner_system_prompt(true);
  EXPECT_EQ(std::count(e2e.begin(), e2e.end(), '\n'), 6);
  // The end-to-end prompt is the plain one with two lines appended (six newlines against four), so
  // the shared part must stay identical in both modes.
  EXPECT_TRUE(e2e.starts_with(plain + "\nSupported analysis metadata keys include preferred_skills"));
}

TEST(PlannerPrompts, RequestPromptSections) {
  const std::optional<boost::json::value> none;
  // An empty skill text, a blank root and a blank context each drop their whole section, heading
  // included.
  EXPECT_EQ(job::planner_request_prompt("line 1\n\nline 2", none, "", std::nullopt, std::nullopt, "   ", " ",
                                        false),
            "Create a draft plan for this requested job:\n\nline 1\n\nline 2\n\n" + std::string(kClosing));
  // The root keeps its own spaces, hence two after the colon. End-to-end mode without an intake
  // adds no section.
  EXPECT_EQ(
      job::planner_request_prompt("r", none, "SKILL", "  ", std::nullopt, " /w ", "memory", true),
      "Create a draft plan for this requested job:\n\nr\n\nWorkspace root:  /w \n\nmemory\n\nSKILL\n\n" +
          std::string(kClosing));

  job::JobProposal existing;
  existing.title = "T";
  existing.summary = "S";
  existing.steps = {{"a", "first", "p", "k", {}, {}, {}, {}, {}, {}},
                    {"b", "second", "p", "k", {}, {}, {}, {}, {}, {}}};
  auto revise =
      job::planner_request_prompt("r", none, "", "more", existing, std::nullopt, std::nullopt, false);
  // With no revision history an empty section stands in its place, so two separators meet and four
  // newlines precede the guidance.
  EXPECT_EQ(revise,
            "Create a draft plan for this requested job:\n\nr\n\nExisting proposal title: T\n\n"
            "Existing proposal summary: S\n\nExisting proposal steps:\n- a: first\n- b: second\n\n\n\n"
            "Revise the draft with this extra guidance:\n\nmore\n\n" +
                std::string(kClosing));
  existing.revision_history = {"a", "b"};
  EXPECT_NE(
      job::planner_request_prompt("r", none, "", std::nullopt, existing, std::nullopt, std::nullopt, false)
          .find("- b: second\n\nPrevious revision guidance:\n- a\n- b\n\nUse the loaded"),
      std::string::npos);

  auto intake = std::optional<boost::json::value>(platform::json::parse(R"({"format":"pdf"})"));
  auto e2e = job::planner_request_prompt("r", intake, "", std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, true);
  EXPECT_NE(e2e.find("r\n\nStructured intake:\n{\"format\":\"pdf\"}\n\nTreat starter attachments"),
            std::string::npos);
  // The same intake is ignored outside end-to-end mode.
  EXPECT_EQ(job::planner_request_prompt("r", intake, "", std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, false)
                .find("Structured intake"),
            std::string::npos);
  EXPECT_EQ(job::e2e_planner_prompt_sections(none).size(), 0U);
  EXPECT_EQ(job::e2e_planner_prompt_sections(intake).size(), 4U);
}

TEST(PlannerPrompts, RepairPrompt) {
  auto repair = job::planner_repair_prompt("req", "");
  EXPECT_TRUE(repair.starts_with(
      "Your previous plan did not follow the required planning contract closely enough.\n\n"));
  // An empty previous output still leaves its heading as the last line.
  EXPECT_TRUE(repair.ends_with("\n\nRequest:\nreq\n\nPrevious planner output:\n")) << repair;
  EXPECT_EQ(job::planner_preferred_skills(), (std::vector<std::string>{"job-planning"}));
}

}  // namespace
