#pragma once
// Handing a final result to the provider: the result is written (0644, two-space JSON) as
// provider-result-<run id>-<step segment>.json in the suite's product directory
// .ostrane/products/tarnwick/provider-task, the provider's persist sub-command gets its path, and the
// outcome it prints becomes the step's execution: a Markdown report and the persisted metadata.

#include <string>
#include <string_view>

#include "job/analysis/request.hpp"
#include "job/or_text.hpp"
#include "job/provider_task/command.hpp"
#include "job/provider_task/records.hpp"
#include "platform/loop/async.hpp"

namespace job {

// The trimmed command root, else the request's cwd.
std::string provider_task_runtime_artifact_root(const AnalysisRequest& request,
                                                std::string_view command_root);
std::string provider_task_runtime_artifact_dir(const AnalysisRequest& request, std::string_view command_root);
// Writes `bytes` (0644) as provider-<label>-<run id>-<step segment>.json in that directory and answers the
// file's path. The root is a project's checkout, which a clone may carry with links: the directory is
// walked from .ostrane on without following a link and made where missing
// (trelmont::fsx::open_product_folder), and the file is replaced beneath the walked folder, so nothing is
// written where a link leads. A folder that cannot be walked or made (one left alone: "<path> is left
// alone: <reason>") answers "Failed to prepare provider task artifact directory <dir>: <error>"; the
// file's write errors pass through.
platform::Task<OrText<std::string>> write_provider_task_runtime_artifact(AnalysisRequest request,
                                                                         std::string command_root,
                                                                         std::string label,
                                                                         std::string bytes);

OrText<ProviderTaskPersistOutcome> parse_provider_task_persist_outcome_json(std::string_view text,
                                                                            std::string_view label);
// The result file is written as write_provider_task_runtime_artifact writes it; its write errors pass
// through.
platform::Task<OrText<ProviderTaskPersistOutcome>> persist_provider_task_result(ProviderTaskCommand command,
                                                                                AnalysisRequest request,
                                                                                ProviderTaskResult result);

std::string persisted_provider_task_report(const ProviderTaskSpec& task, const ProviderTaskResult& result,
                                           const ProviderTaskPersistOutcome& outcome);
AnalysisExecution persisted_provider_task_execution(const AnalysisExecution& model_execution,
                                                    const ProviderTaskSpec& task,
                                                    const ProviderTaskResult& result,
                                                    const ProviderTaskPersistOutcome& outcome,
                                                    std::string_view execution_target);

// The failure debug record of a task whose reply stayed unreadable after the repair turn, written beside
// the runtime artifacts as provider-failure-<run id>-<step segment>.json: the message, the task, and the
// first execution's conversation, model, raw content, usage and metadata (written as
// write_provider_task_runtime_artifact writes). Answers the record's path, or
// "provider-task-failure-debug-unavailable: <why>; original error: <message>". Write errors pass through.
platform::Task<std::string> persist_provider_task_failure_debug(AnalysisRequest request,
                                                                std::string command_root,
                                                                ProviderTaskSpec spec,
                                                                AnalysisExecution first, std::string message);

}  // namespace job
