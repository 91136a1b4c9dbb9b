/*
 * Runs a provider-mode step from loading the provider's tasks to storing the result. The task and
 * its context come from the provider command, become a prompt for the model runner, and the answer
 * either turns into a split into substeps or is parsed, repaired if needed, aligned, checked and
 * persisted. A stage that reports failure ends the run as a refused outcome with a message, so
 * later stages can rely on the values before them.
 */
#include "job/provider_task_runner.hpp"

#include <utility>

#include "job/metadata.hpp"
#include "job/planner_skills.hpp"
#include "job/provider_task_alignment.hpp"
#include "job/provider_task_guardrail.hpp"
#include "job/provider_task_persist.hpp"
#include "job/provider_task_process.hpp"
#include "job/provider_task_prompts.hpp"
#include "job/provider_task_result.hpp"
#include "job/provider_task_selection.hpp"
#include "job/subplan_child.hpp"
#include "platform/utf.hpp"

namespace job {

namespace {

using platform::Task;

}  // namespace

AnalysisRequest provider_task_model_request(const AnalysisRequest& request, std::string goal,
                                            std::string prompt, std::string system_prompt,
                                            std::vector<std::string> skills) {
  AnalysisRequest out = request;
  out.step_prompt = std::move(goal);
  out.prompt = std::move(prompt);
  // With mode and target cleared, the copy is no longer a provider-mode request, so the model
  // runner does not receive the mode that led here.
  out.execution_mode.reset();
  out.execution_target.reset();
  out.system_prompt = std::move(system_prompt);
  out.preferred_skills = std::move(skills);
  // Read from the original request, whose mode, target and prompts are still in place, not from
  // the changed copy.
  out.tool_contract = provider_task_tool_contract(request);
  out.metadata = provider_task_execution_step_metadata(request.metadata, false);
  return out;
}

// Both arguments are taken by value so that the coroutine frame owns them across its suspensions.
Task<AnalysisOutcome> run_provider_task_analysis_runner(AnalysisRequest request, AnalysisRunner model) {
  std::string goal = metadata_string_value(request.metadata, "extension_goal").value_or(request.step_prompt);
  auto task_id = metadata_string_value(request.metadata, "extension_task_id");

  // The batch is loaded even when the metadata already describes the task, because the command and
  // the later breadth check come from it.
  auto loaded = co_await load_provider_task_task_batch(request.cwd, request.home, request.execution_target,
                                                       goal, request.metadata);
  if (!loaded.ok()) co_return AnalysisOutcome::refused(loaded.text());
  // Refers into loaded, which therefore has to stay unmoved until the result is persisted.
  const auto& command = loaded.value().command;
  const std::string provider_name = command.provider.name;

  // A task described in the metadata wins; the batch is searched, with the optional task id, only
  // when there is none.
  auto from_metadata = provider_task_spec_from_metadata(request.metadata);
  if (!from_metadata) {
    auto selected = select_provider_task_task(loaded.value().batch, task_id);
    if (!selected.ok()) co_return AnalysisOutcome::refused(selected.text());
    from_metadata = std::move(selected.value());
  }
  ProviderTaskSpec task = normalize_provider_task_spec_from_metadata(request.metadata, *from_metadata);

  auto context = co_await load_provider_task_context(command, goal, task.id);
  if (!context.ok()) co_return AnalysisOutcome::refused(context.text());
  ProviderTaskWorkerContext worker = std::move(context.value());
  std::string workspace_root =
      provider_task_effective_workspace_root(command.workspace_root, worker.workspace_root, request.cwd);
  // The resolved root replaces the worker's own, so the prompts, the alignment and the semantic
  // check work with the same folder.
  worker.workspace_root = workspace_root;

  auto skills = provider_task_preferred_skills(request, false);
  // The skills text has to be loaded before skills is moved into the model request below.
  std::string skills_text = co_await loaded_skills_prompt(request.cwd, request.home, skills);
  std::string task_prompt = co_await provider_task_prompt(request, task, worker);
  // Blank parts are skipped, so with no skills text the prompt is the task prompt alone, without a
  // trailing separator.
  std::string composed;
  for (const std::string* part : {&task_prompt, &skills_text}) {
    if (platform::utf::is_blank(*part)) continue;
    if (!composed.empty()) composed += "\n\n";
    composed += *part;
  }
  auto model_request =
      provider_task_model_request(request, goal, std::move(composed),
                                  provider_task_system_prompt(request, task, worker), std::move(skills));
  auto executed = co_await model(std::move(model_request));
  if (!executed.ok()) co_return AnalysisOutcome::refused(executed.text());
  const AnalysisExecution& execution = executed.value();

  // An answer that asks for a split is never persisted, even when it would also read as a result.
  if (auto envelope =
          provider_task_breadth_envelope_from_content(loaded.value().batch, task, execution.content)) {
    // A split needs at least one substep to run; an envelope without any is refused instead of
    // being returned as an empty split.
    if (adaptive_substeps(*envelope).empty())
      co_return AnalysisOutcome::refused(provider_task_guardrail_reject_error(task, *envelope));
    co_return provider_task_guardrail_split_execution(execution, request, task, *envelope, provider_name);
  }

  auto parsed = parse_provider_task_result(execution.content);
  std::optional<ProviderTaskResult> result;
  if (parsed.ok()) {
    result = std::move(parsed.value());
  } else {
    // Repair gets the same model runner and is tried only after the parse failed.
    auto repaired = co_await repair_provider_task_result(request, task, execution, model);
    if (!repaired.ok()) {
      // The record is written before the refusal because the message names it. The repair error
      // goes into the record alone; the caller sees the parse error.
      std::string record =
          co_await persist_provider_task_failure_debug(request, command.workspace_root, task, execution,
                                                       parsed.text() + "; repair failed: " + repaired.text());
      co_return AnalysisOutcome::refused(parsed.text() + " (raw response: " + record + ")");
    }
    result = std::move(repaired.value());
  }
  ProviderTaskResult aligned = co_await align_provider_task_result(workspace_root, task, std::move(*result));
  // Runs after the alignment so that the rules judge the result in the form that is persisted.
  aligned = enforce_provider_task_result_semantics(task, worker, aligned);

  // A failed persist refuses the step even though the model gave a usable answer.
  auto outcome = co_await persist_provider_task_result(command, request, aligned);
  if (!outcome.ok()) co_return AnalysisOutcome::refused(outcome.text());
  co_return persisted_provider_task_execution(execution, task, aligned, outcome.value(), provider_name);
}

}  // namespace job
