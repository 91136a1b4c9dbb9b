/*
 * Decides what follows a first analysis pass: nothing, a refusal that names the missing inputs, or
 * a child subplan whose outputs become part of the step's result. resolve_adaptive_analysis_result
 * drives it: it obtains a verdict from the content or from a follow-up request, enriches it, asks
 * once more for details the verdict lacks, and then refuses or runs the child. After a child run,
 * the provider task is finalized where one applies, and that decides which of the two result forms
 * is returned. An empty answer means that the verdict, or its absence, asks for no change.
 */
#include "job/subplan/resolution.hpp"

#include <utility>

#include "job/analysis/report.hpp"
#include "job/analysis/resume.hpp"
#include "job/analysis/single_response.hpp"
#include "job/memory/service.hpp"
#include "job/metadata.hpp"
#include "job/provider_task/finalize.hpp"
#include "job/subplan/followup.hpp"

namespace job {

using platform::Task;
namespace json = boost::json;

namespace {

bool has_substeps(const AdaptiveAnalysisEnvelope& envelope) { return !adaptive_substeps(envelope).empty(); }

// Encodes an optional value as null or as an array of one: none gives null and 5 gives [5]. A JSON
// null that is present stays distinct as [null].
json::value optional_one(const std::optional<json::value>& v) {
  if (!v) return nullptr;
  return json::array{*v};
}

// Shared body of the two public result builders. The flag changes the status and the summary and
// adds "execution_metadata" and a fifth log line. Model, content, usage and metrics all come from
// `execution`, so the caller has to pass the persisted one when the flag is set.
WorkflowStepResult subplan_result(const AnalysisExecution& execution, const std::string& report_artifact_id,
                                  const std::string& result_artifact_id, const std::string& child_job_id,
                                  const std::string& child_run_id, const json::object& child_outputs,
                                  bool provider_persisted) {
  json::object output;
  output["status"] = provider_persisted ? "completed" : "subplanned";
  output["model"] = execution.model;
  output["content"] = execution.content;
  // Same null-or-one-element form as optional_one, so readers can treat "conversation_id" and
  // "usage" alike.
  output["conversation_id"] =
      execution.conversation_id ? json::value(json::array{json::value(*execution.conversation_id)}) : nullptr;
  output["report_artifact_id"] = report_artifact_id;
  output["result_artifact_id"] = result_artifact_id;
  output["usage"] = optional_one(usage_json(execution.usage));
  output["child_job_id"] = child_job_id;
  output["child_run_id"] = child_run_id;
  output["child_outputs"] = child_outputs;
  std::vector<std::string> logs{"report artifact written: " + report_artifact_id,
                                "result artifact written: " + result_artifact_id,
                                "spawned child job: " + child_job_id, "spawned child run: " + child_run_id};
  std::string summary = "Analysis requested and completed a child subplan";
  if (provider_persisted) {
    output["execution_metadata"] = compact_analysis_result_metadata(execution.metadata);
    summary = "Provider task completed and persisted after child subplan";
    logs.emplace_back("provider persist completed after child subplan");
  }
  return WorkflowStepResult(std::move(output), std::move(summary), result_metrics(execution),
                            std::move(logs));
}

}  // namespace

// Makes sure the envelope names concrete inputs where the text offers any. Entries that survive
// normalizing win; otherwise the content is searched, so "Blocked:\n- the budget\n- the owner"
// gives "the budget" and "the owner".
AdaptiveAnalysisEnvelope enriched_missing_inputs_envelope(const AnalysisExecution& execution,
                                                          AdaptiveAnalysisEnvelope envelope) {
  std::vector<std::string> kept = normalize_missing_inputs_list(envelope.missing_inputs);
  if (!kept.empty()) {
    envelope.missing_inputs = std::move(kept);
    return envelope;
  }
  std::vector<std::string> derived = heuristic_missing_inputs_from_text(execution.content);
  // Nothing better was found, so the envelope goes back untouched, even if its list holds only
  // generic entries.
  if (derived.empty()) return envelope;
  envelope.missing_inputs = std::move(derived);
  // A specific summary is kept; only a missing or generic one is replaced, since it would say less
  // than the derived list.
  if (!envelope.summary || generic_missing_input_text(*envelope.summary))
    envelope.summary = "Additional inputs are required to continue.";
  return envelope;
}

// An empty list is treated like a missing one and falls back to the summary, then to a fixed
// sentence, so the refusal text built from this line has a reason in those cases too.
std::string adaptive_missing_inputs_line(const AdaptiveAnalysisEnvelope& envelope) {
  if (envelope.missing_inputs && !envelope.missing_inputs->empty()) {
    std::string line;
    // The separator goes in front of an item once the line has text, giving "the budget; the
    // owner" with none at the end.
    for (const std::string& item : *envelope.missing_inputs) line += (line.empty() ? "" : "; ") + item;
    return line;
  }
  return envelope.summary.value_or("Analysis requires additional inputs.");
}

// True only if the operator resumed the step with an instruction, the content is not itself a
// verdict, and it is not blank. In that case the request for a subplan came from the follow-up
// judgment, and the first pass holds an answer worth returning.
bool should_preserve_first_pass_on_empty_subplan(const WorkflowStepContext& context,
                                                 const AnalysisExecution& execution) {
  if (!adaptive_resume_instruction(context)) return false;
  if (parse_adaptive_analysis_envelope(execution.content)) return false;
  return !trim_job_text(execution.content).empty();
}

WorkflowStepResult adaptive_subplanned_result(const AnalysisExecution& execution,
                                              const std::string& report_artifact_id,
                                              const std::string& result_artifact_id,
                                              const std::string& child_job_id,
                                              const std::string& child_run_id,
                                              const json::object& child_outputs) {
  return subplan_result(execution, report_artifact_id, result_artifact_id, child_job_id, child_run_id,
                        child_outputs, false);
}

// Takes the execution that the provider finalization returned, not the first pass, because the
// content, usage and metadata of the result are read from it.
WorkflowStepResult adaptive_provider_persisted_result(const AnalysisExecution& persisted,
                                                      const std::string& report_artifact_id,
                                                      const std::string& result_artifact_id,
                                                      const std::string& child_job_id,
                                                      const std::string& child_run_id,
                                                      const json::object& child_outputs) {
  return subplan_result(persisted, report_artifact_id, result_artifact_id, child_job_id, child_run_id,
                        child_outputs, true);
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<std::optional<AdaptiveAnalysisEnvelope>> resolved_adaptive_envelope(const AnalysisExecutor& executor,
                                                                         const AnalysisRequest& request,
                                                                         const WorkflowStepContext& context,
                                                                         const AnalysisStepConfig& config,
                                                                         const AnalysisExecution& execution) {
  // The checks run from cheapest to dearest, and each stop avoids a model request. When adaptation
  // is disabled, even a verdict written in the content is ignored.
  if (analysis_adaptive_disabled(config)) co_return std::nullopt;
  if (is_completed_wardel_plan_packet(execution.content)) co_return std::nullopt;
  // The key's presence is enough, whatever its value. The is_object test has to come first,
  // because get_object does not check the kind itself.
  if (execution.metadata.is_object() && execution.metadata.get_object().contains("extension_result"))
    co_return std::nullopt;
  // A verdict in the first pass is used directly; the follow-up request below is sent only when
  // there is none.
  if (auto envelope = parse_adaptive_analysis_envelope(execution.content)) co_return envelope;
  co_return co_await adaptive_followup_envelope(executor, request, context, config, execution);
}

// Gives none when the step needs no adaptive answer, a refusal when input is missing or the
// subplan cannot run or fails, and otherwise a step result. The first pass is returned as that
// result in one case only: a resumed step whose subplan has no substeps.
Task<std::optional<WorkflowStepAnswer>> resolve_adaptive_analysis_result(
    RuntimeManager& runtime, const std::optional<ProposalCompiler>& compiler,
    const WorkflowEngineFactory& engine_factory, const std::optional<ChildRunExecutor>& child_run_executor,
    const AnalysisExecutor& executor, const AnalysisRequest& request, const WorkflowStepContext& context,
    const AnalysisStepConfig& config, const AnalysisExecution& execution,
    const WorkflowStepResult& first_pass, const std::string& report_artifact_id,
    const std::string& result_artifact_id, const std::function<JobTime()>& clock,
    const std::function<std::string()>& run_id_source) {
  std::optional<AdaptiveAnalysisEnvelope> verdict =
      co_await resolved_adaptive_envelope(executor, request, context, config, execution);
  // The depth limit is looked up for the request's cwd and home, with the default when none is
  // configured, and is handed to the subplan run below.
  std::int32_t max_depth = (co_await configured_adaptive_subplan_max_depth(request.cwd, request.home))
                               .value_or(kDefaultAdaptiveSubplanMaxDepth);
  if (!verdict) co_return std::nullopt;
  // Runs before the verdict word is read, so a needs_subplan envelope is enriched too, and its
  // summary may change with it.
  AdaptiveAnalysisEnvelope envelope = enriched_missing_inputs_envelope(execution, std::move(*verdict));
  // Models vary case and spacing, so " Needs_Input " has to match "needs_input" below.
  std::string word = lower_ascii(trim_job_text(envelope.verdict));

  if (word == "needs_input") {
    // Only an absent list triggers the fill request; a list that is present goes into the refusal
    // as it stands. A filled envelope replaces the old one completely and is enriched again, since
    // the model may answer with generic entries once more.
    if (!envelope.missing_inputs) {
      if (auto filled = co_await adaptive_missing_inputs_fill_envelope(executor, request, context, config,
                                                                       execution, envelope))
        envelope = enriched_missing_inputs_envelope(execution, std::move(*filled));
    }
    co_return WorkflowStepAnswer::refused("Analysis requires input: " +
                                          adaptive_missing_inputs_line(envelope));
  }
  // Every other word, "completed" included, ends here without an adaptive answer.
  if (word != "needs_subplan") co_return std::nullopt;

  if (!has_substeps(envelope)) {
    // The filled envelope replaces the old one, summary included. Its verdict is not consulted
    // again, because `word` was taken earlier; only its substeps decide the next step.
    if (auto filled =
            co_await adaptive_subplan_fill_envelope(executor, request, context, config, execution, envelope))
      envelope = std::move(*filled);
  }
  if (!has_substeps(envelope)) {
    // For a resumed step, refusing would throw away a usable answer and ask the operator again, so
    // the first pass is returned. Otherwise the step is refused with the envelope's summary as the
    // reason.
    if (should_preserve_first_pass_on_empty_subplan(context, execution)) co_return first_pass;
    co_return WorkflowStepAnswer::refused(
        "Analysis requires input: " +
        envelope.summary.value_or("Adaptive subplan requested but no substeps were provided."));
  }
  // Both tools are checked only now, so steps that need no child work without them. The checks
  // must precede the call below, which dereferences the compiler. The child-run executor is
  // optional and is passed on even when absent.
  if (!compiler)
    co_return WorkflowStepAnswer::refused("Adaptive subplanning requested but no compiler is configured");
  if (!engine_factory)
    co_return WorkflowStepAnswer::refused(
        "Adaptive subplanning requested but no workflow engine factory is configured");

  OrText<AdaptiveSubplanOutcome> subplan =
      co_await execute_analysis_subplan(runtime, *compiler, engine_factory, child_run_executor, request,
                                        context, config, envelope, clock, run_id_source, max_depth);
  if (!subplan.ok()) co_return WorkflowStepAnswer::refused(subplan.text());
  const AdaptiveSubplanOutcome& outcome = subplan.value();
  json::object child_outputs;
  // Copies the child's outputs into a JSON object keyed by step id; the same object feeds the
  // finalization and the final result.
  for (const auto& [step_id, value] : outcome.outputs) child_outputs[step_id] = value;
  // Three outcomes: none means there was no provider task to finalize, and the first-pass
  // execution is reported as "subplanned"; a failure refuses the step although the child has run;
  // success supplies a new execution, reported as "completed".
  std::optional<OrText<AnalysisExecution>> persisted =
      co_await finalize_provider_task_subplan_execution(request, execution, child_outputs);
  if (!persisted)
    co_return adaptive_subplanned_result(execution, report_artifact_id, result_artifact_id,
                                         outcome.child_job_id, outcome.child_run_id, child_outputs);
  if (!persisted->ok()) co_return WorkflowStepAnswer::refused(persisted->text());
  co_return adaptive_provider_persisted_result(persisted->value(), report_artifact_id, result_artifact_id,
                                               outcome.child_job_id, outcome.child_run_id, child_outputs);
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
