#pragma once
// The single-response analysis runner: one model reply to the request's system prompt and prompt, asked
// for as a JSON object, streamed, no tools and no second turn. Also the usage helpers that persisting and
// the provider tasks share, and the provider-task entry points of the executor dispatch.

#include <optional>

#include "ai/usage.hpp"
#include "job/analysis/request.hpp"
#include "job/provider_task/runner.hpp"
#include "job/provider_task/selection.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace job {

// {"input_tokens", "output_tokens", "total_tokens", "cache_read_tokens" ([n] or null)}; none without usage.
std::optional<boost::json::value> usage_json(const std::optional<ai::Usage>& usage);
// {"input_tokens", "output_tokens", "total_tokens"} of the execution's usage; {} without.
boost::json::object result_metrics(const AnalysisExecution& execution);

// Failures answered: "Model not found: <the request's model>", "Analysis agent failed: empty choices".
// Model loading and the model call raise (the call's own time-out as HTTP 408).
platform::Task<AnalysisOutcome> run_single_response_analysis_runner(AnalysisRequest request);

}  // namespace job
