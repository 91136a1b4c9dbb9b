#pragma once
// The records that pass between the moves of an analysis step: the composed request an executor runs, the
// execution it answers with, and the executor values that make the running pluggable. Requests and
// executions are plain values, built once and shared by copy or reference.
//
// An executor answers an execution or an expected failure as text ("Model not found: default"); unexpected
// failures are raised, and the execution policy (job/analysis_execution.hpp) turns them into text.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai/usage.hpp"
#include "job/analysis/contracts.hpp"
#include "job/or_text.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace job {

struct AnalysisRequest {
  std::string job_id{};
  std::string run_id{};
  std::string step_id{};
  std::string step_prompt{};  // the configured prompt, before composition
  std::string prompt{};       // the composed prompt: the user message of every model-driven executor
  std::string model = "default";
  std::string cwd{};
  std::optional<std::string> home{};
  std::optional<std::string> execution_mode{};
  std::optional<std::string> execution_target{};
  std::string system_prompt{};
  std::vector<std::string> preferred_skills{};
  bool enable_tools = true;
  bool web_search = false;
  AnalysisToolContract tool_contract{};
  boost::json::value metadata = boost::json::object();
  std::optional<boost::json::value> execution_isolation{};
  std::optional<RoleRuntimeContract> role_runtime_contract{};
};

struct AnalysisExecution {
  std::string model{};
  std::string content{};
  std::optional<std::string> conversation_id{};
  std::optional<ai::Usage> usage{};
  boost::json::value metadata = boost::json::object();
};

using AnalysisOutcome = OrText<AnalysisExecution>;
// A runner: one request to an execution or an expected failure.
using AnalysisRunner = std::function<platform::Task<AnalysisOutcome>(AnalysisRequest)>;

struct AnalysisExecutor {
  AnalysisRunner execute;
};

// The metadata "timeout_ms" (searched through nested step metadata) of a JSON number: NaN 0, saturated to
// the 32-bit range, truncated toward zero; 0 and negative values kept. Any other value gives none.
std::optional<std::int32_t> analysis_request_timeout_ms(const AnalysisRequest& request);
// Whether the metadata "best_effort_on_timeout" is the JSON value true.
bool analysis_best_effort_on_timeout(const AnalysisRequest& request);
// The mode trimmed is exactly "acp" (case matters).
bool acp_analysis_execution_requested(const std::optional<std::string>& execution_mode);
// The mode trimmed and lower-cased is "provider", "extension", "provider.task" or "extension.task".
bool provider_execution_requested(const std::optional<std::string>& execution_mode);

// The tool contract an execution of the request may use: the request's contract narrowed by its role, then,
// for a provider task, to the file tools, OCR and (only with the request's web_search) the web tools.
AnalysisToolContract constrain_tool_contract_for_request(const AnalysisRequest& request);

}  // namespace job
