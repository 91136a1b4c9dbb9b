#pragma once
// The delegate_run tool: turns the model's request for delegated work into a normalised, bounded request
// for a child run of step kind "job.delegate", with a ready step configuration and a one-line summary. It
// starts nothing and keeps nothing between calls.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/value.hpp"
#include "tool/tool.hpp"

namespace tools::delegate_run {

inline constexpr std::int32_t kDefaultMaxDepth = 2;
inline constexpr std::int32_t kMinDepth = 1;
inline constexpr std::int32_t kMaxDepth = 4;

struct DelegateRunResult {
  std::string title;         // trimmed
  std::string request_text;  // trimmed
  std::optional<std::string> expected_output;
  std::optional<std::string> child_profile;
  std::optional<std::string> execution_mode;
  std::optional<std::string> execution_target;
  bool include_parent_outputs = true;
  std::int32_t max_depth = kDefaultMaxDepth;  // 1..4
  bool bounded = true;
  std::string step_kind = "job.delegate";
  platform::json::value step_config;  // the delegate step's configuration (absent texts as null)
  std::string summary;

  // The fields in this order; absent optional texts left out.
  platform::json::value to_json() const;
};

const platform::json::value& schema();

// Validates and normalises one request; the failure texts are the model's.
tool::ToolResult<DelegateRunResult> prepare(const platform::json::value& args);

// The typed tool "delegate_run".
tool::Tool<DelegateRunResult> create();

}  // namespace tools::delegate_run
