#pragma once
// The roza_check watcher's last state as a runtime update event: a short plain-text report of the state
// file the roza_check tool writes for the book's suite, wrapped into a journal-shaped event that the
// runtime-events answer shows after the journal's events (it is never journaled).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace scrivel {

// "[roza_check update]", "events=1", id, cwd, command, status and seq lines, the exit line unless the
// watcher runs, truncation and restart lines when they apply, and the output last.
std::string roza_check_update_text(const platform::json::value& state);
// None unless the state's kind is exactly "scrivel-roza-check-watcher".
std::optional<platform::json::object> roza_check_runtime_update_event(std::string_view session_id,
                                                                      std::string_view book_root,
                                                                      const platform::json::value& state,
                                                                      std::int64_t created_at);

}  // namespace scrivel
