#pragma once
// Reading a provider task's model reply as a result: the strict parse, one repair turn with a lenient
// normalisation of its reply, and the guard that turns a result which only claims completion into a
// blocker result.

#include <string>
#include <string_view>
#include <vector>

#include "job/analysis/request.hpp"
#include "job/or_text.hpp"
#include "job/provider_task/records.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace job {

// The line that names the result's fields and JSON types; every provider-task system prompt repeats it.
inline constexpr std::string_view kProviderTaskResultShape =
    R"({"task_id":string,"summary":string,"artifacts":string[],"memory_candidates":[{"kind":string,"title":string,"detail":string,"durable":bool,"target_page":string|null}],"requires_review":bool,"notify_vellmar":bool})";

inline constexpr std::string_view kProviderTaskNoJsonObject =
    "Provider task analysis must return a JSON object";

// The reply's first JSON object decoded strictly; "Provider task analysis must return a JSON object", the
// payload messages (label "analysis") or "Provider task analysis returned invalid ProviderTaskResult:
// JsonDecodeError((<path>, <message>))".
OrText<ProviderTaskResult> parse_provider_task_result(std::string_view reply);

// The reply's first JSON object read leniently: summary from "summary", "message", the plan steps or a
// fallback; the spec's result task id; review flag from the reply, else the spec.
OrText<ProviderTaskResult> normalize_provider_task_result(const ProviderTaskSpec& spec,
                                                          std::string_view reply);

std::string provider_task_repair_prompt(const ProviderTaskSpec& spec, std::string_view previous_reply);
std::string provider_task_repair_system_prompt(const ProviderTaskSpec& spec);

// The repair request built from the step's request: the repair prompts and skills, no execution mode or
// target, tools and web search off.
AnalysisRequest repair_request(const AnalysisRequest& request, const ProviderTaskSpec& spec,
                               std::string_view previous_reply, std::string_view skills_text);

// One repair turn through `executor`; its failure text is the answer. Errors of the skills load and the
// executor pass through.
platform::Task<OrText<ProviderTaskResult>> repair_provider_task_result(AnalysisRequest request,
                                                                       ProviderTaskSpec spec,
                                                                       AnalysisExecution first,
                                                                       AnalysisRunner executor);

// Whether `key` holds JSON true anywhere in the value (JSON texts inside strings searched too).
bool provider_task_json_flag(const boost::json::value& v, std::string_view key);

// Artifact paths named in the loose JSON's strings (member names never read), appended without repeats.
void provider_task_collect_artifacts_from_json(const boost::json::value& v, std::vector<std::string>& out);
// Memory candidates of every "memory_candidates" list in the loose JSON (JSON texts inside strings
// searched too), appended without repeats; elements that do not decode are skipped.
void provider_task_collect_memory_from_json(const boost::json::value& v,
                                            std::vector<ProviderTaskMemoryCandidate>& out);

// No artifacts, no memory candidates, and a summary saying "completed provider task".
bool provider_task_result_is_empty_pseudo_success(const ProviderTaskResult& result);
ProviderTaskResult provider_task_blocker_result(const ProviderTaskSpec& spec,
                                                const ProviderTaskWorkerContext& context,
                                                const ProviderTaskResult& result);
ProviderTaskResult enforce_provider_task_result_semantics(const ProviderTaskSpec& spec,
                                                          const ProviderTaskWorkerContext& context,
                                                          const ProviderTaskResult& result);

}  // namespace job
