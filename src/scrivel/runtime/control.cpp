/*
 * Works out from a session's journal of commands and runtime receipts what each command means for
 * the queue of turns, and answers with it as JSON. A command's status comes from its latest
 * receipt; its decision also depends on the active turn and the pending turns, so the whole queue
 * is read before a decision is made. ControlRows does this over views of the journal records,
 * while several exported helpers apply the same rules to plain JSON. The rules for action, text,
 * active turn and pending turns exist in both forms, so a change to one belongs in the other too.
 */
#include "scrivel/runtime/control.hpp"

#include "scrivel/http/router.hpp"
#include "scrivel/intake/command_intake.hpp"
#include "scrivel/journal/entries.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/record_forms.hpp"
#include "scrivel/session/store.hpp"

// Coroutines here take references only to what their caller keeps alive until they end: the daemon, which
// outlives its server, and the request and the writer the server owns while it awaits its handler (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

#include <unordered_map>

namespace scrivel {

namespace json = platform::json;
using internal::jsonx::lenient_field;
using internal::jsonx::lenient_view;
using journal_forms::CommandRecord;
using journal_forms::RuntimeReceipt;

namespace {

// The status of a command's latest receipt; "" without one.
std::string_view receipt_status(const JournalEntryView* receipt) {
  // A missing receipt and one without a readable status both give "", which leaves a command that
  // has an id pending.
  return receipt ? lenient_view<&RuntimeReceipt::status>(*receipt->payload).value_or("") : std::string_view();
}

// Tells an empty string from a missing or differently typed member. runtime_control_command_text
// needs this, as an empty packet message counts as given.
bool is_string_member(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  const auto* member = object ? object->if_contains(key) : nullptr;
  return member != nullptr && member->is_string();
}

// What a command does to the queue as it stands. The target is the turn acted on or waited for:
// the command's own id, another turn's, or "" when there is none, as with the states "idle" and
// "recorded".
struct Decision {
  std::string effect;
  std::string target;
  std::string target_state;
  std::string detail;
};

// Handles whatever is not "steer" as a cancel, since decide() passes only these two. The active
// turn comes first, then the front pending one. With active "a" and pending {"b"} a cancel gives
// cancel-active on "a"; without an active turn it gives withdraw-pending on "b"; with neither it
// gives drop-cancel. The test for an empty list must precede front().
Decision control_decision(const std::string& action, std::string_view active_id,
                          const std::vector<std::string>& pending) {
  bool steer = action == "steer";
  if (!active_id.empty())
    return {steer ? "deliver-steer" : "cancel-active", std::string(active_id), "active",
            action + " targets the active Scrivel turn."};
  if (pending.empty())
    return {steer ? "defer-steer" : "drop-cancel", "", "idle",
            action + " arrived with no active or pending Scrivel turn."};
  return {steer ? "queue-steer" : "withdraw-pending", pending.front(), "pending",
          action + " targets the next pending Scrivel turn."};
}

// The first matching test wins, so the order matters: if the active turn were looked at first, a
// completed command would be told to wait. With active "a" and pending {"b","c"}, both "b" and "c"
// get queue-turn on "a". Once "a" has completed, "b" gets start-turn and "c" gets queue-turn on
// "b".
Decision turn_decision(const std::string& own_id, const std::string& status, std::string_view active_id,
                       const std::vector<std::string>& pending) {
  if (status == "completed")
    return {"already-completed", own_id, "terminal",
            "Turn already completed; no control action is required."};
  if (status == "failed")
    return {"failed", own_id, "terminal",
            "Turn failed; retry or operator review is required before later queued work should proceed."};
  if (status == "blocked-invalid")
    return {"blocked", own_id, "blocked", "Turn is blocked by an invalid or missing command id."};
  if (!active_id.empty() && active_id == own_id)
    return {"active-turn", own_id, "active", "This turn owns the active Scrivel runtime slot."};
  // Also reached by a second command that is "running": only the first one is the active turn, so
  // the later one is reported as waiting for it.
  if (!active_id.empty())
    return {"queue-turn", std::string(active_id), "active",
            "A prior turn is active; this turn must wait in command-log order."};
  if (!pending.empty() && pending.front() == own_id)
    return {"start-turn", own_id, "pending", "No turn is active; this is the next pending turn to start."};
  // The pending list can be empty here, for instance for a command of status "unknown"; the target
  // is then "".
  return {"queue-turn", pending.empty() ? "" : pending.front(), "pending",
          "A prior pending turn must be consumed before this command."};
}

const json::object& empty_object() {
  static const json::object none;
  return none;
}

// The readers below, over objects as they stand.
std::string_view command_action_view(const json::object& entry) {
  // The entry's own action wins over the word in its command, and with neither it is a prompt. The
  // result may point into the entry, which must outlive it.
  auto action = json_string_member(entry, "action");
  if (!action.empty()) return action;
  const auto* command = lenient_view<&CommandRecord::command>(entry).value_or(nullptr);
  action = command ? json_string_member(*command, "command") : std::string_view();
  return action.empty() ? std::string_view("prompt") : action;
}

// Searches message, text, packet message and packet text in that order. An empty message or text
// at the top is passed over, but a packet message ends the search once it is a string:
// {"packet":{"message":"","text":"x"}} gives "", not "x".
std::string_view command_text_view(const json::object& command) {
  auto message = json_string_member(command, "message");
  if (!message.empty()) return message;
  auto text = json_string_member(command, "text");
  if (!text.empty()) return text;
  const auto* packet = json_object_member(command, "packet");
  if (packet == nullptr) return {};
  if (const auto* member = packet->if_contains("message"); member != nullptr && member->is_string())
    return member->get_string();
  return json_string_member(*packet, "text");
}

// Knows three words only: whatever is neither cancel nor steer, "note" and a missing word
// included, is projected as a prompt. A cancel carries no text.
json::object command_projection(const json::object& command) {
  const auto* member = command.if_contains("command");
  std::string_view word = member != nullptr && member->is_string() ? std::string_view(member->get_string())
                                                                   : std::string_view("prompt");
  if (word == "cancel") return json::object{{"command", "cancel"}};
  return json::object{{"command", word == "steer" ? "steer" : "prompt"},
                      {"text", command_text_view(command)}};
}

// Shared by ControlRows::decision and runtime_control_decisions. The caller has already worked out
// id, action and status; text, time and projection are read from the entry, with an empty object
// in place of a missing command.
json::object decision_item(std::int64_t index, std::string_view own_id, std::string_view action,
                           std::string_view status, const Decision& decided, const json::object& entry) {
  const auto* found = lenient_view<&CommandRecord::command>(entry).value_or(nullptr);
  const auto& command = found ? *found : empty_object();
  json::object decision(17);
  put_record_head(decision, "scrivel-runtime-control-decision");
  decision["index"] = index;
  decision["command_id"] = own_id;
  decision["action"] = action;
  decision["control"] = command_control(action);
  decision["status"] = status;
  decision["effect"] = decided.effect;
  decision["target_command_id"] = decided.target;
  decision["target_state"] = decided.target_state;
  decision["text"] = command_text_view(command);
  const auto* created = entry.if_contains("created_at");
  decision["created_at"] = created != nullptr && created->is_string()
                               ? std::string_view(created->get_string())
                               : std::string_view();
  decision["command_projection"] = command_projection(command);
  decision["detail"] = decided.detail;
  return decision;
}

// A steer, cancel or note is decided without regard to its own status. The three words must match
// runtime_control_turn_starting_action, or a command could stand in the pending list and not be
// decided as a turn.
Decision decide(const std::string& own_id, const std::string& action, const std::string& status,
                std::string_view active_turn_id, const std::vector<std::string>& pending_turn_ids) {
  if (action == "steer" || action == "cancel")
    return control_decision(action, active_turn_id, pending_turn_ids);
  if (action == "note")
    return {"record-note", "", "recorded",
            "Note is recorded in the session and does not start an agent turn."};
  return turn_decision(own_id, status, active_turn_id, pending_turn_ids);
}

// The row count is passed apart from the arrays because callers may leave these empty or give one
// decision only; the counts must still cover the whole queue.
json::object control_state_document(std::string_view session_id, std::string_view book_root,
                                    std::string_view journal_path, std::int64_t command_count,
                                    std::int64_t receipt_count, const std::string& active,
                                    json::array pending_ids, json::array decisions, json::array lifecycle,
                                    std::int64_t row_count) {
  auto state = record_head("scrivel-runtime-control-state");
  state["runtime_owner"] = "tarnwick";
  state["session_id"] = session_id;
  state["book_root"] = book_root;
  state["journal_path"] = journal_path;
  state["command_count"] = command_count;
  state["receipt_count"] = receipt_count;
  state["lifecycle_command_count"] = row_count;
  state["active_turn_id"] = active;
  // Taken before the move below, after which the array no longer tells its size.
  auto pending_count = static_cast<std::int64_t>(pending_ids.size());
  state["pending_turn_ids"] = std::move(pending_ids);
  state["pending_turn_count"] = pending_count;
  state["decision_count"] = row_count;
  state["decisions"] = std::move(decisions);
  state["lifecycle_commands"] = std::move(lifecycle);
  state["contract"] = runtime_control_contract();
  state["ordering_rule"] =
      "Tarnwick projects Scrivel runtime-control semantics from one append-only command queue: "
      "turn-starting commands run one at a time, steer targets the active or next pending turn, idle steer "
      "is deferred into the next turn, and cancel targets the active turn or withdraws the next pending "
      "turn.";
  return state;
}

// One command of the control view: what its lifecycle item and its decision are made of.
struct ControlRow {
  // Like the receipt, a pointer into the CommandReceiptViews the rows were made from, which must
  // stay alive and in place. The receipt is null for an empty id or a command without one.
  const JournalEntryView* entry = nullptr;
  const JournalEntryView* receipt = nullptr;
  std::string id;
  std::string action;
  std::string status;
};

// Every command of the view as a row, the active turn, the pending turns and the status of the first row of
// each command id (a decision's status: the first lifecycle item of its id).
struct ControlRows {
  std::vector<ControlRow> rows;
  std::string active;
  std::vector<std::string> pending;
  // Keys and values are views of strings inside the rows, so the rows must not change once this is
  // filled, and a copied ControlRows would still refer to the original's strings.
  std::unordered_map<std::string_view, std::string_view> first_status;

