#pragma once
// How far one coding session has come through the executable-book lifecycle: nine steps, each decided from
// the session record and the payloads of its journal (commands, runtime receipts, events, package results,
// book results) alone. Pure; recomputed every time a session record is built.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace scrivel {

// The journal payloads a report reads, each list in journal order.
struct LifecycleEntries {
  const platform::json::array& commands;
  const platform::json::array& receipts;
  const platform::json::array& events;
  const platform::json::array& packages;
  const platform::json::array& book_results;
};

platform::json::object scrivel_executable_book_lifecycle_contract_json();
std::vector<std::string> scrivel_executable_book_lifecycle_steps();
std::string executable_book_lifecycle_contract_id();

platform::json::object executable_book_lifecycle_report(const platform::json::value& record,
                                                        const LifecycleEntries& entries);
platform::json::object lifecycle_step_report(std::string_view step, const platform::json::value& record,
                                             const LifecycleEntries& entries);
bool lifecycle_step_ok(std::string_view step, const platform::json::value& record,
                       const LifecycleEntries& entries);
std::string lifecycle_step_evidence(std::string_view step, const platform::json::value& record,
                                    const LifecycleEntries& entries);
std::string lifecycle_step_label(std::string_view step);
std::string lifecycle_step_owner(std::string_view step);
std::int64_t lifecycle_completed_count(const platform::json::array& step_reports);
platform::json::object first_blocked_lifecycle_step(const platform::json::array& step_reports);

bool lifecycle_has_command(const platform::json::array& commands, std::string_view action);
// Some event's "kind" contains the text (a substring test).
bool lifecycle_has_event_kind(const platform::json::array& events, std::string_view text);
bool lifecycle_has_event_lane(const platform::json::array& events, std::string_view lane);
// Some event's "event" or "kind" equals the name.
bool lifecycle_has_event_name(const platform::json::array& events, std::string_view name);
// A book result with requires_review false (a JSON false only) or event_type "knowledge_accepted", at its top
// level or in its executable_book_event.
bool lifecycle_has_accepted_book_result(const platform::json::array& book_results);
// Events whose "event" is exactly "package_built" or "package_verified".
std::int64_t lifecycle_count_package_events(const platform::json::array& events);

}  // namespace scrivel
