#pragma once
// The quality trial of a run_eval command: the evidence in the command's packet (module inventory, reviewed
// assumptions, native check and test results, positive and negative cases, exit codes, package proof,
// review receipt, claims) is judged against a fixed ladder of rules; the first gap is the diagnosis, which
// decides whether the input is accepted for review, revised and retried, or, on a third attempt or a
// diagnosis seen twice before, opened as an execution gap. Pure.

#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace scrivel {

// The 15-member trial record.
platform::json::object quality_trial(const platform::json::value& command,
                                     const platform::json::value& payload);
// The first failed rule's diagnosis, "qualified" when every rule holds.
std::string quality_diagnosis(const platform::json::value& command, const platform::json::value& payload);
// What the next attempt should change for a diagnosis.
std::string quality_next_input(std::string_view diagnosis);

}  // namespace scrivel
