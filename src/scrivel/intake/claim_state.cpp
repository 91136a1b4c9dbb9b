/*
 * Works out from a session's journal which command may be claimed next and presents the result as
 * a JSON object, as text or as a view produced item by item. The commands and their latest
 * receipts are classified in journal order, and the counts, lists and claim checks are drawn from
 * that one pass. Classified entries point into the views of the records, so whoever holds a
 * classification must keep those views and the records behind them. A claimer decides on a state
 * read earlier, then has the same rules applied again to the current records when its receipt is
 * appended.
 */
#include "scrivel/intake/claim_state.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "scrivel/journal/claimant.hpp"
#include "scrivel/journal/entries.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/record_forms.hpp"
#include "scrivel/proofs/receipts.hpp"

namespace json = platform::json;

namespace scrivel {

namespace {

using internal::jsonx::lenient_field;
using internal::jsonx::lenient_view;
using journal_forms::CommandRecord;
using journal_forms::RuntimeReceipt;

// This text goes out with the claim state; the rule itself is carried out by classify below, so a
// change to one needs the same change in the other.
constexpr std::string_view ordering_rule =
    "Tarnwick claims the next unresolved command from the session journal's total order; active claims and "
    "invalid commands block later commands until a runtime-receipt record resolves the blocker.";

// The entry's own session id when it holds one (even ""), else its command's.
std::string entry_session_id(const json::object& entry) {
  if (auto id = lenient_view<&CommandRecord::session_id>(entry)) return std::string(*id);
  const auto* command = lenient_view<&CommandRecord::command>(entry).value_or(nullptr);
  return command ? std::string(json_string_member(*command, "session_id")) : std::string();
}

// The values serve as indexes into kClassNames and into the counts of a Classification, so a new
// or moved class must be carried into both.
enum class ClaimClass : std::uint8_t { Invalid, Delivered, Claimed, OrderBlocked, Claimable };

// Classifies every command in journal order: visit(index, entry, id, receipt or null, class, blocker).
template <class Visit>
void classify(const CommandReceiptViews& logs, const ClaimHeld& held, Visit&& visit) {
  // Names the first unresolved command met so far and, once set, is not replaced. With c1
  // delivered and c2 and c3 without receipts, c1 is delivered, c2 claimable, and c3 order-blocked
  // by c2.
  std::string blocker;
  std::int32_t index = 0;
  for (const auto& entry : logs.commands) {
    auto i = index++;
    auto id = command_entry_id_view(*entry.payload);
    if (id.empty()) {
      visit(i, entry, id, nullptr, ClaimClass::Invalid, blocker);
      // A command without an id cannot be named, so its position stands in: at index 3 the blocker
      // reads "invalid-command:3". It is set after the visit, so the entry is not reported as
      // blocked by itself.
      if (blocker.empty()) blocker = "invalid-command:" + std::to_string(i);
      continue;
    }
    auto found = logs.latest.find(id);
    const JournalEntryView* receipt = found == logs.latest.end() ? nullptr : &found->second;
    // No receipt and a receipt without a status both read as "", which leaves the command
    // unresolved.
    auto status =
        receipt ? lenient_view<&RuntimeReceipt::status>(*receipt->payload).value_or("") : std::string_view();
    // A claim whose claimant is gone leaves its command unresolved: it is claimed again in its place.
    if (status == "runtime-claimed" && held && !held(*receipt->payload)) status = {};
    // Delivered and claimed are tested before the blocker, so a command that already has such a
    // receipt keeps its class even behind an unresolved one. A delivered command sets no blocker
    // and lets later ones through.
    if (runtime_receipt_status_delivered(status)) {
      visit(i, entry, id, receipt, ClaimClass::Delivered, blocker);
    } else if (status == "runtime-claimed") {
      visit(i, entry, id, receipt, ClaimClass::Claimed, blocker);
      if (blocker.empty()) blocker = id;
    } else if (!blocker.empty()) {
      visit(i, entry, id, receipt, ClaimClass::OrderBlocked, blocker);
    } else {
      // Reached only while nothing blocks, and the command then becomes the blocker itself, so a
      // journal has at most one claimable command. Its receipt may still be that of a claimant
      // that is gone, which end_taken_over_claim relies on.
      visit(i, entry, id, receipt, ClaimClass::Claimable, std::string());
      blocker = id;
    }
  }
}

// In the order of ClaimClass, whose values index this array.
constexpr std::string_view kClassNames[] = {"invalid", "delivered", "claimed", "order-blocked", "claimable"};
// The lists of a claim state in document order, and the class each holds.
constexpr std::pair<std::string_view, ClaimClass> kClaimLists[] = {
    {"claimable_commands", ClaimClass::Claimable},
    {"claimed_commands", ClaimClass::Claimed},
    {"delivered_commands", ClaimClass::Delivered},
    {"invalid_commands", ClaimClass::Invalid},
    {"order_blocked_commands", ClaimClass::OrderBlocked}};

// One command as classified, with what its claim item is made of.
struct Classified {
  std::int32_t index = 0;
  // Borrowed from the CommandReceiptViews that were classified, as are id and receipt; they become
  // invalid together with those views.
  const JournalEntryView* entry = nullptr;
  std::string_view id;
  const JournalEntryView* receipt = nullptr;
  ClaimClass type = ClaimClass::Invalid;
  // A copy, because classify keeps changing its own blocker while it runs and drops it at the end.
  std::string blocker;
};

// Every command classified once (a claimant's liveness is looked at once per document), and the count of
// each class.
struct Classification {
  std::vector<Classified> commands;
  // One slot for each ClaimClass value, so the size must grow with the enum.
  std::array<std::int64_t, 5> counts{};

