/*
 * Makes a proposal end-to-end in a fixed order: mark its metadata, put a context-gathering step
 * first, then pass it on for presentation steps. The planning entry applies the same pipeline to a
 * freshly planned proposal. Each stage takes the proposal by const reference and returns a new
 * one, so the caller's object is never changed. The metadata built for the new step carries a flag
 * that the duplicate check looks for, which ties the builder and the check together.
 */
#include "job/proposal/e2e.hpp"

#include <initializer_list>
#include <utility>

#include "agent/persona.hpp"
#include "job/analysis/execution.hpp"
#include "job/analysis/text.hpp"
#include "job/metadata.hpp"
#include "job/proposal/identity.hpp"
#include "job/proposal/intake.hpp"
#include "job/proposal/plan.hpp"
#include "job/proposal/presentation_steps.hpp"

namespace job {

using platform::Task;

namespace {

// Either mark is enough: the fixed id, or "preprocess_context" set to JSON true, so a step given
// another id is still recognised by its flag. Metadata that is not an object counts as unflagged.
bool is_preprocess_step(const JobProposalStep& step) {
  if (step.id == kContextPreprocessStepId) return true;
  const auto* metadata = step.metadata.if_object();
  if (!metadata) return false;
  const auto* flag = metadata->if_contains("preprocess_context");
  // get_bool requires a boolean value, so is_bool must be tested first. A string "true" or the
  // number 1 counts as false.
  return flag && flag->is_bool() && flag->get_bool();
}

}  // namespace

// Both parameters are taken by value, so the coroutine owns them and the caller's objects need not
// outlive the suspension.
Task<JobProposal> plan_e2e_job_proposal(PlanningRequest request, std::optional<AnalysisExecutor> executor) {
  // Set whatever the caller passed, and before the request is moved into the planner.
  request.e2e = true;
  // If planning throws, the exception leaves through this co_await and the pipeline does not run.
  JobProposal planned = co_await plan_job_proposal_with_mode(
      std::move(request), executor ? std::move(*executor) : default_analysis_executor());
  co_return with_e2e_pipeline(planned);
}

JobProposal mark_proposal_as_e2e(const JobProposal& proposal) {
  JobProposal out = proposal;
  // This is the key and value that proposal_is_e2e reads back; changing one without the other
  // would leave marked proposals unrecognised.
  out.profile_metadata =
      merge_json_metadata(proposal.profile_metadata, boost::json::object{{"proposal_mode", "e2e"}});
  return out;
}

bool proposal_is_e2e(const JobProposal& proposal) {
  // A missing value is an empty optional, which never equals a filled one, so an unmarked proposal
  // gives false without a separate check.
  return metadata_string(proposal.profile_metadata, "proposal_mode") == std::optional<std::string>("e2e");
}

// Calls nest, so they run from the inside out: mark, preprocess, postprocess. Running the pipeline
// on its own result adds no second preprocess step, because the first is found by its id.
JobProposal with_e2e_pipeline(const JobProposal& proposal) {
  return with_e2e_postprocess_steps(with_e2e_preprocess_steps(mark_proposal_as_e2e(proposal)));
}

// Preprocessing stays on unless it is explicitly turned off: missing metadata, a missing key or a
// non-boolean value all give false.
bool e2e_preprocessing_disabled(const JobProposal& proposal) {
  const auto* metadata = proposal.profile_metadata.if_object();
  if (!metadata) return false;
  const auto* flag = metadata->if_contains("disable_preprocessing");
  return flag && flag->is_bool() && flag->get_bool();
}

// Looks through the whole plan, not just its first step, so a preprocess step placed later also
// prevents another from being added.
bool has_context_preprocess_step(const JobProposal& proposal) {
  for (const auto& step : proposal.steps)
    if (is_preprocess_step(step)) return true;
  return false;
}

JobProposal with_e2e_preprocess_steps(const JobProposal& proposal) {
  if (e2e_preprocessing_disabled(proposal) || has_context_preprocess_step(proposal) ||
      trim_job_text(proposal.request_text).empty())
    return proposal;
  // The copy keeps the other fields; only the step list is rebuilt. The planned steps are read
  // from the untouched argument, since those in the copy have been cleared. Steps a, b become
  // context_preprocess, a, b.
  JobProposal out = proposal;
  out.steps.clear();
  out.steps.reserve(proposal.steps.size() + 1);
  out.steps.push_back(context_preprocess_step(proposal));
  out.steps.insert(out.steps.end(), proposal.steps.begin(), proposal.steps.end());
  return out;
}

JobProposalStep context_preprocess_step(const JobProposal& proposal) {
  // The id given here is the one is_preprocess_step compares with, so both must use the same
  // constant.
  return analysis_proposal_step(std::string(kContextPreprocessStepId), "Gather context and public facts",
                                preprocess_step_prompt(proposal), preprocess_step_metadata());
}

// The prompt paragraphs are long literals split over lines, not lists missing a comma.
// NOLINTBEGIN(bugprone-suspicious-missing-comma)
std::string preprocess_step_prompt(const JobProposal& proposal) {
  auto intake = metadata_json_value(proposal.profile_metadata, "job_intake");
  // When the intake yields no format, the line reads "Requested final output format: final
  // deliverable".
  const std::string format =
      "Requested final output format: " +
      requested_output_format_from_preprocess_intake(intake).value_or("final deliverable");
  // The request goes in exactly as written, untrimmed. Blank requests are filtered out in
  // with_e2e_preprocess_steps, not here, so a direct call with an empty one leaves just the label.
  const std::string request = "Original request: " + proposal.request_text;
  // Paragraphs are separated by a blank line. The two parts that vary with the proposal come last,
  // after the fixed instructions.
  return join_texts(
      {"Do a lightweight preprocessing pass before the main workflow starts.",
       "Use the starter attachments, local context, tools, and public web search to gather missing "
       "background "
       "facts relevant to the job.",
       "If the initial input includes `starter_attachment_digest_excerpt`, use that compact aggregate "
       "starter-document digest text first.",
       "If the initial input includes `starter_attachment_digest_path`, inspect that materialized aggregate "
       "starter-document digest first.",
       "If the initial input includes `starter_attachment_digest_artifact_id`, use that durable aggregate "
       "starter-document digest reference first when artifact-oriented tooling is available.",
       "If the initial input includes `starter_attachment_artifacts`, inspect those durable starter-document "
       "artifacts next.",
       "Prefer any `starter_attachment.summary` artifacts as the compact per-file starter-document digest "
       "before reading the full extracted text artifacts.",
       "If the initial input includes `materialized_starter_attachments` or starter attachment manifest "
       "paths, inspect those materialized workspace files first.",
       "When using local file tools, search inside the active workspace first. At most, inspect the "
       "workspace parent directory when clearly necessary. Do not roam across unrelated directories.",
       "If the initial input includes `resume_content` or resume attachments, treat them as newly supplied "
       "user input that may resolve earlier missing-data gaps.",
       "Do not try to produce the final answer yet.",
       "Instead, produce a compact context pack for downstream steps.",
       "Include: core facts already known, missing facts you could discover, discovered public facts, "
       "working assumptions, source pointers, and recommended focus areas for later steps.",
       "Prefer grounded searching over guessing, but if some public data remains unavailable, make clearly "
       "labeled reasonable assumptions so later steps can continue.",
       "If the operator resumes with guidance like 'guess missing data' or otherwise authorizes assumptions, "
       "continue with best-effort assumptions instead of pausing for input.",
       "Do not request a child subplan from this preprocessing step.",
       "Do not ask the user for more input from this preprocessing step.",
       "Do not return waiting, blocker, or control JSON from this preprocessing step.",
       "Always return a usable context pack with explicit assumptions, open questions, and source pointers, "
       "even when some facts remain unknown.",
       format,
       request},
      "\n\n");
}

// Does not depend on the proposal. It repeats the main limits of the step prompt (no questions to
// the user, no child subplan, no control JSON), so a change to one of these belongs in both texts.
std::string preprocess_step_system_prompt() {
  return join_texts(
      {agent::persona_prompt(), "You are running a job-level preprocessing pass.",
       "This step runs once at the very beginning of the job to gather useful related context.",
       "Do not ask the user for more input in this step.", "Do not request a child subplan in this step.",
       "Search available workspace files, tools, and public sources as appropriate, then produce a compact "
       "context pack.",
       "If some facts are still unavailable, make clearly labeled reasonable assumptions so the main "
       "workflow "
       "can continue.",
       "If operator resume guidance authorizes guessing or best-effort estimation, honor that guidance and "
       "continue with assumptions rather than pausing.",
       "Return normal prose or markdown only, not control JSON."},
      "\n\n");
}

// NOLINTEND(bugprone-suspicious-missing-comma)

boost::json::object preprocess_step_metadata() {
  boost::json::object o;
  o["preferred_skills"] = boost::json::array{"research", "context-gathering"};
  o["enable_tools"] = true;
  // Must be asked for explicitly, as the analysis config has web search off by default, and the
  // prompt relies on public search.
  o["web_search"] = true;
  o["system_prompt"] = preprocess_step_system_prompt();
  o["report_file_name"] = "preprocess_context.md";
  o["result_file_name"] = "preprocess_context.json";
  o["skip_primary_workspace_output"] = true;
  o["disable_adaptive"] = true;
  // Lets is_preprocess_step recognise the step even if its id is changed later.
  o["preprocess_context"] = true;
  o["board_lane"] = "Preprocess";
  o["board_order"] = 10;
  return o;
}

}  // namespace job
