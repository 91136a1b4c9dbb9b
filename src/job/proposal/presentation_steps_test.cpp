/*
 * Checks when presentation steps are added to a proposal and what those steps contain. Every
 * proposal comes from one helper and differs only in its metadata text, so each result can be
 * traced back to the format and renderer settings in that JSON. The first test goes through
 * with_e2e_postprocess_steps; the others call the step builders directly, which also work where no
 * presentation was requested. Metadata is compared as written text, which pins key order as well
 * as values.
 */
#include "job/proposal/presentation_steps.hpp"

#include <gtest/gtest.h>

#include "job/proposal/plan.hpp"
#include "job/proposal/test_proposals.hpp"
#include "platform/json/value.hpp"

namespace {

using platform::json::write;

using proposaltest::step_ids;

// The draft brings a single step, "execute", which is why each expected id list begins with it.
// The fixed title and request text are what the prompt tests look for at the end of the prompts.
job::JobProposal with_metadata(std::string_view metadata) {
  auto p = proposaltest::draft("make the quarterly review", metadata);
  p.title = "Quarterly review";
  return p;
}

TEST(PresentationSteps, AddedOncePerFormatRule) {
  struct Case {
    std::string metadata;
    std::vector<std::string> ids;
  };
  // The rows cover the two decisions separately. The format decides on the plan step: "a DECK"
  // matches after lowering, "PowerPoint" and a blank text do not. The renderer decides on the
  // render step: an empty object is enough, the string "x" is not, unless profile_metadata has an
  // object to fall back on.
  const Case cases[] = {
      {R"({"job_intake":{"requested_output_format":"PPTX slides"}})",
       {"execute", "presentation_postprocess"}},
      {R"({"job_intake":{"requested_output_format":"a DECK"}})", {"execute", "presentation_postprocess"}},
      {R"({"job_intake":{"requested_output_format":"PowerPoint"}})", {"execute"}},
      {R"({"job_intake":{"requested_output_format":"  "}})", {"execute"}},
      {R"({"presentation_renderer":{"theme":"dark"}})", {"execute"}},  // no intake: no presentation
      {R"({"job_intake":{"requested_output_format":"slides","presentation_renderer":{}}})",
       {"execute", "presentation_postprocess", "presentation_render"}},
      // An intake renderer that is not an object falls back to the one of profile_metadata.
      {R"({"job_intake":{"requested_output_format":"slides","presentation_renderer":"x"},)"
       R"("presentation_renderer":{"theme":"dark"}})",
       {"execute", "presentation_postprocess", "presentation_render"}},
      {R"({"job_intake":{"requested_output_format":"slides","presentation_renderer":"x"}})",
       {"execute", "presentation_postprocess"}},
  };
  for (const auto& c : cases) {
    auto once = job::with_e2e_postprocess_steps(with_metadata(c.metadata));
    EXPECT_EQ(step_ids(once), c.ids) << c.metadata;
    // Rows that gained no step are covered as well: there the second call must leave the proposal
    // as it was too.
    EXPECT_EQ(job::with_e2e_postprocess_steps(once), once) << c.metadata;  // twice = once
  }
  // An existing render step alone blocks both.
  auto p = with_metadata(R"({"job_intake":{"requested_output_format":"slides","presentation_renderer":{}}})");
  // Renames the last step, so the proposal has a render id but no plan id. Format and renderer
  // would otherwise bring both steps, so an equal result shows that the one id stopped them.
  p.steps.back().id = "presentation_render";
  EXPECT_EQ(job::with_e2e_postprocess_steps(p), p);
}

TEST(PresentationSteps, RenderStepTakesTheRendererConfiguration) {
  // The values are chosen to be awkward: a number as execution_mode, a target with outer spaces,
  // and a key "extra" that the code never looks at.
  auto p =
      with_metadata(R"({"job_intake":{"requested_output_format":"slides","presentation_renderer":)"
                    R"({"theme":"dark","execution_mode":7,"execution_target":" vendor ","extra":[1]}}})");
  auto render = job::presentation_render_step(p);
  EXPECT_EQ(render.kind, "job.analysis");
  EXPECT_EQ(render.title, "Render presentation package");
  EXPECT_EQ(render.execution_mode, std::nullopt);  // not a string
  EXPECT_EQ(render.execution_target, " vendor ");
  // The configuration must be copied whole, with the number and the unknown key, although
  // execution_mode was not usable as the step's own field. The theme appears twice, inside the
  // configuration and as presentation_theme.
  EXPECT_EQ(write(render.metadata),
            R"({"preferred_skills":[],"enable_tools":false,"web_search":false,)"
            R"("postprocess_contract":"presentation_deck_spec.v1",)"
            R"("result_content_json_contract":"presentation_render_package.v1",)"
            R"("result_file_name":"presentation_render_result.json",)"
            R"("report_file_name":"presentation_render_report.md","skip_primary_workspace_output":true,)"
            R"("postprocess_kind":"presentation-render","board_lane":"Presentation","board_order":910,)"
            R"("presentation_renderer":{"theme":"dark","execution_mode":7,"execution_target":" vendor ",)"
            R"("extra":[1]},"presentation_theme":"dark"})");
  EXPECT_TRUE(render.prompt.ends_with("\n\nRequested output format: slides\n\nJob title: Quarterly review"));

  auto plan = job::presentation_postprocess_step(p);
  // The plan step carries no renderer settings, even though this proposal has a renderer
  // configured.
  EXPECT_EQ(write(plan.metadata),
            R"({"preferred_skills":["presentation-planning"],"enable_tools":false,"web_search":false,)"
            R"("result_content_json_contract":"presentation_deck_spec.v1",)"
            R"("result_file_name":"presentation_plan.json","report_file_name":"presentation_outline.md",)"
            R"("skip_primary_workspace_output":true,"postprocess_kind":"presentation",)"
            R"("postprocess_contract":"presentation_deck_spec.v1","board_lane":"Presentation",)"
            R"("board_order":900})");
}

// With empty metadata there is neither an intake nor a renderer, so this pins the fallback texts:
// the plan prompt names a default format, the render prompt leaves its label empty.
TEST(PresentationSteps, PromptsWithoutARequestedFormat) {
  auto p = with_metadata("{}");
  auto plan = job::presentation_postprocess_step(p).prompt;
  EXPECT_TRUE(plan.starts_with("Convert the completed job result into a structured presentation plan.\n\n"));
  EXPECT_NE(plan.find("\n\nTarget output format: presentation deck\n\nReturn JSON only using the "
                      "`presentation_deck_spec.v1` contract.\nTop-level shape:\n{\"title\":string,"),
            std::string::npos);
  EXPECT_TRUE(
      plan.ends_with("\n\nJob title: Quarterly review\n\nOriginal request: make the quarterly review"));
  auto render = job::presentation_render_step(p);
  EXPECT_NE(render.prompt.find("\n\nRequested output format: \n\nJob title: "), std::string::npos);
  // The search is for a substring, so it rules out the key anywhere in the metadata. File names
  // such as presentation_render_result.json do not match, as they go on with "_" where the key has
  // "er".
  EXPECT_EQ(write(render.metadata).find("presentation_renderer"), std::string::npos);

  // Line 3 of each schema prompt is the contract's shape on one line.
  auto shape_line = [](const std::string& prompt) {
    auto start = prompt.find('\n', prompt.find('\n') + 1) + 1;
    return prompt.substr(start, prompt.find('\n', start) - start);
  };
  auto deck_shape = shape_line(job::presentation_deck_spec_schema_prompt());
  // The length together with the ending guards the long deck shape without repeating it; a change
  // to its keys usually means a new number here. The shorter package shape is compared in full
  // below.
  EXPECT_EQ(deck_shape.size(), 521u);
  EXPECT_TRUE(deck_shape.ends_with(R"("asset_requests":string[]}?})"));
  EXPECT_EQ(shape_line(job::presentation_render_package_schema_prompt()),
            R"({"provider":string?,"renderer_target":string?,"theme":string?,"source_plan_contract":string,)"
            R"("source_plan_artifact":string?,"output_kind":string,)"
            R"("produced_artifacts":[{"role":string,"path":string,"description":string?}],)"
            R"("handoff_summary":string,"notes":string[]})");
}

}  // namespace
