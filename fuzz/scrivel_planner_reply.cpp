// A provider model's chat reply, as the planner reads it: any JSON text becomes planned calls (only
// supported tools, arguments parsed from their text), an assistant transcript message and its progress
// events without raising; every planned call names a supported tool or is the finish call of the reply text.

#include <cstddef>
#include <cstdint>

#include "fuzz.hpp"
#include "platform/json/value.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/planning/planner_reply.hpp"
#include "scrivel/tools/results.hpp"

namespace json = platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = fuzz::json_of(data, size);
  if (!parsed) return 0;
  const platform::json::value& completion = *parsed;
  auto calls = scrivel::runtime_turn_tool_calls_from_model_response(completion);
  for (const auto& call : calls)
    FUZZ_CHECK(scrivel::tool_supported(scrivel::scrivel_json_string(call, "tool", "")));
  auto message = scrivel::runtime_turn_model_response_message(completion);
  json::object plan{{"planner_mode", "model-tool-calls"}, {"model_response_message", message}};
  auto events = scrivel::runtime_turn_planner_progress_events("s", "c", plan, calls, 0, 1);
  FUZZ_CHECK(!events.empty());
  FUZZ_CHECK(scrivel::runtime_turn_model_completed_steps(json::array{message}) <= 1);
  return 0;
}
