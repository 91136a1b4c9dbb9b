#pragma once
// The frame of the conversation-control events Tarnwick writes for a turn cancellation and a tool approval:
// the members they open with and the members they close with. Between the two each event writes whom it
// concerns.

#include <cstdint>
#include <string_view>

#include "platform/json/value.hpp"

namespace scrivel {

// {id, protocol "scrivel.v1", contract_id "ostrane-conversation-control.v1", control_kind, control_id}.
platform::json::object control_event_head(std::string_view id, std::string_view control_kind,
                                          std::string_view control_id);

struct ControlEventClose {
  std::string_view lane;
  std::string_view kind;
  std::string_view title;
  std::string_view status;
  std::string_view state;
  std::string_view detail;
  std::int64_t created_at = 0;
};
// Appends {lane, kind, event (the kind again), title, status, state, detail, created_at, source
// "tarnwick-native-runtime-control"}.
void put_control_event_close(platform::json::object& out, const ControlEventClose& close);

}  // namespace scrivel
