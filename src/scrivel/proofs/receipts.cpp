#include "scrivel/proofs/receipts.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "internal/jsonx/record.hpp"
#include "scrivel/journal/claimant.hpp"
#include "scrivel/journal/entries.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/record_forms.hpp"

namespace json = platform::json;

namespace scrivel {

namespace {

using journal_forms::RuntimeReceipt;

constexpr std::string_view control_mode = "tarnwick-native-runtime-control";
constexpr std::string_view cancelled_message = "Tarnwick cancelled the active Scrivel request.";

RuntimeReceipt common(std::string_view session_id, std::string_view book_root, std::string_view command_id,
                      std::string_view status, std::string_view mode, std::string_view claim_id,
                      std::string_view consumer_id) {
  RuntimeReceipt out;
  out.session_id = session_id;
  out.book_root = book_root;
  out.command_id = command_id;
  out.status = status;
  out.runtime_mode = mode;
  out.claim_id = claim_id;
  out.consumer_id = consumer_id;
  return out;
}

json::object written(const RuntimeReceipt& receipt) {
  return internal::jsonx::write_record(receipt).as_object();
}

// A control receipt closes with its execution and, like the execution, no events: control runs no turn.
json::object with_control_execution(RuntimeReceipt receipt, json::object execution) {
  execution["events"] = json::array();
  receipt.execution = &execution;
  receipt.events.emplace();
  return written(receipt);
}

// The claim id of the receipt a claim item carries; empty when it has none.
std::string item_claim_id(const json::object& item) {
  const auto* receipt = json_object_member(item, "receipt");
  return receipt ? internal::jsonx::lenient_field<&RuntimeReceipt::claim_id>(*receipt).value_or("") : "";
}

}  // namespace

json::array runtime_claim_receipts(std::string_view session_id, std::string_view book_root,
                                   const json::value& claim_state, const json::value& request_body,
                                   std::int64_t now_ms) {
  auto claimable = json_array_items(claim_state, "claimable_commands");
  if (claimable.empty()) return {};
  const auto& item = claimable.front();
  auto command_id = scrivel_json_string(item, "command_id", "");
  if (command_id.empty()) return {};
  auto claim_id = "tarnwick-" + safe_session_id(session_id) + "-" + command_id + "-" + std::to_string(now_ms);
  auto receipt = common(session_id, book_root, command_id, "runtime-claimed", "tarnwick-native-runtime-claim",
                        claim_id, scrivel_json_string(request_body, "consumer_id", "tarnwick-daemon"));
  receipt.claimed_at = now_ms;
  receipt.command = json_object_field_or_empty(item, "command");
  receipt.command_entry = json_object_field_or_empty(item, "command_entry");
  // The claim holds while this process holds its liveness lock beside the session's journal (claimant.hpp).
  receipt.claimant = runtime_claimant(session_journal_path(book_root, session_id));
  return {written(receipt)};
}

json::object runtime_control_receipt(std::string_view session_id, std::string_view book_root,
                                     const json::object& command, std::string_view control,
                                     std::string_view message, std::int64_t now_ms) {
  auto command_id = scrivel_json_string(json_object_field_or_empty(command, "packet"), "command_id", "");
  auto receipt = common(session_id, book_root, command_id, "runtime-completed", control_mode,
                        "tarnwick-control-" + safe_session_id(session_id) + "-" + command_id, control_mode);
  receipt.completed_at = now_ms;
  receipt.control = control;
  receipt.message = message;
  receipt.command = command;
  json::object execution;
  execution["accepted"] = true;
  execution["control"] = control;
  execution["message"] = message;
  return with_control_execution(std::move(receipt), std::move(execution));
}

json::object runtime_cancelled_receipt(std::string_view session_id, std::string_view book_root,
                                       const json::object& claim_item, std::int64_t now_ms) {
  auto receipt = common(session_id, book_root, scrivel_json_string(claim_item, "command_id", ""),
                        "runtime-cancelled", control_mode, item_claim_id(claim_item), control_mode);
  receipt.completed_at = now_ms;
  receipt.control = "cancelled";
  receipt.message = cancelled_message;
  receipt.command = json_object_field_or_empty(claim_item, "command");
  receipt.command_entry = json_object_field_or_empty(claim_item, "command_entry");
  json::object execution;
  execution["accepted"] = false;
  execution["cancelled"] = true;
  execution["control"] = "cancelled";
  execution["message"] = cancelled_message;
  return with_control_execution(std::move(receipt), std::move(execution));
}

json::object runtime_turn_receipt(std::string_view session_id, std::string_view book_root,
                                  const json::object& claim_item, const json::object& execution,
                                  std::string_view consumer_id, std::int64_t now_ms) {
  auto command = json_object_field_or_empty(claim_item, "command");
  bool web_search = false;
  if (const auto* flag = command.if_contains("web_search"); flag != nullptr && flag->is_bool()) {
    web_search = flag->as_bool();
  } else {
    web_search = json_bool(json_object_field_or_empty(command, "payload"), "web_search", false);
  }
  bool accepted = json_bool(execution, "accepted", false);
  auto receipt = common(session_id, book_root, scrivel_json_string(claim_item, "command_id", ""),
                        accepted ? "runtime-completed" : "runtime-failed", "tarnwick-native-runtime-turn",
                        item_claim_id(claim_item), consumer_id);
  receipt.web_search = web_search;
  receipt.completed_at = now_ms;
  receipt.control = scrivel_json_string(execution, "control", "");
  receipt.message = scrivel_json_string(execution, "message", "");
  receipt.command = std::move(command);
  receipt.command_entry = json_object_field_or_empty(claim_item, "command_entry");
  receipt.execution = &execution;
  receipt.events = json_array_items(execution, "events");
  return written(receipt);
}

bool runtime_receipt_status_delivered(std::string_view status) {
  return status == "runtime-delivered" || status == "runtime-completed" || status == "runtime-succeeded" ||
         status == "runtime-finished" || status == "runtime-failed" || status == "runtime-cancelled" ||
         status == "runtime-rejected";
}

}  // namespace scrivel
