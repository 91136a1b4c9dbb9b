#pragma once
// The runtime_context tool: hands the model the record its analysis step prepared (run, job and step
// identity, directories, model, execution mode, target and isolation, enabled tools). It ignores its
// arguments, never fails and touches nothing.

#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "tool/tool.hpp"

namespace tools::runtime_context {

struct RuntimeContextResult {
  std::string cwd;
  std::optional<std::string> home;
  std::optional<std::string> run_id;
  std::optional<std::string> job_id;
  std::optional<std::string> step_id;
  std::optional<std::string> model_name;
  std::optional<std::string> execution_mode;
  std::optional<std::string> execution_target;
  std::optional<std::string> workspace_dir;
  std::optional<platform::json::value> execution_isolation;  // written unchanged
  std::vector<std::string> enabled_tools;

  // The fields in this order, absent ones left out; "enabled_tools" always written.
  platform::json::value to_json() const;
};

const platform::json::value& schema();

// The typed tool "runtime_context" answering `context` on every call.
tool::Tool<RuntimeContextResult> create(RuntimeContextResult context);

}  // namespace tools::runtime_context
