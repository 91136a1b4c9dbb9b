#pragma once
// Total readers of JSON members and request query parameters for the coding-session code: a missing member,
// one of the wrong kind, a value out of range or a request without the parameter gives the caller's default
// (or an empty object, an empty list, or none). None of them fails. Members read in the lenient forms of the
// declared records (internal/jsonx/lenient.hpp); a stored record with a declared form is read through it
// (scrivel/journal/record_forms.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpx/server.hpp"
#include "platform/json/value.hpp"

namespace scrivel {

bool json_bool(const platform::json::value& value, std::string_view key, bool fallback);
std::string scrivel_json_string(const platform::json::value& value, std::string_view key,
                                std::string_view fallback);
// The string member `key`, else "".
std::string string_of(const platform::json::value& value, std::string_view key);
// A finite number in the signed 32-bit range, truncated toward zero (NaN gives 0); else the default.
std::int32_t json_int(const platform::json::value& value, std::string_view key, std::int32_t fallback);
std::optional<std::int64_t> json_int64_field(const platform::json::value& value, std::string_view key);
// A string by the integer text rule; an integer kept exactly by the parser as itself (none beyond 64 bits
// signed); any other number truncated toward zero and clamped (NaN gives 0); anything else none.
std::optional<std::int64_t> json_int64_value(const platform::json::value& value);
platform::json::object json_object_field_or_empty(const platform::json::value& value, std::string_view key);
platform::json::array json_array_items(const platform::json::value& value, std::string_view key);
std::vector<std::string> json_array_string_items(const platform::json::value& value, std::string_view key);
// A copy of the object with `key` set (in place when present, else last); a non-object gives {key: item}.
platform::json::object json_object_with_field(const platform::json::value& value, std::string_view key,
                                              platform::json::value item);
void push_json_string_field(std::vector<std::string>& out, const platform::json::value& value,
                            std::string_view key);
void push_json_string_array_field(std::vector<std::string>& out, const platform::json::value& value,
                                  std::string_view key);

// The members a daemon record of `kind` begins with: {"kind", "protocol": "scrivel.v1", "owner": "tarnwick"}.
void put_record_head(platform::json::object& out, std::string_view kind);
platform::json::object record_head(std::string_view kind);
// record_head, then "session_id" and "book_root": the head of a record about one session of a book.
platform::json::object session_record_head(std::string_view kind, std::string_view session_id,
                                           std::string_view book_root);
// record_head, then "accepted", "session_id" and "book_root": the head of the answer to a session action.
platform::json::object answer_head(std::string_view kind, bool accepted, std::string_view session_id,
                                   std::string_view book_root);
// {"accepted", "protocol": "scrivel.v1", "session_id", "command_id"}: the head of an answer about a command.
platform::json::object command_answer_head(bool accepted, std::string_view session_id,
                                           std::string_view command_id);

// The items' compact JSON texts joined with ", " (for the names a body check lists: "\"a\", \"b\"").
std::string joined_json_items(const platform::json::array& items);

// The decoded query parameter of a request target: the query is the text between the first and the second
// "?", pairs with exactly one "=", a later pair replacing an earlier one.
std::string target_string(std::string_view target, std::string_view name, std::string_view fallback);
std::string request_string(const internal::httpx::Request& request, std::string_view name,
                           std::string_view fallback);
// The parameter by the integer text rule, when it fits 32 bits; else the default (also for an empty value).
std::int32_t request_int(const internal::httpx::Request& request, std::string_view name,
                         std::int32_t fallback);
std::int32_t target_int(std::string_view target, std::string_view name, std::int32_t fallback);
// The file's modification time in milliseconds; none for "" (no file-system call) or an unreadable status.
std::optional<std::int64_t> file_mtime_ms(const std::string& path);

}  // namespace scrivel