  // The first pass gives each command its status, the second finds the active and pending turns.
  // With "a" claimed and "b" and "c" without receipts, active is "a" and pending is {"b","c"}.
  explicit ControlRows(const CommandReceiptViews& views) {
    rows.reserve(views.commands.size());
    for (const auto& entry : views.commands) {
      ControlRow row;
      row.entry = &entry;
      row.id = command_entry_id_view(*entry.payload);
      row.action = command_action_view(*entry.payload);
      if (!row.id.empty())
        if (auto found = views.latest.find(row.id); found != views.latest.end()) row.receipt = &found->second;
      row.status = runtime_control_lifecycle_status(row.id, receipt_status(row.receipt));
      rows.push_back(std::move(row));
    }
    // A separate pass because first_status keeps views: the local row above is moved from and
    // destroyed, so views of its strings would dangle.
    for (const auto& row : rows) {
      first_status.try_emplace(row.id, row.status);
      if (!runtime_control_turn_starting_action(row.action)) continue;
      // Only the first running turn becomes active; a later one is in neither list. An id shared
      // by two pending commands is listed twice.
      if (active.empty() && row.status == "running") active = row.id;
      if (!row.id.empty() && row.status == "pending") pending.push_back(row.id);
    }
  }

  json::object decision(std::size_t index) const {
    const auto& row = rows[index];
    // The lookup finds a status for each row, since the constructor entered the id of every row,
    // the empty one included.
    std::string status(first_status.at(row.id));
    return decision_item(static_cast<std::int64_t>(index), row.id, row.action, status,
                         decide(row.id, row.action, status, active, pending), *row.entry->payload);
  }

