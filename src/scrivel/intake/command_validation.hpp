#pragma once
// The check of a native command body against the session id of its request path. It never fails: it
// returns the validation object {ok, protocol, session_id, command_id, missing, unsupported, message}, and
// the caller answers ok false with 400.

#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace scrivel {

// "scrivel.v1", carried by every coding-session record, command body, event and receipt.
std::string protocol_version();
bool command_field_is_supported(std::string_view name);
bool scrivel_native_command_body_field_is_supported(std::string_view name);
// The body's top-level keys that are not supported fields, in body order; empty for a non-object.
platform::json::array unsupported_command_fields(const platform::json::value& body);
// The message of a body check of `subject`: "<subject> is valid", else "<subject> is missing required fields:
// " and the missing names as JSON strings joined with ", ".
std::string missing_fields_message(std::string_view subject, const platform::json::array& missing);
// What every body check starts with: "protocol" unless the body's is "scrivel.v1", then "session_id" unless
// the body's is the request path's.
platform::json::array missing_envelope_fields(const platform::json::value& body, std::string_view session_id);
// The first members of every body check's answer: {"ok", "protocol": "scrivel.v1", "session_id"}.
platform::json::object body_check_head(bool ok, std::string_view session_id);
// A whole body check's answer: body_check_head (ok when nothing is missing), `fields` in their order, then
// "missing" and the missing_fields_message of `subject`.
platform::json::object body_check(std::string_view subject, std::string_view session_id,
                                  platform::json::array missing, const platform::json::object& fields);
platform::json::object validate_command_body(std::string_view session_id, const platform::json::value& body);

}  // namespace scrivel
