#include "tools/runtime_context/runtime_context.hpp"

#include <memory>

namespace tools::runtime_context {

namespace json = platform::json;

json::value RuntimeContextResult::to_json() const {
  json::object o;
  o["cwd"] = cwd;
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) o[key] = *v;
  };
  put("home", home);
  put("run_id", run_id);
  put("job_id", job_id);
  put("step_id", step_id);
  put("model_name", model_name);
  put("execution_mode", execution_mode);
  put("execution_target", execution_target);
  put("workspace_dir", workspace_dir);
  if (execution_isolation) o["execution_isolation"] = *execution_isolation;
  json::array tools;
  for (const auto& t : enabled_tools) tools.emplace_back(t);
  o["enabled_tools"] = std::move(tools);
  return o;
}

const json::value& schema() {
  static const json::value s = json::parse(R"({"type":"object","properties":{},"required":[]})");
  return s;
}

tool::Tool<RuntimeContextResult> create(RuntimeContextResult context) {
  auto shared = std::make_shared<const RuntimeContextResult>(std::move(context));
  return tool::Tool<RuntimeContextResult>::create(
      "Return the current Tarnwick runtime context for this analysis step, including run identity, cwd, "
      "execution target, isolation, and enabled tools.",
      "runtime_context", schema(),
      [shared](json::value) -> platform::Task<tool::ToolResult<RuntimeContextResult>> { co_return *shared; });
}

}  // namespace tools::runtime_context