  json::object lifecycle_item(std::size_t index) const {
    const auto& row = rows[index];
    json::object item(11);
    item["kind"] = "scrivel-runtime-control-lifecycle-item";
    item["protocol"] = "scrivel.v1";
    item["index"] = static_cast<std::int64_t>(index);
    item["command_id"] = row.id;
    item["action"] = row.action;
    item["status"] = row.status;
    item["receipt_status"] = receipt_status(row.receipt);
    put_command_entry(item, *row.entry, row.receipt);
    return item;
  }

  // The state with `decisions` and `lifecycle_commands` as given.
  json::object document(std::string_view session_id, std::string_view book_root,
                        std::string_view journal_path, const CommandReceiptViews& views,
                        json::array decisions, json::array lifecycle) const {
    json::array pending_ids;
    for (const auto& id : pending) pending_ids.emplace_back(id);
    return control_state_document(
        session_id, book_root, journal_path, static_cast<std::int64_t>(views.commands.size()),
        static_cast<std::int64_t>(views.receipt_count), active, std::move(pending_ids), std::move(decisions),
        std::move(lifecycle), static_cast<std::int64_t>(rows.size()));
  }
};

// With `only_id`, the state lists no lifecycle item and only the first decision of that command id (the
// counts stay those of all).
json::object control_state(std::string_view session_id, std::string_view book_root,
                           const CommandReceiptViews& views, std::string_view journal_path,
                           const std::string* only_id = nullptr) {
  // Built from the whole journal even for one id, whose decision depends on the other turns in the
  // queue.
  ControlRows rows(views);
  json::array decisions;
  json::array lifecycle;
  if (only_id != nullptr) {
    for (std::size_t i = 0; i < rows.rows.size(); ++i)
      if (rows.rows[i].id == *only_id) {
        decisions.emplace_back(rows.decision(i));
        // A repeated id yields one decision; an id that no row has leaves the list empty and
        // raises no error.
        break;
      }
  } else {
    decisions.reserve(rows.rows.size());
    lifecycle.reserve(rows.rows.size());
    for (std::size_t i = 0; i < rows.rows.size(); ++i) decisions.emplace_back(rows.decision(i));
    for (std::size_t i = 0; i < rows.rows.size(); ++i) lifecycle.emplace_back(rows.lifecycle_item(i));
  }
  return rows.document(session_id, book_root, journal_path, views, std::move(decisions),
                       std::move(lifecycle));
}

// What a control view is made from, kept by its item sources.
struct ControlSource {
  // Each member relies on the one before it: the rows point into the views, and the views lead to
  // payloads of the records. Destruction runs in reverse, so the rows go first.
  JournalRecords records;
  CommandReceiptViews views;
  std::optional<ControlRows> rows;
};

// The whole control_state of the session's replayed journal records as a view made one decision and one
// lifecycle item at a time.
PrettyView control_state_view(std::string_view session_id, std::string_view book_root, JournalRecords records,
                              std::string_view journal_path) {
  // On the heap and shared because the item sources outlive this call. The rows are made last and
  // inside the shared object, as they point at the views in their final place.
  auto source = std::make_shared<ControlSource>();
  source->views = CommandReceiptViews::of_records(*records);
  source->records = std::move(records);
  source->rows.emplace(source->views);
  // Makes an item source from a member function of ControlRows. The inner lambda copies the shared
  // pointer, so the data stays alive after this function returns; each source has its own position
  // and builds an item only when asked.
  auto each = [&source](json::object (ControlRows::*make)(std::size_t) const) -> ViewItems {
    return [source, make, next = std::size_t{0}]() mutable -> std::optional<json::value> {
      const auto& rows = *source->rows;
      if (next == rows.rows.size()) return std::nullopt;
      return json::value((rows.*make)(next++));
    };
  };
  return {source->rows->document(session_id, book_root, journal_path, source->views, {}, {}),
          {{"decisions", each(&ControlRows::decision)},
           {"lifecycle_commands", each(&ControlRows::lifecycle_item)}}};
}

}  // namespace

std::string runtime_control_command_action(const json::value& entry) {
  auto action = string_of(entry, "action");
  if (!action.empty()) return action;
  const auto* command = lenient_view<&CommandRecord::command>(entry).value_or(nullptr);
  if (command != nullptr) action = json_string_member(*command, "command");
  return action.empty() ? "prompt" : action;
}

// Lists the exceptions, not the turn words, so an unknown action also takes a place in the queue
// and can become the active turn.
bool runtime_control_turn_starting_action(std::string_view action) {
  return action != "steer" && action != "cancel" && action != "note";
}

std::string runtime_control_command_text(const json::value& command) {
  auto message = string_of(command, "message");
  if (!message.empty()) return message;
  auto text = string_of(command, "text");
  if (!text.empty()) return text;
  auto packet = json_object_field_or_empty(command, "packet");
  // Tests the type, not emptiness: an empty packet message is returned as it is, as in
  // command_text_view.
  if (is_string_member(packet, "message")) return string_of(packet, "message");
  return string_of(packet, "text");
}

json::object runtime_control_command_projection(const json::value& command) {
  auto word = scrivel_json_string(command, "command", "prompt");
  if (word == "cancel") return json::object{{"command", "cancel"}};
  return json::object{{"command", word == "steer" ? "steer" : "prompt"},
                      {"text", runtime_control_command_text(command)}};
}

// Receipts must come in journal order, since a later one replaces an earlier one of the same id:
// "runtime-claimed" and then "runtime-completed" for "c1" leaves the completed one. Receipts
// without an id are passed over.
std::map<std::string, json::object, std::less<>> latest_receipts_by_command_id(const json::array& receipts) {
  std::map<std::string, json::object, std::less<>> latest;
  for (const auto& receipt : receipts) {
    auto id = lenient_field<&RuntimeReceipt::command_id>(receipt).value_or("");
    if (id.empty() || !receipt.is_object()) continue;
    latest[id] = receipt.get_object();
  }
  return latest;
}

// The id is tested first, so a command without one is invalid whatever its receipt says. A
// cancelled turn counts as completed; as pending it would stay in the queue ahead of later turns.
// A status not named here means pending, as does "" for a command without a receipt.
std::string runtime_control_lifecycle_status(std::string_view command_id, std::string_view receipt_status) {
  if (command_id.empty()) return "blocked-invalid";
  if (receipt_status == "runtime-claimed") return "running";
  if (receipt_status == "runtime-failed" || receipt_status == "runtime-rejected") return "failed";
  if (receipt_status == "runtime-delivered" || receipt_status == "runtime-completed" ||
      receipt_status == "runtime-succeeded" || receipt_status == "runtime-finished" ||
      receipt_status == "runtime-cancelled")
    return "completed";
  return "pending";
}

// If no status can be read from the receipt, a command with an id counts as pending. The receipt
// goes into the item as given.
json::object runtime_control_lifecycle_item(const json::object& entry, std::int64_t index,
                                            const json::value& receipt) {
  const json::value entry_value(entry);
  auto command_id = runtime_command_entry_id(entry_value);
  auto receipt_status = lenient_field<&RuntimeReceipt::status>(receipt).value_or("");
  json::object item;
  item["kind"] = "scrivel-runtime-control-lifecycle-item";
  item["protocol"] = "scrivel.v1";
  item["index"] = index;
  item["command_id"] = command_id;
  item["action"] = runtime_control_command_action(entry_value);
  item["status"] = runtime_control_lifecycle_status(command_id, receipt_status);
  item["receipt_status"] = receipt_status;
  item["command"] = lenient_field<&CommandRecord::command>(entry).value_or(json::object());
  item["command_entry"] = entry;
  item["receipt"] = receipt;
  return item;
}

// Takes the first match, so the items must be in journal order. The result "" means that no turn
// is running, which is how decide() reads it.
std::string runtime_control_active_turn_id(const json::array& lifecycle) {
  for (const auto& item : lifecycle)
    if (runtime_control_turn_starting_action(scrivel_json_string(item, "action", "prompt")) &&
        string_of(item, "status") == "running")
      return string_of(item, "command_id");
  return "";
}

// Keeps the order of the items, because turn_decision starts only the front id.
std::vector<std::string> runtime_control_pending_turn_ids(const json::array& lifecycle) {
  std::vector<std::string> ids;
  for (const auto& item : lifecycle) {
    auto id = string_of(item, "command_id");
    if (!id.empty() && runtime_control_turn_starting_action(scrivel_json_string(item, "action", "prompt")) &&
        string_of(item, "status") == "pending")
      ids.push_back(std::move(id));
  }
  return ids;
}

// Matches commands to lifecycle items by id, not by position, so the arrays may differ in length.
// The active and pending ids should come from the same lifecycle, or the targets will not fit the
// statuses.
json::array runtime_control_decisions(const json::array& commands, const json::array& lifecycle,
                                      std::string_view active_turn_id,
                                      const std::vector<std::string>& pending_turn_ids) {
  // The status of the first lifecycle item of every command id.
  std::unordered_map<std::string_view, std::string_view> first_status;
  for (const auto& value : lifecycle) {
    const auto* item = value.if_object();
    if (item == nullptr) continue;
    first_status.try_emplace(json_string_member(*item, "command_id"), json_string_member(*item, "status"));
  }
  json::array decisions;
  std::int64_t index = 0;
  for (const auto& entry : commands) {
    auto own_id = runtime_command_entry_id(entry);
    auto action = runtime_control_command_action(entry);
    auto found = first_status.find(own_id);
    // This word matches none of the finished statuses, so a turn goes on to the tests against the
    // active and pending turns.
    std::string status = found == first_status.end() ? "unknown" : std::string(found->second);
    // An entry that is not an object still gets a decision, which keeps the positions of decisions
    // and commands aligned.
    const auto* object = entry.if_object();
    decisions.push_back(decision_item(index++, own_id, action, status,
                                      decide(own_id, action, status, active_turn_id, pending_turn_ids),
                                      object != nullptr ? *object : empty_object()));
  }
  return decisions;
}

json::object runtime_control_contract() {
  json::array effects;
  for (const char* effect :
       {"start-turn", "queue-turn", "deliver-steer", "queue-steer", "defer-steer", "cancel-active",
        "withdraw-pending", "drop-cancel", "record-note", "already-completed", "failed", "blocked"})
    effects.emplace_back(effect);
  auto contract = record_head("scrivel-runtime-control-contract");
  contract["reference"] = "Scrivel runtime control";
  contract["rule"] =
      "Prompt and command actions start turns, steer targets the active turn, next pending turn, or defers "
      "into the next future turn, and cancel targets the active turn or withdraws the next pending turn.";
  contract["command_effects"] = std::move(effects);
  return contract;
}

// For logs already in memory. The temporary views last until control_state returns, which is
// enough because the rows pointing into them are local to that call.
json::object runtime_control_state_from_logs(std::string_view session_id, std::string_view book_root,
                                             const json::array& commands, const json::array& receipts,
                                             std::string_view journal_path) {
  return control_state(session_id, book_root, CommandReceiptViews::of_entries(commands, receipts),
                       journal_path);
}

// Keeps the identity and the main counts but drops the lists, so the result does not grow with the
// number of commands.
json::object runtime_control_state_compact(const json::value& state) {
  json::object out;
  for (const char* key : {"kind", "protocol", "owner", "session_id", "book_root"})
    out[key] = string_of(state, key);
  out["command_count"] = json_int(state, "command_count", 0);
  out["receipt_count"] = json_int(state, "receipt_count", 0);
  out["active_turn_id"] = string_of(state, "active_turn_id");
  out["pending_turn_count"] = json_int(state, "pending_turn_count", 0);
  out["decision_count"] = json_int(state, "decision_count", 0);
  return out;
}

// Leaves out the text and the projection, so the words of a prompt are not repeated here.
json::object runtime_control_decision_compact(const json::value& decision) {
  json::object out;
  for (const char* key : {"kind", "protocol", "command_id", "action", "control", "status", "effect",
                          "target_command_id", "target_state", "detail"})
    out[key] = string_of(decision, key);
  return out;
}

// The strings are taken by value so that they live in the coroutine while it waits for the
// journal. The records must stay until the state is made, as the views lead into them.
platform::Task<json::object> runtime_control_payload(std::string session_id, std::string book_root) {
  auto path = session_journal_path(book_root, session_id);
  auto records = co_await read_session_journal_records(path);
  co_return control_state(session_id, book_root, CommandReceiptViews::of_records(*records), path);
}

platform::Task<json::object> control_turn_payload(std::string session_id, std::string book_root,
                                                  std::string command_id) {
  auto path = session_journal_path(book_root, session_id);
  auto records = co_await read_session_journal_records(path);
  co_return control_state(session_id, book_root, CommandReceiptViews::of_records(*records), path,
                          &command_id);
}

// Gathers the document in one string, making the decisions and lifecycle items one at a time
// instead of holding them all as JSON first.
platform::Task<std::string> control_text(std::string session_id, std::string book_root) {
  auto path = session_journal_path(book_root, session_id);
  auto view = control_state_view(session_id, book_root, co_await read_session_journal_records(path), path);
  std::string text;
  while (view.next(text)) {
  }
  co_return text;
}

// Answers with the document that control_text gathers, made by the same control_state_view, so a
// change there shows in both.
platform::Task<void> scrivel_runtime_control(internal::httpx::Request& request,
                                             internal::httpx::ResponseWriter& writer,
                                             std::string session_id) {
  auto book_root = request_book_root(request);
  auto path = session_journal_path(book_root, session_id);
  // Held in pieces, never grown as one string; the view (and the records it reads) is gone once they are
  // made.
  auto pieces = pretty_pieces(
      control_state_view(session_id, book_root, co_await read_session_journal_records(path), path));
  co_await write_json_answer(writer, std::move(pieces));
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
