#include "internal/conversation/conversation.hpp"

#include "clock/timestamp.hpp"
#include "internal/jsonx/jsonx.hpp"

namespace internal::conversation {

namespace json = platform::json;
using Path = std::vector<json::PathElement>;
using internal::jsonx::with_key;

void Conversation::add_event(event::Event e) {
  updated_at = clock->now();
  event_list.push_back(std::move(e));
}

json::value Conversation::to_json() const {
  json::array events;
  events.reserve(event_list.size());
  for (const auto& e : event_list) events.push_back(e.to_json());
  json::object out;
  out["name"] = name;
  out["id"] = id.to_string();
  out["events"] = std::move(events);
  out["created_at"] = created_at;
  out["updated_at"] = updated_at;
  if (description) out["description"] = *description;
  out["cwd"] = cwd;
  out["web_search"] = web_search;
  return out;
}

namespace {

const json::value& member(const json::object& obj, std::string_view key, const Path& path) {
  const auto* v = obj.if_contains(key);
  if (!v) throw json::DecodeError("Missing field", with_key(path, key));
  return *v;
}

std::string string_member(const json::object& obj, std::string_view key, const Path& path) {
  return internal::jsonx::Decoder<std::string>::decode(member(obj, key, path), with_key(path, key));
}

std::int64_t time_member(const json::object& obj, std::string_view key, const Path& path) {
  return clock_::Timestamp::from_json(member(obj, key, path), with_key(path, key)).value;
}

}  // namespace

Conversation Conversation::from_json(const json::value& v, const Path& path) {
  const auto* obj = v.if_object();
  if (!obj) throw json::DecodeError("Expected object for Conversation", path);
  Conversation c;
  c.name = string_member(*obj, "name", path);
  if (const auto* d = obj->if_contains("description"); d && !d->is_null())
    c.description = internal::jsonx::Decoder<std::string>::decode(*d, with_key(path, "description"));
  c.id = trelmont::uuid::Uuid::from_json(member(*obj, "id", path), with_key(path, "id"));
  const auto& events = member(*obj, "events", path);
  Path events_path = with_key(path, "events");
  if (!events.is_array()) throw json::DecodeError(std::string(json::kExpectedArray), events_path);
  c.event_list.reserve(events.get_array().size());
  for (std::size_t i = 0; i < events.get_array().size(); ++i) {
    Path at = events_path;
    at.emplace_back(i);
    c.event_list.push_back(event::Event::from_json(events.get_array()[i], at));
  }
  c.created_at = time_member(*obj, "created_at", path);
  c.updated_at = time_member(*obj, "updated_at", path);
  c.cwd = string_member(*obj, "cwd", path);
  c.web_search =
      internal::jsonx::Decoder<bool>::decode(member(*obj, "web_search", path), with_key(path, "web_search"));
  c.clock = &clock_::epoch;
  return c;
}

}  // namespace internal::conversation
