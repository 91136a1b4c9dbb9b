#pragma once
// Journal events of coding sessions: the common eleven-member event, and the narrative events of a runtime
// turn (planner reasoning, assistant text, deferred steering) and of a finished native tool call. The
// builders only build objects; they read no clock and write nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace scrivel {

// The members a journal event opens with. Events that belong to a bound book carry book_root after the
// session, and most events repeat their name in `event`; the two are written only when given.
struct EventHead {
  std::string_view id;
  std::string_view protocol = "scrivel.v1";
  std::string_view session_id;
  std::optional<std::string_view> book_root = std::nullopt;
  std::string_view command_id;
  std::string_view lane;
  std::string_view kind;
  std::optional<std::string_view> event = std::nullopt;
  std::string_view title;
  std::string_view status;
  std::string_view detail;
};
// {id, protocol "scrivel.v1", session_id, [book_root], command_id, lane, kind, [event], title, status,
// detail}: the caller adds the event's own members, then created_at and source.
platform::json::object event_head(const EventHead& head);
// Appends what the proof events of a turn (eval report, review receipt, commit) close with: {command (the
// word of what was proven), command_packet (the command's packet), created_at, source
// "tarnwick-native-runtime-turn"}.
void put_turn_proof_close(platform::json::object& event, std::string_view command_word,
                          const platform::json::value& command, std::int64_t created_at);
// Appends what a steering event (deferred, applied, dropped) closes with: {content and steering_text (the
// steering text), settlement, created_at, source "tarnwick-native-runtime-turn"}.
void put_steering_close(platform::json::object& event, std::string_view text, std::string_view settlement,
                        std::int64_t created_at);
// "tarnwick-" safe session id "-" command "-" middle "-" created_at: the id of an event a turn stamps.
std::string turn_event_id(std::string_view session_id, std::string_view command_id, std::string_view middle,
                          std::int64_t created_at);

// {id, protocol, session_id, command_id, lane, kind, title, status, detail, created_at, source}; the id is
// "tarnwick-" session "-" command "-" kind "-" created_at, every part verbatim.
platform::json::object scrivel_event(std::string_view session_id, std::string_view command_id,
                                     std::string_view lane, std::string_view kind, std::string_view title,
                                     std::string_view status, std::string_view detail,
                                     std::int64_t created_at);

// The tool-result event of one finished native tool call (source "tarnwick-native-tool-exec").
platform::json::object tool_result_event(std::string_view session_id, std::string_view book_root,
                                         std::string_view command_id, std::string_view tool,
                                         const platform::json::object& result, std::int64_t created_at);
std::string tool_event_lane(std::string_view tool, std::string_view path, std::string_view diff);
std::string tool_event_kind(std::string_view tool);
std::string tool_event_name(std::string_view tool);

platform::json::object runtime_turn_reasoning_event(std::string_view session_id, std::string_view command_id,
                                                    std::int64_t step, std::string_view planner_mode,
                                                    std::string_view model, std::int64_t tool_call_count,
                                                    std::int64_t created_at);
platform::json::object runtime_turn_assistant_event(std::string_view session_id, std::string_view command_id,
                                                    std::int64_t step, std::string_view text,
                                                    std::int64_t created_at);
// The lane of a planned call's tool_call event.
std::string runtime_turn_tool_call_lane(std::string_view tool, std::string_view path);
platform::json::object runtime_turn_deferred_steer_event(std::string_view session_id,
                                                         std::string_view command_id,
                                                         const platform::json::value& command,
                                                         std::int64_t created_at);
// True when an event of the list has this command id and kind "steer_applied" or "steer_dropped".
bool runtime_turn_deferred_steer_settled(const platform::json::array& events, std::string_view command_id);
bool runtime_turn_requests_tests(std::string_view text);
// The text split at single blanks, each piece trimmed of quotes, punctuation and brackets, holds `word`.
bool runtime_turn_request_has_word(std::string_view text, std::string_view word);

}  // namespace scrivel
