#include "scrivel/runtime/turn_answer.hpp"

#include <cstdint>
#include <initializer_list>
#include <limits>

#include "scrivel/journal/json.hpp"
#include "scrivel/runtime/control.hpp"

namespace json = platform::json;

namespace scrivel {

namespace {

// An integer member as stored; 0 when it is missing, holds no integer or does not fit 64 signed bits.
std::int64_t integer_of(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (object == nullptr) return 0;
  const auto* item = object->if_contains(key);
  if (item == nullptr) return 0;
  if (const auto* i = item->if_int64()) return *i;
  if (const auto* u = item->if_uint64())
    return *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(*u)
               : 0;
  return 0;
}

bool bool_of(const json::value& value, std::string_view key) { return json_bool(value, key, false); }

void copy_strings(json::object& out, const json::value& from, std::initializer_list<const char*> keys) {
  for (const char* key : keys) out[key] = string_of(from, key);
}

void copy_integers(json::object& out, const json::value& from, std::initializer_list<const char*> keys) {
  for (const char* key : keys) out[key] = integer_of(from, key);
}

void copy_bools(json::object& out, const json::value& from, std::initializer_list<const char*> keys) {
  for (const char* key : keys) out[key] = bool_of(from, key);
}

void copy_arrays(json::object& out, const json::value& from, std::initializer_list<const char*> keys) {
  for (const char* key : keys) out[key] = json_array_items(from, key);
}

constexpr std::string_view kTurnKind = "scrivel-runtime-turn";

}  // namespace

std::string turn_consumer_id(const json::value& body) {
  const auto* object = body.if_object();
  if (object != nullptr)
    if (const auto* item = object->if_contains("consumer_id"); item != nullptr && item->is_string())
      return std::string(item->as_string());
  return "tarnwick-native-runtime-turn";
}

json::object turn_compact_receipt(const json::value& receipt) {
  json::object out;
  copy_strings(out, receipt,
               {"kind", "protocol", "owner", "session_id", "book_root", "command_id", "status",
                "runtime_mode", "claim_id", "consumer_id", "control", "message"});
  return out;
}

json::object turn_compact_claim_state(const json::value& state) {
  json::object out;
  copy_strings(out, state, {"kind", "protocol", "owner", "session_id", "book_root"});
  copy_integers(out, state,
                {"command_count", "receipt_count", "claimable_command_count", "claimed_command_count",
                 "delivered_command_count", "invalid_command_count", "order_blocked_command_count"});
  copy_bools(out, state, {"claim_ready"});
  return out;
}

json::object turn_compact_execution(const json::value& execution) {
  json::object out;
  copy_bools(out, execution, {"accepted"});
  copy_strings(out, execution, {"protocol", "session_id", "command_id"});
  copy_bools(out, execution, {"web_search"});
  copy_strings(out, execution, {"control", "message"});
  copy_bools(out, execution, {"waiting_approval"});
  out["approval"] = json_object_field_or_empty(execution, "approval");
  copy_strings(out, execution, {"planner_mode"});
  copy_integers(out, execution, {"planner_step_count", "model_step_limit"});
  json::value planner = json_object_field_or_empty(execution, "planner");
  json::object planner_out;
  copy_strings(planner_out, planner, {"planner_mode", "model"});
  copy_integers(planner_out, planner, {"tool_call_count"});
  out["planner"] = std::move(planner_out);
  copy_arrays(out, execution,
              {"tool_results", "test_results", "eval_results", "commit_results", "review_receipts",
               "deferred_steering"});
  return out;
}

json::object turn_compact_package_manifest(const json::value& manifest) {
  json::object out;
  copy_strings(out, manifest, {"kind", "protocol", "status", "package_kind", "context_path"});
  copy_integers(out, manifest, {"source_inventory_count", "source_present_count", "promoted_source_count"});
  copy_strings(out, manifest, {"source_promotion_status", "manifest_path", "promoted_source_root"});
  return out;
}

json::object turn_compact_package_result(const json::value& result) {
  json::object out;
  copy_strings(out, result, {"protocol", "session_id", "command_id", "event", "path", "detail"});
  out["package_manifest"] =
      turn_compact_package_manifest(json_object_field_or_empty(result, "package_manifest"));
  return out;
}

json::object turn_compact_book_result(const json::value& result) {
  json::object out;
  copy_strings(out, result,
               {"kind", "protocol", "owner", "session_id", "command_id", "result_id", "result_path"});
  json::value book = json_object_field_or_empty(result, "book_result");
  json::object book_out;
  copy_strings(book_out, book, {"result_id", "summary"});
  copy_arrays(book_out, book, {"artifacts"});
  copy_bools(book_out, book, {"requires_review", "notify_vellmar"});
  out["book_result"] = std::move(book_out);
  json::value event = json_object_field_or_empty(result, "executable_book_event");
  json::object event_out;
  copy_strings(event_out, event, {"protocol", "id", "book_id", "command_id", "result_id", "event_type"});
  copy_bools(event_out, event, {"accepted", "requires_review", "notify_vellmar"});
  out["executable_book_event"] = std::move(event_out);
  return out;
}

json::object turn_root_refusal(const std::string& session_id, const std::string& bound_book_root,
                               const std::string& requested_book_root) {
  auto out = answer_head(kTurnKind, false, session_id, bound_book_root);
  out["requested_book_root"] = requested_book_root;
  out["ran"] = false;
  out["error"] = "Scrivel session is bound to a different Pagrel root";
  return out;
}

std::optional<json::object> turn_guard_book_root(ScrivelSessionBinding& binding,
                                                 const std::string& requested) {
  if (requested.empty() || (!binding.book_root.empty() && binding.book_root != requested))
    return turn_root_refusal(binding.session_id, binding.book_root, requested);
  if (binding.book_root.empty()) binding.book_root = requested;
  return std::nullopt;
}

json::object turn_idle_answer(const std::string& session_id, const std::string& book_root,
                              const json::array& claim_receipts, const json::value& claim_state,
                              const json::value& previous_claim_state) {
  auto out = answer_head(kTurnKind, false, session_id, book_root);
  out["ran"] = false;
  out["message"] = "No claimable or claimed Scrivel command is ready for a native runtime turn.";
  out["claim_receipts"] = claim_receipts;
  out["claim_state"] = turn_compact_claim_state(claim_state);
  out["previous_claim_state"] = turn_compact_claim_state(previous_claim_state);
  return out;
}

json::object turn_answer(const RuntimeTurnOutcome& outcome) {
  auto out =
      answer_head(kTurnKind, bool_of(outcome.execution, "accepted"), outcome.session_id, outcome.book_root);
  out["ran"] = true;
  out["command_id"] = outcome.command_id;
  out["capability_resolution"] = outcome.capability_resolution;
  json::array receipts;
  for (const auto& receipt : outcome.claim_receipts) receipts.push_back(turn_compact_receipt(receipt));
  out["claim_receipts"] = std::move(receipts);
  out["turn_receipt"] = outcome.turn_receipt.is_null()
                            ? json::value(nullptr)
                            : json::value(turn_compact_receipt(outcome.turn_receipt));
  out["runtime_control_state"] = runtime_control_state_compact(outcome.runtime_control_state);
  out["runtime_control_decision"] = runtime_control_decision_compact(outcome.runtime_control_decision);
  out["execution"] = turn_compact_execution(outcome.execution);
  json::array packages;
  for (const auto& result : outcome.package_results) packages.push_back(turn_compact_package_result(result));
  out["package_results"] = std::move(packages);
  out["package_events"] = outcome.package_events;
  json::array books;
  for (const auto& result : outcome.book_results) books.push_back(turn_compact_book_result(result));
  out["book_results"] = std::move(books);
  out["claim_state"] = turn_compact_claim_state(outcome.claim_state);
  out["previous_claim_state"] = turn_compact_claim_state(outcome.previous_claim_state);
  return out;
}

}  // namespace scrivel
