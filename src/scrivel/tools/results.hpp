#pragma once
// The records every native coding tool shares: the tool result (built only through the two builders here),
// the output cap every tool passes file or process text through, the readers of a tool call object, the
// `finish` tool, the whole-file diff that write and edit report, and the approval reason of a planned call.
// All of it is pure.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace scrivel {

// {tool, ok: true, is_error: false, message, output, metadata}.
platform::json::object tool_ok_result(std::string_view tool, std::string_view message,
                                      std::string_view output, platform::json::object metadata);
// {tool, ok: false, is_error: true, message, output, metadata}.
platform::json::object tool_error_result(std::string_view tool, std::string_view message,
                                         std::string_view output = {}, platform::json::object metadata = {});

// {output, truncated, max_output_chars, char_count}. The limit is 12,000 for a request of 0 or less, else at
// most 50,000; lengths count UTF-16 code units. A cut that would split a surrogate pair leaves the pair out.
platform::json::object cap_tool_output(std::string_view text, std::int64_t max_output_chars);

// The tool name of a call: `tool`, else `name`, else `tool_call.name`.
std::string scrivel_tool_name(const platform::json::value& call);
// The command id of a call: `command_id`, else `command_packet.command_id`, else `packet.command_id`.
std::string tool_command_id(const platform::json::value& call);
// The call's `arguments` when it is an object, else an empty object.
platform::json::object tool_arguments(const platform::json::value& call);
// True for the ten native tool names (exact comparison).
bool tool_supported(std::string_view tool);

// The `finish` tool: an ok result carrying the `answer` argument.
platform::json::object tool_finish(const platform::json::object& arguments);

// Whole-file unified diff: "--- a/<path>" (or "--- /dev/null" for a new file), "+++ b/<path>", "@@", every
// old line with "-", every new line with "+", each side cut after 80 lines; empty for equal texts.
std::string tool_unified_diff(std::string_view path, std::string_view old_text, std::string_view new_text,
                              bool existed);
std::vector<std::string> tool_diff_side(std::string_view prefix, std::string_view text);

// Why a planned call needs operator approval, or "" when it may run at once: an explicit flag, the
// "operator" approval mode, a risky shell command, a roza command that updates outputs or publishes.
std::string runtime_tool_approval_reason(const platform::json::value& call);

}  // namespace scrivel
