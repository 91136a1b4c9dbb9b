#include "scrivel/intake/claim_state.hpp"

#include <string>
#include <unordered_map>

#include "scrivel/journal/claimant.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/proofs/receipts.hpp"

namespace json = platform::json;

namespace scrivel {

namespace {

constexpr std::string_view ordering_rule =
    "Tarnwick claims the next unresolved command from the session journal's total order; active claims and "
    "invalid commands block later commands until a runtime-receipt record resolves the blocker.";

std::string entry_session_id(const json::object& entry) {
  if (const auto* id = entry.if_contains("session_id"); id != nullptr && id->is_string())
    return std::string(id->get_string());
  return scrivel_json_string(json_object_field_or_empty(entry, "command"), "session_id", "");
}

}  // namespace

json::object runtime_claim_item(const json::object& entry, std::int32_t index, const json::value& receipt,
                                std::string_view claim_class, std::string_view order_blocked_by) {
  auto command = json_object_field_or_empty(entry, "command");
  json::object out;
  out["kind"] = "scrivel-runtime-claim-item";
  out["protocol"] = "scrivel.v1";
  out["index"] = index;
  out["command_id"] = runtime_command_entry_id(entry);
  out["action"] = scrivel_json_string(command, "command", "prompt");
  out["session_id"] = entry_session_id(entry);
  out["claim_status"] = claim_class;
  out["order_blocked_by"] = order_blocked_by;
  out["command"] = std::move(command);
  out["command_entry"] = entry;
  out["receipt"] = receipt;
  return out;
}

json::object runtime_claim_state_from_logs(std::string_view session_id, std::string_view book_root,
                                           const json::array& commands, const json::array& receipts,
                                           std::string_view journal_path, const ClaimHeld& held) {
  // Each command's latest receipt.
  std::unordered_map<std::string, const json::object*> latest;
  for (const auto& receipt : receipts) {
    const auto* object = receipt.if_object();
    if (object == nullptr) continue;
    auto id = scrivel_json_string(*object, "command_id", "");
    if (!id.empty()) latest[id] = object;
  }

  std::string blocker;
  json::array claimable;
  json::array claimed;
  json::array delivered;
  json::array invalid;
  json::array blocked;
  std::int32_t index = 0;
  for (const auto& value : commands) {
    static const json::object no_object;
    const auto& entry = value.is_object() ? value.get_object() : no_object;
    auto i = index++;
    auto id = runtime_command_entry_id(entry);
    if (id.empty()) {
      invalid.emplace_back(runtime_claim_item(entry, i, nullptr, "invalid", blocker));
      if (blocker.empty()) blocker = "invalid-command:" + std::to_string(i);
      continue;
    }
    auto found = latest.find(id);
    json::value receipt = found == latest.end() ? json::value(nullptr) : json::value(*found->second);
    auto status = found == latest.end() ? std::string() : scrivel_json_string(*found->second, "status", "");
    // A claim whose claimant is gone leaves its command unresolved: it is claimed again in its place.
    if (status == "runtime-claimed" && held && !held(*found->second)) status.clear();
    if (runtime_receipt_status_delivered(status)) {
      delivered.emplace_back(runtime_claim_item(entry, i, receipt, "delivered", blocker));
    } else if (status == "runtime-claimed") {
      claimed.emplace_back(runtime_claim_item(entry, i, receipt, "claimed", blocker));
      if (blocker.empty()) blocker = id;
    } else if (!blocker.empty()) {
      blocked.emplace_back(runtime_claim_item(entry, i, receipt, "order-blocked", blocker));
    } else {
      claimable.emplace_back(runtime_claim_item(entry, i, receipt, "claimable", ""));
      blocker = id;
    }
  }

  json::object out;
  out["kind"] = "scrivel-runtime-claim-state";
  out["protocol"] = "scrivel.v1";
  out["owner"] = "tarnwick";
  out["session_id"] = session_id;
  out["book_root"] = book_root;
  out["journal_path"] = journal_path;
  out["command_count"] = static_cast<std::int64_t>(commands.size());
  out["receipt_count"] = static_cast<std::int64_t>(receipts.size());
  out["claimable_command_count"] = static_cast<std::int64_t>(claimable.size());
  out["claimed_command_count"] = static_cast<std::int64_t>(claimed.size());
  out["delivered_command_count"] = static_cast<std::int64_t>(delivered.size());
  out["invalid_command_count"] = static_cast<std::int64_t>(invalid.size());
  out["order_blocked_command_count"] = static_cast<std::int64_t>(blocked.size());
  out["claim_ready"] = !claimable.empty();
  out["claim_endpoint"] = "/v1/code/sessions/" + std::string(session_id) + "/runtime-claim?book_root=<path>";
  out["ordering_rule"] = ordering_rule;
  out["claimable_commands"] = std::move(claimable);
  out["claimed_commands"] = std::move(claimed);
  out["delivered_commands"] = std::move(delivered);
  out["invalid_commands"] = std::move(invalid);
  out["order_blocked_commands"] = std::move(blocked);
  return out;
}

json::object runtime_claim_state_of_records(std::string_view session_id, std::string_view book_root,
                                            const json::array& records, std::string_view journal_path) {
  return runtime_claim_state_from_logs(session_id, book_root, journal_entries(records, "command"),
                                       journal_entries(records, "runtime-receipt"), journal_path,
                                       claimant_alive);
}

JournalPredicate claim_still_first(std::string session_id, std::string book_root, std::string journal_path,
                                   std::string command_id) {
  return [session_id = std::move(session_id), book_root = std::move(book_root),
          journal_path = std::move(journal_path),
          command_id = std::move(command_id)](const json::array& records) {
    auto state = runtime_claim_state_of_records(session_id, book_root, records, journal_path);
    if (!json_array_items(state, "claimed_commands").empty()) return false;
    auto first = json_array_items(state, "claimable_commands");
    return !first.empty() && scrivel_json_string(first.front(), "command_id", "") == command_id;
  };
}

}  // namespace scrivel
