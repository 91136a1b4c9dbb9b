/*
 * Writes the opening and closing members of a conversation-control event. The caller adds its own
 * members to the object from control_event_head before put_control_event_close, because members
 * stand in the order in which they are first assigned.
 */
#include "scrivel/intake/control_event.hpp"

namespace json = platform::json;

namespace scrivel {

json::object control_event_head(std::string_view id, std::string_view control_kind,
                                std::string_view control_id) {
  json::object out;
  out["id"] = id;
  out["protocol"] = "scrivel.v1";
  out["contract_id"] = "ostrane-conversation-control.v1";
  out["control_kind"] = control_kind;
  out["control_id"] = control_id;
  return out;
}

void put_control_event_close(json::object& out, const ControlEventClose& close) {
  out["lane"] = close.lane;
  out["kind"] = close.kind;
  // Both names take the same value, so they cannot differ.
  out["event"] = close.kind;
  out["title"] = close.title;
  out["status"] = close.status;
  out["state"] = close.state;
  out["detail"] = close.detail;
  out["created_at"] = close.created_at;
  out["source"] = "tarnwick-native-runtime-control";
}

}  // namespace scrivel