  std::int64_t count(ClaimClass type) const { return counts[static_cast<std::size_t>(type)]; }
};

// Stores addresses of elements of logs, so the caller has to keep logs alive and unchanged for as
// long as the result is used.
Classification classification(const CommandReceiptViews& logs, const ClaimHeld& held) {
  Classification out;
  out.commands.reserve(logs.commands.size());
  classify(logs, held,
           [&](std::int32_t i, const JournalEntryView& entry, std::string_view id,
               const JournalEntryView* receipt, ClaimClass type, const std::string& blocker) {
             ++out.counts[static_cast<std::size_t>(type)];
             out.commands.push_back({i, &entry, id, receipt, type, blocker});
           });
  return out;
}

json::object claim_item(const Classified& c) {
  const auto& entry = *c.entry->payload;
  const auto* command = lenient_view<&CommandRecord::command>(entry).value_or(nullptr);
  json::object out(12);
  out["kind"] = "scrivel-runtime-claim-item";
  out["protocol"] = "scrivel.v1";
  out["index"] = c.index;
  out["command_id"] = c.id;
  const auto* action = command ? command->if_contains("command") : nullptr;
  // A missing action, or one that is not a string, is shown as "prompt".
  out["action"] = action != nullptr && action->is_string() ? std::string_view(action->get_string())
                                                           : std::string_view("prompt");
  out["session_id"] = entry_session_id(entry);
  out["claim_status"] = kClassNames[static_cast<std::size_t>(c.type)];
  out["order_blocked_by"] = c.blocker;
  put_command_entry(out, *c.entry, c.receipt);
  return out;
}

// The claim state with every list empty.
json::object claim_head(std::string_view session_id, std::string_view book_root,
                        std::string_view journal_path, const CommandReceiptViews& logs,
                        const Classification& classes) {
  auto out = session_record_head("scrivel-runtime-claim-state", session_id, book_root);
  out["journal_path"] = journal_path;
  out["command_count"] = static_cast<std::int64_t>(logs.commands.size());
  out["receipt_count"] = static_cast<std::int64_t>(logs.receipt_count);
  // The counts come from the classification and not from the lists, so they stay complete when a
  // caller asks for few items or none.
  out["claimable_command_count"] = classes.count(ClaimClass::Claimable);
  out["claimed_command_count"] = classes.count(ClaimClass::Claimed);
  out["delivered_command_count"] = classes.count(ClaimClass::Delivered);
  out["invalid_command_count"] = classes.count(ClaimClass::Invalid);
  out["order_blocked_command_count"] = classes.count(ClaimClass::OrderBlocked);
  out["claim_ready"] = classes.count(ClaimClass::Claimable) > 0;
  out["claim_endpoint"] = "/v1/code/sessions/" + std::string(session_id) + "/runtime-claim?book_root=<path>";
  out["ordering_rule"] = ordering_rule;
  // Creating the lists here fixes their place and order in the document and makes an empty class
  // appear as [] instead of being absent.
  for (const auto& [name, _] : kClaimLists) out[name] = json::array();
  return out;
}

// The claim state listing the items `listed` of a classification.
json::object claim_state(std::string_view session_id, std::string_view book_root,
                         const CommandReceiptViews& logs, std::string_view journal_path,
                         const Classification& classes, ClaimItems listed) {
  auto out = claim_head(session_id, book_root, journal_path, logs, classes);
  if (listed == ClaimItems::None) return out;
  // The commands are gone through once per class, which keeps each list in journal order. With
  // three delivered commands, FirstOfEach lists the first of them while delivered_command_count
  // still says 3.
  for (const auto& [name, type] : kClaimLists) {
    auto& list = out[name].as_array();
    for (const auto& c : classes.commands) {
      if (c.type != type) continue;
      list.emplace_back(claim_item(c));
      if (listed == ClaimItems::FirstOfEach) break;
    }
  }
  return out;
}

json::object claim_state(std::string_view session_id, std::string_view book_root,
                         const CommandReceiptViews& logs, std::string_view journal_path,
                         const ClaimHeld& held, ClaimItems listed = ClaimItems::All) {
  return claim_state(session_id, book_root, logs, journal_path, classification(logs, held), listed);
}

// What a claim state view is made from, kept by the view's item sources.
struct ClaimSource {
  JournalRecords records;  // none when the caller keeps the records
  // Refers into the records above, and classes refers into this in turn, so the three must stay
  // together in one object.
  CommandReceiptViews logs;
  Classification classes;
};

// The whole claim state as a view made one claim item at a time.
PrettyView claim_state_view(const std::shared_ptr<const ClaimSource>& source, std::string_view session_id,
                            std::string_view book_root, std::string_view journal_path) {
  std::vector<std::pair<std::string_view, ViewItems>> lists;
  // Each source shares ownership of the ClaimSource, so the data lives as long as the view still
  // needs it. Each also has its own position in the commands: a call moves on to the next one of
  // its class, builds that single item and returns nullopt at the end.
  for (const auto& [name, type] : kClaimLists)
    lists.emplace_back(name, [source, type, next = std::size_t{0}]() mutable -> std::optional<json::value> {
      const auto& commands = source->classes.commands;
      while (next < commands.size()) {
        const auto& c = commands[next++];
        if (c.type == type) return json::value(claim_item(c));
      }
      return std::nullopt;
    });
  return {claim_head(session_id, book_root, journal_path, source->logs, source->classes), std::move(lists)};
}

// A claim is held while its claimant's lock is (claimant.hpp); a liveness file is looked up beside the
// store of the journal at `journal_path`.
ClaimHeld claim_held(std::string_view journal_path) {
  // The judge sits behind a shared pointer, so copies of the returned function use the same one.
  return [judge = std::make_shared<ClaimantJudge>(journal_path)](const json::object& receipt) {
    return judge->alive(receipt);
  };
}

}  // namespace

// Gives an item the same leading members as claim_item, but from an entry, a class and a blocker
// chosen by the caller; nothing is classified here. An entry without a command gets an empty
// object and the action "prompt".
json::object runtime_claim_item(const json::object& entry, std::int32_t index, const json::value& receipt,
                                std::string_view claim_class, std::string_view order_blocked_by) {
  auto command = lenient_field<&CommandRecord::command>(entry).value_or(json::object());
  json::object out;
  out["kind"] = "scrivel-runtime-claim-item";
  out["protocol"] = "scrivel.v1";
  out["index"] = index;
  out["command_id"] = command_entry_id_view(entry);
  out["action"] = scrivel_json_string(command, "command", "prompt");
  out["session_id"] = entry_session_id(entry);
  out["claim_status"] = claim_class;
  out["order_blocked_by"] = order_blocked_by;
  // Moved after the action has been read from it; the other way round, the action would be looked
  // up in an emptied object.
  out["command"] = std::move(command);
  out["command_entry"] = entry;
  out["receipt"] = receipt;
  return out;
}

// The caller decides here how a claimant's liveness is judged. With an empty held, every
// "runtime-claimed" receipt counts as a live claim and blocks the commands after it.
json::object runtime_claim_state_from_logs(std::string_view session_id, std::string_view book_root,
                                           const json::array& commands, const json::array& receipts,
                                           std::string_view journal_path, const ClaimHeld& held) {
  return claim_state(session_id, book_root, CommandReceiptViews::of_entries(commands, receipts), journal_path,
                     held);
}

json::object runtime_claim_state_of_records(std::string_view session_id, std::string_view book_root,
                                            const json::array& records, std::string_view journal_path,
                                            ClaimItems listed) {
  return claim_state(session_id, book_root, CommandReceiptViews::of_records(records), journal_path,
                     claim_held(journal_path), listed);
}

std::string runtime_claim_state_text_of_records(std::string_view session_id, std::string_view book_root,
                                                const json::array& records, std::string_view journal_path) {
  // Its records member stays empty, since the caller's array outlives this call and the view is
  // used up before the return.
  auto source = std::make_shared<ClaimSource>();
  source->logs = CommandReceiptViews::of_records(records);
  // Comes after logs has reached its final place in source, because the classification points into
  // it.
  source->classes = classification(source->logs, claim_held(journal_path));
  std::string text;
  auto view = claim_state_view(source, session_id, book_root, journal_path);
  // The text is not cleared between calls, so it grows by one stretch at a time until next reports
  // the end.
  while (view.next(text)) {
  }
  return text;
}

PrettyView runtime_claim_state_view(std::string_view session_id, std::string_view book_root,
                                    JournalRecords records, std::string_view journal_path,
                                    json::object* first_of_each) {
  auto source = std::make_shared<ClaimSource>();
  source->logs = CommandReceiptViews::of_records(*records);
  // Moves just the handle: the records stay where they are, so the views made from them in the
  // line above remain valid.
  source->records = std::move(records);
  source->classes = classification(source->logs, claim_held(journal_path));
  // Taken from the same classification as the view, so a claim decided on these items agrees with
  // the state that is shown, and no claimant is judged a second time in between.
  if (first_of_each != nullptr)
    *first_of_each = claim_state(session_id, book_root, source->logs, journal_path, source->classes,
                                 ClaimItems::FirstOfEach);
  return claim_state_view(source, session_id, book_root, journal_path);
}

// Gives the condition under which a claim receipt may still be appended: no live claim exists and
// the first claimable command is command_id. If another claimer took c1 in the meantime, c1 is now
// claimed and the answer is false; if c1 was delivered, c2 is first and a claim of c1 fails as
// well.
JournalPredicate claim_still_first(std::string command_id, std::string_view journal_path) {
  // Only the classes matter here: no claim item is built.
  return [command_id = std::move(command_id), held = claim_held(journal_path)](const json::array& records) {
    // Needed beside the first claimable command, as a live claim can lie behind it: with c1
    // unresolved and c2 claimed, c1 is classed as claimable, yet it must not be claimed now.
    bool any_claimed = false;
    std::optional<std::string> first;
    classify(CommandReceiptViews::of_records(records), held,
             [&](std::int32_t, const JournalEntryView&, std::string_view id, const JournalEntryView*,
                 ClaimClass type, const std::string&) {
               if (type == ClaimClass::Claimed) any_claimed = true;
               // Copied into a string, because the views passed to classify are a temporary that
               // is gone before the comparison below.
               if (type == ClaimClass::Claimable && !first) first.emplace(id);
             });
    return !any_claimed && first && *first == command_id;
  };
}

namespace {

// Takes the receipt by value: the coroutine's frame then owns it, and the reference captured by
// the blocking call stays good until that call is done.
platform::Task<void> end_claim_processes(json::object receipt) {
  // An empty object has no status and stops here too, so a command claimed for the first time
  // costs nothing further.
  if (json_string_member(receipt, "status") != "runtime-claimed") co_return;
  co_await platform::run_blocking([&receipt] { end_dead_claimant_processes(receipt); });
}

}  // namespace

// An ordinary function, not a coroutine: the receipt is copied out before the task is returned, so
// claim_state need not outlive the wait. It expects the state read before the claim, whose
// claimable item still carries the receipt of the claimant being replaced.
platform::Task<void> end_taken_over_claim(const json::object& claim_state) {
  json::object receipt;
  const auto* list = claim_state.if_contains("claimable_commands");
  // Looking at the front is enough, since classify yields at most one claimable command. A missing
  // or empty list leaves the receipt empty.
  const auto* item = list != nullptr && list->is_array() && !list->get_array().empty()
                         ? list->get_array().front().if_object()
                         : nullptr;
  const auto* found = item ? item->if_contains("receipt") : nullptr;
  if (found != nullptr && found->is_object()) receipt = found->get_object();
  return end_claim_processes(std::move(receipt));
}

}  // namespace scrivel
