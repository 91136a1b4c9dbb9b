/*
 * Serves one fixed record as a tool's answer. The record is moved into shared storage when the
 * tool is created, each call returns a copy of it, and its JSON form comes from the field table
 * below.
 */
#include "tools/runtime_context/runtime_context.hpp"

#include <memory>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"

// The result's JSON form: members in write order, absent texts left out.
namespace internal::jsonx {

// A field added to the struct reaches the JSON only when it is named here too.
JSONX_RECORD_FORM(tools::runtime_context::RuntimeContextResult, field("cwd", &R::cwd),
                  field("home", &R::home), field("run_id", &R::run_id), field("job_id", &R::job_id),
                  field("step_id", &R::step_id), field("model_name", &R::model_name),
                  field("execution_mode", &R::execution_mode),
                  field("execution_target", &R::execution_target), field("workspace_dir", &R::workspace_dir),
                  field("execution_isolation", &R::execution_isolation),
                  field("enabled_tools", &R::enabled_tools));

}  // namespace internal::jsonx

namespace tools::runtime_context {

namespace json = platform::json;

json::value RuntimeContextResult::to_json() const { return internal::jsonx::write_record(*this); }

const json::value& schema() {
  // Parsed on the first call and kept, so the returned reference stays valid until static
  // destruction.
  static const json::value s = json::parse(R"({"type":"object","properties":{},"required":[]})");
  return s;
}

tool::Tool<RuntimeContextResult> create(RuntimeContextResult context) {
  // Const and shared: copies of the handler point to one record, which lives as long as the last
  // of them.
  auto shared = std::make_shared<const RuntimeContextResult>(std::move(context));
  return tool::Tool<RuntimeContextResult>::create(
      "Return the current Tarnwick runtime context for this analysis step, including run identity, cwd, "
      "execution target, isolation, and enabled tools.",
      "runtime_context", schema(),
      [shared](json::value) -> platform::Task<tool::ToolResult<RuntimeContextResult>> { co_return *shared; });
}

}  // namespace tools::runtime_context
