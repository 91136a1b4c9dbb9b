#include "job/provider_task/finalize.hpp"

#include <algorithm>
#include <utility>

#include "job/metadata.hpp"
#include "job/provider_task/alignment.hpp"
#include "job/provider_task/persist.hpp"
#include "job/provider_task/process.hpp"
#include "job/provider_task/result.hpp"
#include "job/provider_task/text.hpp"
#include "job/research/dossier.hpp"

namespace job {

using platform::Task;

namespace {

void append_missing(std::vector<std::string>& list, const std::vector<std::string>& more) {
  for (const std::string& item : more)
    if (std::ranges::find(list, item) == list.end()) list.push_back(item);
}

}  // namespace

ProviderTaskResult provider_task_synthesized_subplan_result(const ProviderTaskSpec& task,
                                                            const AnalysisExecution& parent,
                                                            std::vector<std::string> artifacts) {
  return ProviderTaskResult{.task_id = provider_task_result_task_id(task),
                            .summary = metadata_string_value(parent.metadata, "extension_guardrail_summary")
                                           .value_or("Adaptive subplan for " + task.title +
                                                     " completed and produced durable workspace outputs."),
                            .artifacts = std::move(artifacts)};
}

Task<std::optional<OrText<AnalysisExecution>>> finalize_provider_task_subplan_execution(
    AnalysisRequest request, AnalysisExecution execution, boost::json::object child_outputs) {
  using Answer = OrText<AnalysisExecution>;
  if (!provider_execution_requested(request.execution_mode)) co_return std::nullopt;
  auto loaded = co_await load_provider_task_work(request.cwd, request.home, request.execution_target,
                                                 request.step_prompt, request.metadata);
  if (!loaded.ok()) co_return Answer::refused(loaded.text());
  const ProviderTaskCommand& command = loaded.value().command;
  const ProviderTaskSpec& task = loaded.value().task;
  const ProviderTaskWorkerContext& worker = loaded.value().worker;
  const std::string& workspace_root = worker.workspace_root;
  // The cancellation checks read the task's state without awaiting (an await in a cancelled task raises),
  // so a cancel is answered as the step's failure text; nothing is persisted after one.
  if (PLATFORM_CANCELLATION_REQUESTED()) co_return Answer::refused(std::string(kProviderTaskCancelled));

  const boost::json::value outputs(std::move(child_outputs));
  std::vector<std::string> artifacts;
  provider_task_collect_artifacts_from_json(outputs, artifacts);
  std::vector<ProviderTaskMemoryCandidate> memory;
  provider_task_collect_memory_from_json(outputs, memory);
  bool requires_review = provider_task_json_flag(outputs, "requires_review");
  bool notify_vellmar = provider_task_json_flag(outputs, "notify_vellmar");
  append_missing(artifacts, co_await provider_task_target_artifacts(workspace_root, task));

  // A bootstrap-gathering task is settled from its research dossier under raw/bootstrap/: complete, it
  // completes; with files missing, it becomes the blocker naming them. The child's paths are not used then.
  ProviderTaskResult result;
  if (provider_task_can_complete_from_research_artifacts(task)) {
    std::vector<std::string> existing = co_await provider_task_existing_research_artifacts(workspace_root);
    std::vector<std::string> missing = provider_task_missing_research_artifacts(existing);
    result = missing.empty() ? provider_task_research_artifact_result(task, existing)
                             : provider_task_missing_research_artifact_result(task, existing, missing);
  } else {
    result = provider_task_synthesized_subplan_result(task, execution, std::move(artifacts));
  }
  for (ProviderTaskMemoryCandidate& candidate : memory)
    result.memory_candidates.push_back(std::move(candidate));
  result.requires_review = result.requires_review || requires_review;
  result.notify_vellmar = result.notify_vellmar || notify_vellmar;

  ProviderTaskResult aligned = co_await align_provider_task_result(workspace_root, task, std::move(result));
  aligned = enforce_provider_task_result_semantics(task, worker, aligned);
  if (PLATFORM_CANCELLATION_REQUESTED()) co_return Answer::refused(std::string(kProviderTaskCancelled));

  auto outcome = co_await persist_provider_task_result(command, request, aligned);
  if (!outcome.ok()) co_return Answer::refused(outcome.text());
  co_return persisted_provider_task_execution(execution, task, aligned, outcome.value(),
                                              command.provider.name);
}

}  // namespace job
