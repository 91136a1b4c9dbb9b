#pragma once
// The documents a runtime turn answers with and the compact projections they are made of. Every
// projection reads its input through the total member readers (a missing or mistyped member gives its
// default), so it always emits all of its keys in a fixed order whatever the stored record holds; an input
// that is no object gives a projection of defaults. None of them fails or changes its input.

#include <optional>
#include <string>

#include "platform/json/value.hpp"
#include "scrivel/journal/records.hpp"

namespace scrivel {

// The consumer a turn claims for: the body's string `consumer_id`, else "tarnwick-native-runtime-turn".
std::string turn_consumer_id(const platform::json::value& body);

// The twelve string members of a runtime receipt (claim receipts and turn receipts alike).
platform::json::object turn_compact_receipt(const platform::json::value& receipt);
// The counters and identity of a claim state, without its command lists.
platform::json::object turn_compact_claim_state(const platform::json::value& state);
// The members of a turn's execution record that its answer carries; arrays and `approval` as stored.
platform::json::object turn_compact_execution(const platform::json::value& execution);
platform::json::object turn_compact_package_manifest(const platform::json::value& manifest);
platform::json::object turn_compact_package_result(const platform::json::value& result);
platform::json::object turn_compact_book_result(const platform::json::value& result);

// The answer of a turn refused because the session is bound to another book root.
platform::json::object turn_root_refusal(const std::string& session_id, const std::string& bound_book_root,
                                         const std::string& requested_book_root);
// The book-root guard at a turn's entry: the root refusal when the requested root is empty or differs from
// the bound one (compared as exact strings); none when the turn may go on, after a binding without a root
// has adopted the requested one (in memory only; the turn rewrites the session snapshot at its end).
std::optional<platform::json::object> turn_guard_book_root(ScrivelSessionBinding& binding,
                                                           const std::string& requested);
// The answer of a turn that found no claimed command after its claim step; `claim_receipts` whole.
platform::json::object turn_idle_answer(const std::string& session_id, const std::string& book_root,
                                        const platform::json::array& claim_receipts,
                                        const platform::json::value& claim_state,
                                        const platform::json::value& previous_claim_state);

// What a turn that ran a claimed command collected, for its answer.
struct RuntimeTurnOutcome {
  std::string session_id;
  std::string book_root;
  std::string command_id;
  platform::json::object capability_resolution;
  platform::json::array claim_receipts;
  // Null when the turn wrote no receipt (it stopped to wait for an operator approval).
  platform::json::value turn_receipt;
  platform::json::value runtime_control_state;
  // The control decision naming the claimed command; null when none does.
  platform::json::value runtime_control_decision;
  platform::json::value execution;
  platform::json::array package_results;
  platform::json::array package_events;
  platform::json::array book_results;
  platform::json::value claim_state;
  platform::json::value previous_claim_state;
};
platform::json::object turn_answer(const RuntimeTurnOutcome& outcome);

}  // namespace scrivel
