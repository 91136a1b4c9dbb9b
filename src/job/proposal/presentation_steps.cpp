/*
 * Decides whether a job proposal needs presentation steps and builds them with their prompts and
 * metadata. with_e2e_postprocess_steps is the way in: it looks at the requested format, then at
 * the steps already present, and appends the plan step and, given a renderer configuration, the
 * render step. Format and renderer settings are looked up in profile_metadata anew by each helper,
 * so no state is kept between calls. The proposal passed in is never changed. The step builders do
 * not repeat the format check; called directly, they build a step for any proposal.
 */
#include "job/proposal/presentation_steps.hpp"

#include <array>
#include <initializer_list>

#include "job/analysis/text.hpp"
#include "job/memory/service.hpp"
#include "job/metadata.hpp"
#include "job/proposal/intake.hpp"
#include "job/proposal/plan.hpp"
#include "job/proposal/presentation_contracts.hpp"

namespace job {

namespace {

// Returns a pointer into proposal.profile_metadata, so it is valid only while that proposal lives
// and its metadata stays unchanged. Null covers three cases alike: metadata that is not an object,
// no job_intake key, and a job_intake of another type.
const boost::json::object* intake_of(const JobProposal& proposal) {
  const auto* metadata = proposal.profile_metadata.if_object();
  if (!metadata) return nullptr;
  const auto* intake = metadata->if_contains("job_intake");
  return intake ? intake->if_object() : nullptr;
}

std::optional<std::string> requested_format(const JobProposal& proposal) {
  const auto* intake = intake_of(proposal);
  if (!intake) return std::nullopt;
  // The intake is copied into a value because the pointer leads to a bare object, while the callee
  // works on a JSON value.
  return requested_output_format_from_intake(boost::json::value(*intake));
}

// None stands for no configuration as well as for a key that is absent or not a string:
// "execution_mode":7 gives none. A string is passed on untrimmed, so " vendor " keeps its spaces.
std::optional<std::string> renderer_string(const JobProposal& proposal, std::string_view key) {
  auto config = presentation_renderer_config(proposal);
  if (!config) return std::nullopt;
  // config is this function's own copy, so moving from it leaves the proposal untouched.
  return metadata_string(boost::json::value(std::move(*config)), key);
}

// One matching id is enough; the ids are alternatives, not a set that must be complete.
bool has_step(const JobProposal& proposal, std::initializer_list<std::string_view> ids) {
  for (const auto& step : proposal.steps)
    for (auto id : ids)
      if (step.id == id) return true;
  return false;
}

// The shape lines of the schema prompts: the contract's keys in order with their types, "?" after an
// optional one.
constexpr std::string_view kDeckShape =
    R"({"title":string,"audience":string?,"objective":string,"source_report":string?,)"
    R"("requested_output_format":string?,"style_direction":string?,"vendor_notes":string?,)"
    R"("pages":[{"page_number":number,"page_type":string,"headline":string,"purpose":string,)"
    R"("key_message":string,"body_points":string[],"evidence":string[],"visual_type":string,)"
    R"("layout_instruction":string,"look_and_feel":string,"speaker_notes":string?}],)"
    R"("render_handoff":{"renderer_target":string?,"theme":string?,"delivery_notes":string?,)"
    R"("asset_requests":string[]}?})";
// Written by hand and not derived from the record's field list, so a key added to
// PresentationRenderPackage has to be added here too, or the model is never told about it.
constexpr std::string_view kPackageShape =
    R"({"provider":string?,"renderer_target":string?,"theme":string?,"source_plan_contract":string,)"
    R"("source_plan_artifact":string?,"output_kind":string,)"
    R"("produced_artifacts":[{"role":string,"path":string,"description":string?}],)"
    R"("handoff_summary":string,"notes":string[]})";

// The prompt paragraphs are long literals split over lines, not lists missing a comma.
// NOLINTBEGIN(bugprone-suspicious-missing-comma)
std::string render_prompt(const JobProposal& proposal) {
  // Paragraphs are separated by blank lines, while the schema prompt uses single line breaks
  // inside and so stays one block. Without a requested format the label remains with nothing after
  // it. The renderer settings are not part of the text; they travel in the step's metadata and
  // execution fields.
  return join_texts(
      {"Use the generated `presentation_plan.json` from the previous step and produce a "
       "renderer-ready presentation package.",
       "Treat the previous step's output as a `presentation_deck_spec.v1` deck plan.",
       "Preserve the page order, layout instructions, visual intent, and render handoff details "
       "from that plan.",
       "Prefer deterministic rendering or vendor handoff work over rewriting the deck content.",
       "If a renderer target is configured, execute against that target and return the produced "
       "artifact locations and render metadata.",
       "If no renderer is available, return a render request package that a vendor can consume "
       "directly.",
       presentation_render_package_schema_prompt(),
       "Requested output format: " + requested_format(proposal).value_or(""), "Job title: " + proposal.title},
      "\n\n");
}

}  // namespace

// A plain substring search, so "PPTX slides" and "a DECK" match, while "PowerPoint" does not:
// lowered, it contains none of the four words. A missing format becomes the empty string and
// matches nothing.
bool e2e_requests_presentation(const JobProposal& proposal) {
  const std::string format = lower_ascii(requested_format(proposal).value_or(""));
  for (std::string_view keyword : {"presentation", "slide", "deck", "ppt"})
    if (format.find(keyword) != std::string::npos) return true;
  return false;
}

std::optional<boost::json::object> presentation_renderer_config(const JobProposal& proposal) {
  const auto* metadata = proposal.profile_metadata.if_object();
  if (!metadata) return std::nullopt;
  // The intake is required even for the fallback below: a presentation_renderer placed directly in
  // profile_metadata has no effect without a job_intake object.
  const auto* intake = intake_of(proposal);
  if (!intake) return std::nullopt;
  // The test is for an object, not for content: {} counts as a configuration and is enough to get
  // a render step. A value of another type, such as "x", is passed over and the lookup goes on in
  // profile_metadata. The two objects are never merged.
  if (const auto* config = intake->if_contains("presentation_renderer"); config && config->is_object())
    return config->get_object();
  if (const auto* config = metadata->if_contains("presentation_renderer"); config && config->is_object())
    return config->get_object();
  return std::nullopt;
}

std::optional<std::string> presentation_renderer_execution_mode(const JobProposal& proposal) {
  return renderer_string(proposal, "execution_mode");
}
std::optional<std::string> presentation_renderer_execution_target(const JobProposal& proposal) {
  return renderer_string(proposal, "execution_target");
}
std::optional<std::string> presentation_renderer_theme(const JobProposal& proposal) {
  return renderer_string(proposal, "theme");
}

std::string presentation_deck_spec_schema_prompt() {
  // The shape has to stay one line, the third of the prompt, after the contract sentence and its
  // heading.
  return join_texts({"Return JSON only using the `presentation_deck_spec.v1` contract.", "Top-level shape:",
                     std::string(kDeckShape), "Rules:", "- `pages` must contain the full deck in order.",
                     "- Every page must describe both content and visual/layout intent.",
                     "- `layout_instruction` must be specific enough for a downstream rendering vendor.",
                     "- `visual_type` should identify the dominant visual form, such as title, KPI strip, "
                     "two-column comparison, timeline, matrix, or recommendation slide.",
                     "- Keep the deck presentation-ready rather than prose-heavy."},
                    "\n");
}

// The rules here are requests to the model, not checks: the package reader takes any string as
// source_plan_contract and an empty produced_artifacts list.
std::string presentation_render_package_schema_prompt() {
  return join_texts(
      {"Return JSON only using the `presentation_render_package.v1` contract.", "Top-level shape:",
       std::string(kPackageShape), "Rules:", "- `source_plan_contract` must be `presentation_deck_spec.v1`.",
       "- `output_kind` should clearly indicate whether this is a rendered deck, vendor handoff "
       "package, or preview bundle.",
       "- `produced_artifacts` must list the concrete files or package paths produced by the "
       "rendering step.",
       "- `handoff_summary` should explain what was rendered or what a downstream vendor should do "
       "next.",
       "- `notes` should capture renderer constraints, assumptions, or follow-up actions."},
      "\n");
}

// Unlike the render prompt, this one names a default, "presentation deck", when no format is
// requested. The title and the original request go last, unaltered, after all the fixed
// instructions.
std::string presentation_step_prompt(const JobProposal& proposal) {
  return join_texts(
      {"Convert the completed job result into a structured presentation plan.",
       "Use the prior step outputs, especially the main report/result artifacts, as the source material.",
       "Return a presentation description that describes what each page should look like, not just the "
       "text content.",
       "Target output format: " + requested_format(proposal).value_or("presentation deck"),
       presentation_deck_spec_schema_prompt(),
       "Each page must include concrete layout direction and visual intent that a downstream rendering "
       "vendor can implement.",
       "The render_handoff field should summarize what the downstream rendering vendor needs in order to "
       "produce the deck faithfully.",
       "Prefer executive, presentation-ready pages over long prose.", "Job title: " + proposal.title,
       "Original request: " + proposal.request_text},
      "\n\n");
}

// NOLINTEND(bugprone-suspicious-missing-comma)

boost::json::object presentation_step_metadata() {
  // Boost.JSON objects keep insertion order, so the order of these assignments is the order in the
  // written metadata.
  boost::json::object o;
  o["preferred_skills"] = boost::json::array{"presentation-planning"};
  o["enable_tools"] = false;
  o["web_search"] = false;
  // The result and the postprocessing name the same contract here, because this step's own result
  // is the deck plan.
  o["result_content_json_contract"] = kPresentationDeckSpecContract;
  // The render prompt refers to this file by name, so the two must be renamed together.
  o["result_file_name"] = "presentation_plan.json";
  o["report_file_name"] = "presentation_outline.md";
  o["skip_primary_workspace_output"] = true;
  o["postprocess_kind"] = "presentation";
  o["postprocess_contract"] = kPresentationDeckSpecContract;
  o["board_lane"] = "Presentation";
  o["board_order"] = 900;
  return o;
}

boost::json::object presentation_renderer_metadata(const JobProposal& proposal) {
  boost::json::object o;
  o["preferred_skills"] = boost::json::array();
  o["enable_tools"] = false;
  o["web_search"] = false;
  // Here the two contract keys differ: postprocess_contract names the deck plan this step works
  // from, result_content_json_contract the package it returns.
  o["postprocess_contract"] = kPresentationDeckSpecContract;
  o["result_content_json_contract"] = kPresentationRenderPackageContract;
  o["result_file_name"] = "presentation_render_result.json";
  o["report_file_name"] = "presentation_render_report.md";
  o["skip_primary_workspace_output"] = true;
  o["postprocess_kind"] = "presentation-render";
  o["board_lane"] = "Presentation";
  o["board_order"] = 910;
  if (auto config = presentation_renderer_config(proposal)) {
    // The theme must be read before the next line moves the configuration away; afterwards *config
    // no longer holds its members.
    auto theme = metadata_string(boost::json::value(*config), "theme");
    o["presentation_renderer"] = std::move(*config);
    // The theme is repeated at the top level only if it is a string; otherwise the key is left out
    // instead of being written as null.
    if (theme) o["presentation_theme"] = *theme;
  }
  return o;
}

JobProposalStep presentation_postprocess_step(const JobProposal& proposal) {
  return analysis_proposal_step(std::string(kPresentationPlanStepId), "Generate presentation plan",
                                presentation_step_prompt(proposal), presentation_step_metadata());
}

JobProposalStep presentation_render_step(const JobProposal& proposal) {
  JobProposalStep step =
      analysis_proposal_step(std::string(kPresentationRenderStepId), "Render presentation package",
                             render_prompt(proposal), presentation_renderer_metadata(proposal));
  // Both fields are assigned even when nothing is configured, so they are then empty whatever the
  // helper had put there.
  step.execution_mode = presentation_renderer_execution_mode(proposal);
  step.execution_target = presentation_renderer_execution_target(proposal);
  return step;
}

// Applying this twice equals applying it once, because the added steps are found by their ids on
// the second run.
JobProposal with_e2e_postprocess_steps(const JobProposal& proposal) {
  if (!e2e_requests_presentation(proposal)) return proposal;
  // Either id blocks both steps. A proposal that already has the plan step therefore gets no
  // render step later, even if a renderer has been configured since.
  if (has_step(proposal, {kPresentationPlanStepId, kPresentationRenderStepId})) return proposal;
  JobProposal out = proposal;
  // The plan step has to come directly before the render step, whose prompt speaks of the plan
  // "from the previous step". Both are built from the proposal as it came in, not from the growing
  // copy.
  out.steps.push_back(presentation_postprocess_step(proposal));
  if (presentation_renderer_config(proposal)) out.steps.push_back(presentation_render_step(proposal));
  return out;
}

}  // namespace job
