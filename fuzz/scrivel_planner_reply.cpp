// A provider model's chat reply, as the planner reads it: any JSON text becomes planned calls (only
// supported tools, arguments parsed from their text), an assistant transcript message and its progress
// events without raising; every planned call names a supported tool or is the finish call of the reply text.

#include <cstddef>
#include <cstdint>

#include "cmd/daemon/json.hpp"
#include "cmd/daemon/planner_reply.hpp"
#include "cmd/daemon/tools/results.hpp"
#include "fuzz.hpp"
#include "platform/json.hpp"

namespace json = platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::value completion;
  try {
    completion = json::parse(fuzz::text_of(data, size));
  } catch (const json::ParseError&) {
    return 0;
  }
  auto calls = cmd::daemon::scrivel_runtime_turn_tool_calls_from_model_response(completion);
  for (const auto& call : calls)
    FUZZ_CHECK(cmd::daemon::scrivel_tool_supported(cmd::daemon::scrivel_json_string(call, "tool", "")));
  auto message = cmd::daemon::scrivel_runtime_turn_model_response_message(completion);
  json::object plan{{"planner_mode", "model-tool-calls"}, {"model_response_message", message}};
  auto events = cmd::daemon::scrivel_runtime_turn_planner_progress_events("s", "c", plan, calls, 0, 1);
  FUZZ_CHECK(!events.empty());
  FUZZ_CHECK(cmd::daemon::scrivel_runtime_turn_model_completed_steps(json::array{message}) <= 1);
  return 0;
}
