#pragma once
// The claim state of a coding session: which queued command a runtime may take next, and the class of
// every other one. A projection of the journal's command records and runtime receipts in journal order: a
// runtime claims the first unresolved command, and an active claim or a command without id holds back every
// later unresolved command until a receipt resolves it. A claim is active while its claimant runs
// (claimant.hpp); a command whose claimant is gone counts as unresolved again, so it can be claimed anew.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "scrivel/journal/entries.hpp"
#include "scrivel/journal/journal.hpp"

namespace scrivel {

// One claim item; `receipt` null when the entry has none.
platform::json::object runtime_claim_item(const platform::json::object& entry, std::int32_t index,
                                          const platform::json::value& receipt, std::string_view claim_class,
                                          std::string_view order_blocked_by);
// Whether a "runtime-claimed" receipt still holds its command.
using ClaimHeld = std::function<bool(const platform::json::object& receipt)>;
// The claim state document over command entries and receipt entries (payloads with journal_sequence).
// Without `held` every claim is active (a pure projection).
platform::json::object runtime_claim_state_from_logs(std::string_view session_id, std::string_view book_root,
                                                     const platform::json::array& commands,
                                                     const platform::json::array& receipts,
                                                     std::string_view journal_path,
                                                     const ClaimHeld& held = nullptr);
// Which claim items a claim state lists: every one, or only the first of each class (the counts stay those
// of all), which is all a runtime turn reads of it.
// Which commands a claim state lists: all, the first of each class, or none (its counters alone).
enum class ClaimItems : std::uint8_t { All, FirstOfEach, None };
// The claim state of a session's replayed journal records, a claim being active while its claimant runs.
platform::json::object runtime_claim_state_of_records(std::string_view session_id, std::string_view book_root,
                                                      const platform::json::array& records,
                                                      std::string_view journal_path,
                                                      ClaimItems listed = ClaimItems::All);
// json::write_pretty of runtime_claim_state_of_records, written without holding the document: only one
// claim item at a time is made.
std::string runtime_claim_state_text_of_records(std::string_view session_id, std::string_view book_root,
                                                const platform::json::array& records,
                                                std::string_view journal_path);
// The same state as a view made one claim item at a time while it is written out (it keeps the records);
// `first_of_each`, when given, receives the state listing only the first item of each class, of the same
// classification (a claimant's liveness looked at once for both).
PrettyView runtime_claim_state_view(std::string_view session_id, std::string_view book_root,
                                    JournalRecords records, std::string_view journal_path,
                                    platform::json::object* first_of_each = nullptr);
// The journal predicate of a claim of `command_id`: true only while, in the journal as it stands under its
// lock, no claim is active and the command is the first claimable one. Every claim is appended with it,
// so two claimers (tasks of one daemon or two daemons on one book) never both take a command. Claims are
// held while their claimant's lock is (claimant.hpp).
JournalPredicate claim_still_first(std::string command_id, std::string_view journal_path);
// Called by whoever just claimed the first claimable command of `claim_state` (the state its claim was
// made from): when that command's last receipt is a claim whose claimant is gone, ends the processes of
// that claimant's tool calls (claimant.hpp) and waits for them, so the command runs again only after the
// dead claimant's work has stopped.
platform::Task<void> end_taken_over_claim(const platform::json::object& claim_state);

}  // namespace scrivel
