#include "scrivel/proofs/test_results.hpp"

#include <string>

#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"

namespace scrivel {

namespace json = platform::json;

namespace {

// An integer member (exactly representable), else the default.
std::int64_t integer_or(const json::object& object, std::string_view key, std::int64_t fallback) {
  const auto* value = object.if_contains(key);
  if (value == nullptr) return fallback;
  if (value->is_int64()) return value->as_int64();
  if (value->is_uint64() && value->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value->as_uint64());
  if (value->is_double()) {
    double d = value->as_double();
    if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d >= -9.2e18 && d <= 9.2e18)
      return static_cast<std::int64_t>(d);
  }
  return fallback;
}

}  // namespace

json::array runtime_turn_test_results(std::string_view session_id, std::string_view book_root,
                                      const json::value& command, const json::array& executions,
                                      std::int64_t created_at) {
  auto packet = json_object_field_or_empty(command, "packet");
  auto command_id = scrivel_json_string(packet, "command_id", "");
  auto safe = safe_session_id(session_id);
  json::array out;
  for (std::size_t i = 0; i < executions.size(); ++i) {
    const auto& execution = executions[i];
    if (scrivel_json_string(execution, "tool", "") != "roza_check") continue;
    auto result = json_object_field_or_empty(execution, "result");
    auto metadata = json_object_field_or_empty(result, "metadata");
    bool accepted = json_bool(execution, "accepted", false);
    auto output = scrivel_json_string(result, "output", "");
    json::object r;
    r["id"] = "tarnwick-" + safe + "-" + command_id + "-test-result-" + std::to_string(i) + "-" +
              std::to_string(created_at);
    r["protocol"] = "scrivel.v1";
    r["session_id"] = session_id;
    r["book_root"] = book_root;
    r["command_id"] = command_id;
    r["command_packet"] = packet;
    r["lane"] = "test";
    r["kind"] = "test_result";
    r["event"] = "test_result";
    r["title"] = accepted ? "Scrivel tests passed" : "Scrivel tests failed";
    r["status"] = accepted ? "done" : "failed";
    r["test_status"] = accepted ? "passed" : "failed";
    r["detail"] = scrivel_json_string(result, "message", "");
    r["content"] = output;
    r["output"] = output;
    r["tool"] = "roza_check";
    r["target"] = scrivel_json_string(metadata, "target", "");
    r["exit_status"] = integer_or(metadata, "exit_status", -1);
    r["elapsed_ms"] = integer_or(metadata, "elapsed_ms", 0);
    r["tool_result"] = std::move(result);
    r["created_at"] = created_at;
    r["source"] = "tarnwick-native-runtime-turn";
    out.emplace_back(std::move(r));
  }
  return out;
}

}  // namespace scrivel
