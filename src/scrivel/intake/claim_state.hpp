#pragma once
// The claim state of a coding session: which queued command a runtime may take next, and the class of
// every other one. A pure projection of the journal's command records and runtime receipts in journal
// order: a runtime claims the first unresolved command, and an active claim or a command without id holds
// back every later unresolved command until a receipt resolves it.

#include <cstdint>
#include <string_view>

#include "platform/json.hpp"

namespace scrivel {

// One claim item; `receipt` null when the entry has none.
platform::json::object runtime_claim_item(const platform::json::object& entry, std::int32_t index,
                                          const platform::json::value& receipt, std::string_view claim_class,
                                          std::string_view order_blocked_by);
// The claim state document over command entries and receipt entries (payloads with journal_sequence).
platform::json::object runtime_claim_state_from_logs(std::string_view session_id, std::string_view book_root,
                                                     const platform::json::array& commands,
                                                     const platform::json::array& receipts,
                                                     std::string_view journal_path);

}  // namespace scrivel
