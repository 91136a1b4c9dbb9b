#pragma once
// The governed capability of a command: a command that names a capability scope is resolved, before its
// turn plans, against the workflow product's activation projection of that scope inside the book, and
// carries the resolution (baseline, challenger or unavailable with a reason) as "active_capability".
// Resolution never fails a turn; the projection is read anew for every turn.

#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

// The command's own string member, else its payload's, else the default.
std::string capability_command_string(const platform::json::value& command, std::string_view key,
                                      std::string_view fallback);
// Not blank, and free of "/", "\" and "..", so the scope names a file of the projection directory.
bool capability_safe_scope(std::string_view scope_id);
platform::json::object capability_unavailable(std::string_view scope_id, std::string_view participant_id,
                                              std::string_view reason);
bool capability_participant_selected(const platform::json::value& projection,
                                     std::string_view participant_id);
// The projection file of a scope, relative to the book root.
std::string capability_projection_path(std::string_view scope_id);
// The resolution of a parsed projection for a scope and participant (unavailable when it fails validation).
platform::json::object capability_resolve(const platform::json::value& projection, std::string_view scope_id,
                                          std::string_view participant_id);

// The command unchanged when it names no scope, else a copy with "active_capability" set. Never raises.
platform::Task<platform::json::object> runtime_turn_attach_active_capability(std::string book_root,
                                                                             std::string session_id,
                                                                             platform::json::object command);

}  // namespace scrivel
