#include "job/provider_task/persist.hpp"

#include <exception>
#include <utility>
#include <variant>

#include "job/analysis/single_response.hpp"
#include "job/paths.hpp"
#include "job/provider_task/process.hpp"
#include "job/provider_task/text.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/atomic_at.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

namespace {

using platform::Task;

boost::json::value top_level(const boost::json::value& metadata, std::string_view key) {
  const auto* object = metadata.if_object();
  const auto* v = object ? object->if_contains(key) : nullptr;
  return v ? *v : boost::json::value(nullptr);
}

}  // namespace

std::string provider_task_runtime_artifact_root(const AnalysisRequest& request,
                                                std::string_view command_root) {
  auto root = platform::utf::trim_blanks(command_root);
  return root.empty() ? request.cwd : std::string(root);
}

std::string provider_task_runtime_artifact_dir(const AnalysisRequest& request,
                                               std::string_view command_root) {
  auto suite = trelmont::ostrane::suite_root_for_workspace_root(
      provider_task_runtime_artifact_root(request, command_root));
  return trelmont::ostrane::product_artifact(suite, "tarnwick", "provider-task");
}

Task<OrText<std::string>> write_provider_task_runtime_artifact(AnalysisRequest request,
                                                               std::string command_root, std::string label,
                                                               std::string bytes) {
  const std::string root = provider_task_runtime_artifact_root(request, command_root);
  const std::string dir = provider_task_runtime_artifact_dir(request, command_root);
  const std::string name =
      "provider-" + label + "-" + request.run_id + "-" + safe_step_file_segment(request.step_id) + ".json";
  const std::string path = trelmont::pathx::join(dir, name);
  trelmont::fsx::PrivateFolder folder;
  std::optional<std::string> failure;
  try {
    folder = co_await platform::run_blocking(
        [&] { return trelmont::fsx::open_product_folder(root, "tarnwick", {"provider-task"}, true); });
  } catch (const std::exception& e) {
    failure = "Failed to prepare provider task artifact directory " + dir + ": " + e.what();
  }
  if (failure) co_return OrText<std::string>::refused(std::move(*failure));
  co_await platform::run_blocking_void(
      [&] { trelmont::fsx::replace_at(folder.fd(), name, bytes, 0644, path); });
  co_return path;
}

OrText<ProviderTaskPersistOutcome> parse_provider_task_persist_outcome_json(std::string_view text,
                                                                            std::string_view label) {
  auto payload = parse_provider_task_payload(text, label);
  if (payload.index() == 1)
    return OrText<ProviderTaskPersistOutcome>::refused(std::get<1>(std::move(payload)));
  try {
    return ProviderTaskPersistOutcome::from_json(std::get<0>(payload));
  } catch (const platform::json::DecodeError& e) {
    return OrText<ProviderTaskPersistOutcome>::refused("Provider task " + std::string(label) +
                                                       " returned unexpected payload: " + e.decode_text());
  }
}

Task<OrText<ProviderTaskPersistOutcome>> persist_provider_task_result(ProviderTaskCommand command,
                                                                      AnalysisRequest request,
                                                                      ProviderTaskResult result) {
  // The persist sub-command reads the file by its path. The walk that wrote it refused every link on the way
  // (links a checkout carries are there before the step starts), so the path leads to the file written.
  auto path = co_await write_provider_task_runtime_artifact(request, command.workspace_root, "result",
                                                            platform::json::write_pretty(result.to_json()));
  if (!path.ok()) co_return OrText<ProviderTaskPersistOutcome>::refused(path.text());
  auto out = co_await run_provider_task_stdout(std::move(command), "persist", {path.value()}, "persist");
  if (!out.ok()) co_return OrText<ProviderTaskPersistOutcome>::refused(out.text());
  co_return parse_provider_task_persist_outcome_json(out.value(), "persist");
}

std::string persisted_provider_task_report(const ProviderTaskSpec& task, const ProviderTaskResult& result,
                                           const ProviderTaskPersistOutcome& outcome) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return "# Extension Task Result\n\n## Task\n- id: " + task.id + "\n- title: " + task.title +
         "\n- kind: " + task.kind + "\n\n## Summary\n" + result.summary + "\n\n## Persisted Pages\n" +
         join_bullets(outcome.updated_pages) +
         "\n\n## Persist Outcome\n- evidence_id: " + outcome.evidence_id +
         "\n- review_queued: " + flag(outcome.review_queued) +
         "\n- notify_vellmar: " + flag(outcome.notify_vellmar) + "\n- log_path: " + outcome.log_path;
}

AnalysisExecution persisted_provider_task_execution(const AnalysisExecution& model_execution,
                                                    const ProviderTaskSpec& task,
                                                    const ProviderTaskResult& result,
                                                    const ProviderTaskPersistOutcome& outcome,
                                                    std::string_view execution_target) {
  const auto& m = model_execution.metadata;
  boost::json::object metadata{{"job_id", top_level(m, "job_id")},
                               {"run_id", top_level(m, "run_id")},
                               {"step_id", top_level(m, "step_id")},
                               {"execution_mode", "provider"},
                               {"execution_target", execution_target},
                               {"extension_task_id", task.id},
                               {"extension_result", result.to_json()},
                               {"extension_persist_outcome", outcome.to_json()},
                               {"execution_isolation", top_level(m, "execution_isolation")},
                               {"role_runtime_contract", top_level(m, "role_runtime_contract")}};
  return AnalysisExecution{.model = model_execution.model,
                           .content = persisted_provider_task_report(task, result, outcome),
                           .conversation_id = model_execution.conversation_id,
                           .usage = model_execution.usage,
                           .metadata = std::move(metadata)};
}

platform::Task<std::string> persist_provider_task_failure_debug(AnalysisRequest request,
                                                                std::string command_root,
                                                                ProviderTaskSpec spec,
                                                                AnalysisExecution first,
                                                                std::string message) {
  auto usage = usage_json(first.usage);
  boost::json::object record{
      {"error", message},
      {"task_id", spec.id},
      {"task_title", spec.title},
      {"conversation_id",
       first.conversation_id ? boost::json::value(*first.conversation_id) : boost::json::value()},
      {"model_name", first.model},
      {"raw_content", first.content},
      {"usage", usage ? *usage : boost::json::value()},
      {"metadata", first.metadata}};
  auto path = co_await write_provider_task_runtime_artifact(request, command_root, "failure",
                                                            platform::json::write_pretty(record));
  if (!path.ok())
    co_return "provider-task-failure-debug-unavailable: " + path.text() + "; original error: " + message;
  co_return path.value();
}

}  // namespace job
