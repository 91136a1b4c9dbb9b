/*
 * Runs one provider task from loading its work to persisting its result. A plan supplied by the
 * workspace ends the step before the model is asked; otherwise the model's answer is first checked
 * for a split request, then parsed, repaired once if needed, aligned with the workspace and passed
 * through the completion guard. Persisting comes last, so refusals and splits return before it.
 * Cancellation is polled between the stages, so a cancel takes effect at the next check.
 */
#include "job/provider_task/runner.hpp"

#include <utility>

#include "job/planner/skills.hpp"
#include "job/provider_task/alignment.hpp"
#include "job/provider_task/guardrail.hpp"
#include "job/provider_task/persist.hpp"
#include "job/provider_task/process.hpp"
#include "job/provider_task/prompts.hpp"
#include "job/provider_task/result.hpp"
#include "job/provider_task/selection.hpp"
#include "job/research/dossier.hpp"
#include "job/research/dossier_notes.hpp"
#include "job/research/wiki_plan.hpp"
#include "job/subplan/child.hpp"
#include "platform/text/utf.hpp"

namespace job {

namespace {

using platform::Task;

AnalysisOutcome cancelled_before_completion() {
  return AnalysisOutcome::refused(std::string(kProviderTaskCancelledText));
}

// What stands for the model turn when the workspace gives the plan: no model, no usage, content "{}", and
// the request's ids and attachments in the form the local executor writes them.
AnalysisExecution precompiled_execution(const AnalysisRequest& request) {
  boost::json::object metadata{
      {"job_id", request.job_id}, {"run_id", request.run_id}, {"step_id", request.step_id}};
  // A present value is wrapped in a one-element array and an absent one becomes null:
  // {"mode":"worktree"} is written as [{"mode":"worktree"}].
  metadata["execution_isolation"] = request.execution_isolation
                                        ? boost::json::value(boost::json::array{*request.execution_isolation})
                                        : boost::json::value(nullptr);
  metadata["role_runtime_contract"] =
      request.role_runtime_contract
          ? boost::json::value(boost::json::array{request.role_runtime_contract->to_json()})
          : boost::json::value(nullptr);
  return AnalysisExecution{.model = request.model, .content = "{}", .metadata = std::move(metadata)};
}

}  // namespace

// Copies the step's request and overrides what the model turn needs different, so ids, directories
// and web settings carry over.
AnalysisRequest provider_task_model_request(const AnalysisRequest& request, std::string goal,
                                            std::string prompt, std::string system_prompt,
                                            std::vector<std::string> skills) {
  AnalysisRequest out = request;
  out.step_prompt = std::move(goal);
  out.prompt = std::move(prompt);
  out.execution_mode.reset();
  out.execution_target.reset();
  out.system_prompt = std::move(system_prompt);
  out.preferred_skills = std::move(skills);
  // The contract and the metadata are derived from the incoming request, not from the copy whose
  // mode and target have just been cleared.
  out.tool_contract = provider_task_tool_contract(request);
  out.metadata = provider_task_execution_step_metadata(request.metadata, false);
  return out;
}

// Both parameters are by value because the coroutine uses them after suspending; `model` may be
// called a second time for the repair.
Task<AnalysisOutcome> run_provider_task_analysis_runner(AnalysisRequest request, AnalysisRunner model) {
  auto loaded = co_await load_provider_task_work(request.cwd, request.home, request.execution_target,
                                                 request.step_prompt, request.metadata);
  if (!loaded.ok()) co_return AnalysisOutcome::refused(loaded.text());
  // The references below point into `loaded`, which must stay in place and unmoved until the
  // coroutine returns.
  const ProviderTaskWork& work = loaded.value();
  const ProviderTaskCommand& command = work.command;
  const std::string provider_name = command.provider.name;
  const ProviderTaskSpec& task = work.task;
  const ProviderTaskWorkerContext& worker = work.worker;
  const std::string& workspace_root = worker.workspace_root;
  // The cancellation checks answer a cancel as the step's failure; nothing is persisted after one.
  if (PLATFORM_CANCELLATION_REQUESTED()) co_return cancelled_before_completion();

  // Tasks of the fixed wiki and book kinds are split by the plan the workspace gives, without a model turn.
  if (PLATFORM_CANCELLATION_REQUESTED()) co_return cancelled_before_completion();
  // Without an envelope the task goes on to the model turn.
  if (auto envelope = co_await provider_task_precompiled_envelope(task, worker))
    co_return provider_task_guardrail_split_execution(precompiled_execution(request), request, task,
                                                      *envelope, provider_name);
  if (PLATFORM_CANCELLATION_REQUESTED()) co_return cancelled_before_completion();

  auto skills = provider_task_preferred_skills(request, false);
  // `skills` is passed without a move because the model request takes it over further down.
  std::string skills_text = co_await loaded_skills_prompt(request.cwd, request.home, skills);
  std::string task_prompt = co_await provider_task_prompt(request, task, worker);
  std::string composed;
  // Blank parts are skipped and a blank line goes only between parts, so a task without skills
  // text gets its prompt with nothing added.
  for (const std::string* part : {&task_prompt, &skills_text}) {
    if (platform::utf::is_blank(*part)) continue;
    if (!composed.empty()) composed += "\n\n";
    composed += *part;
  }
  auto model_request =
      provider_task_model_request(request, work.goal, std::move(composed),
                                  provider_task_system_prompt(request, task, worker), std::move(skills));
  if (PLATFORM_CANCELLATION_REQUESTED()) co_return cancelled_before_completion();
  auto executed = co_await model(std::move(model_request));
  if (!executed.ok()) {
    // A failed turn of a research task still leaves the deterministic part of its dossier behind.
    AnalysisToolContract tools = provider_task_tool_contract(request);
    // Both switches must be on before the tool contract counts: with web search on but tools off,
    // the dossier gets neither search nor fetch.
    bool web = request.enable_tools && request.web_search;
    co_await provider_task_write_research_dossier_if_needed(
        task, worker, {.search = web && tools.web_search, .fetch = web && tools.web_fetch});
    // The executor's own text is the step's error; the dossier write does not change it.
    co_return AnalysisOutcome::refused(executed.text());
  }
  if (PLATFORM_CANCELLATION_REQUESTED()) co_return cancelled_before_completion();
  const AnalysisExecution& execution = executed.value();

  // An answer that asks for a split is never persisted, even when it would also read as a result.
  if (auto envelope = provider_task_breadth_envelope_from_content(work.batch, task, execution.content)) {
    // A split request without substeps cannot become a subplan, so the step fails here, without a
    // repair turn.
    if (adaptive_substeps(*envelope).empty())
      co_return AnalysisOutcome::refused(provider_task_guardrail_reject_error(task, *envelope));
    co_return provider_task_guardrail_split_execution(execution, request, task, *envelope, provider_name);
  }

  auto parsed = parse_provider_task_result(execution.content);
  std::optional<ProviderTaskResult> result;
  if (parsed.ok()) {
    result = std::move(parsed.value());
  } else {
    // Passes the step's original request, since the model request has been moved away; the repair
    // clears the mode and target on its own copy.
    auto repaired = co_await repair_provider_task_result(request, task, execution, model);
    if (!repaired.ok()) {
      // The debug record keeps both failure texts. The step's error gives only the first parse
      // failure and what the persist call returned for the record.
      std::string record =
          co_await persist_provider_task_failure_debug(request, command.workspace_root, task, execution,
                                                       parsed.text() + "; repair failed: " + repaired.text());
      co_return AnalysisOutcome::refused(parsed.text() + " (raw response: " + record + ")");
    }
    result = std::move(repaired.value());
  }
  ProviderTaskResult aligned = co_await align_provider_task_result(workspace_root, task, std::move(*result));
  // Must follow the alignment, which keeps only artifacts that exist in the workspace. A reply
  // saying "Completed provider task Review." with one nonexistent file has an artifact before
  // alignment and none after it, and only then counts as a bare claim.
  aligned = enforce_provider_task_result_semantics(task, worker, aligned);

  // The last check, and the first to see a cancel that arrived during the repair turn. After this
  // point the persist outcome decides the answer.
  if (PLATFORM_CANCELLATION_REQUESTED()) co_return cancelled_before_completion();
  auto outcome = co_await persist_provider_task_result(command, request, aligned);
  if (!outcome.ok()) co_return AnalysisOutcome::refused(outcome.text());
  // `execution` is still the first model turn, even when the result came from the repair.
  co_return persisted_provider_task_execution(execution, task, aligned, outcome.value(), provider_name);
}

}  // namespace job
