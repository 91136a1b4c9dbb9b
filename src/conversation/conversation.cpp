/*
 * Turns a conversation into its JSON object and back. Writing has two routes that must agree:
 * `to_json` builds a value from the field table, while `write_json` streams the members by hand
 * and leaves the events to a callback. Reading goes through `from_json` to `read_conversation`,
 * whose helpers throw decode errors that gain their path on the way out. `add_event` and
 * `restates` serve the live object, the latter by looking up the index that `indexed` brings up to
 * date.
 */
#include "conversation/conversation.hpp"

#include <string_view>
#include <tuple>

#include "clock/timestamp.hpp"
#include "internal/jsonx/jsonx.hpp"
#include "internal/jsonx/record.hpp"
#include "platform/json/stream.hpp"

// The stored conversation's written form: members in write order, an absent description left out. The
// reader below stays hand-written: it reports a missing member at the member's own place as soon as its turn
// comes, and reads a null description as none. `write_json` streams the same form.
namespace internal::jsonx {

template <>
struct RecordForm<conversation::Conversation> {
  using R = conversation::Conversation;
  static constexpr std::string_view name = "Conversation";
  struct IdText {
    static boost::json::value encode(const trelmont::uuid::Uuid& id) {
      return boost::json::value(id.to_string());
    }
  };
  struct EventsJson {
    static boost::json::value encode(const event::EventList& events) {
      boost::json::array out;
      out.reserve(events.size());
      // The reserve above is an upper bound, since events that `kept` refuses take no slot.
      for (const auto& e : events)
        if (R::kept(e)) out.push_back(e.to_json());
      return out;
    }
  };
  // Nothing ties this table to the hand-written code: a new member also goes into `write_json` at
  // the same place, and into `read_conversation`.
  static constexpr auto fields = std::tuple{field("name", &R::name),
                                            field<IdText>("id", &R::id),
                                            field<EventsJson>("events", &R::event_list),
                                            field("created_at", &R::created_at),
                                            field("updated_at", &R::updated_at),
                                            field("description", &R::description),
                                            field("cwd", &R::cwd),
                                            field("web_search", &R::web_search)};
};

}  // namespace internal::jsonx

namespace conversation {

namespace json = platform::json;
using Path = std::vector<json::PathElement>;

// The index is not touched here; `indexed` learns the appended event at the next lookup.
void Conversation::add_event(event::Event e) {
  updated_at = clock->now();
  event_list.push_back(std::move(e));
}

bool Conversation::restates(const event::EventDesc& desc) const {
  // Every event the agent stores is asked about: only these two kinds look at the index.
  if (const auto* prompt = desc.get_if<event::SystemPromptSet>()) {
    const std::shared_ptr<const Index> ix = indexed();
    // Two steps lead to the event: `prompts` holds positions in `entries`, and an entry's `at` is
    // the place in `event_list`. With prompts.back() = 4 and entries[4].at = 9, event 9 is
    // compared. Only the newest prompt counts, so after "a" then "b", setting "a" again is no
    // restatement.
    return !ix->prompts.empty() &&
           event_list[ix->entries[ix->prompts.back()].at].desc().get<event::SystemPromptSet>().prompt ==
               prompt->prompt;
  }
  if (const auto* tool = desc.get_if<event::ToolAdded>()) {
    const std::shared_ptr<const Index> ix = indexed();
    // Unlike `prompts`, this map gives the place in `event_list` directly.
    const auto last = ix->tools.find(tool->tool.name);
    return last != ix->tools.end() &&
           event_list[last->second].desc().get<event::ToolAdded>().tool == tool->tool;
  }
  return false;
}

json::value Conversation::to_json() const { return internal::jsonx::write_record(*this); }

void Conversation::write_json(json::TextStream& w) const {
  // A left-out event writes nothing but still advances the index, or the loop that calls this
  // would never end.
  write_json(w, [this](std::size_t index, json::TextStream& out) {
    if (kept(event_list[index])) event_list[index].write_json(out);
    return index + 1;
  });
}

void Conversation::write_json(json::TextStream& w, const EventsWriter& write_events) const {
  w.begin_object();
  w.key("name");
  w.string(name);
  w.key("id");
  w.string(id.to_string());
  w.key("events");
  // The save in manager.cpp serialises events apart for this depth, an array directly inside the
  // top object, and joins them with a matching separator; nesting the array differently means
  // changing its constants too.
  w.begin_array();
  // The callback must return more than it was given. Returning 5 for 2 means that events 2 to 4
  // are dealt with.
  for (std::size_t i = 0; i < event_list.size();) i = write_events(i, w);
  w.end_array();
  w.key("created_at");
  w.value(json::value(created_at));
  w.key("updated_at");
  w.value(json::value(updated_at));
  if (description) {
    w.key("description");
    w.string(*description);
  }
  w.key("cwd");
  w.string(cwd);
  w.key("web_search");
  w.value(json::value(web_search));
  w.end_object();
}

namespace {

// Values are decoded at an empty path; an error below a member gets the member's step in front of its path
// while it unwinds, so the common case builds no paths.
const Path kRoot;

// The return type follows `decode`, void included, which the "events" call below relies on. Nested
// calls add steps from the inside out: an error at {"x"} in event 3 becomes {3, "x"}, then
// {"events", 3, "x"}.
template <class F>
auto field(json::PathElement step, F&& decode) -> decltype(decode()) {
  try {
    return decode();
  } catch (const json::DecodeError& e) {
    throw e.prefixed(std::move(step));
  }
}

// The result refers into `obj`, which must outlive it.
const json::value& member(const json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  if (!v) throw json::DecodeError("Missing field", {std::string(key)});
  return *v;
}

std::string string_member(const json::object& obj, std::string_view key) {
  // Looked up outside `field`, because a missing member's error already carries the key and would
  // otherwise name it twice.
  const auto& v = member(obj, key);
  return field(std::string(key), [&] { return internal::jsonx::Decoder<std::string>::decode(v, kRoot); });
}

std::int64_t time_member(const json::object& obj, std::string_view key) {
  const auto& v = member(obj, key);
  return field(std::string(key), [&] { return clock_::Timestamp::from_json(v, kRoot).value; });
}

// The order of the reads decides which error is reported: an object lacking both "id" and "cwd"
// fails on "id".
Conversation read_conversation(const json::value& v) {
  const auto* obj = v.if_object();
  if (!obj) throw json::DecodeError("Expected object for Conversation", kRoot);
  Conversation c;
  c.name = string_member(*obj, "name");
  if (const auto* d = obj->if_contains("description"); d && !d->is_null())
    c.description =
        field("description", [&] { return internal::jsonx::Decoder<std::string>::decode(*d, kRoot); });
  const auto& id = member(*obj, "id");
  c.id = field("id", [&] { return trelmont::uuid::Uuid::from_json(id, kRoot); });
  const auto& events = member(*obj, "events");
  field("events", [&] {
    if (!events.is_array()) throw json::DecodeError(std::string(json::kExpectedArray), kRoot);
    const auto& arr = events.get_array();
    c.event_list.reserve(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i)
      c.event_list.push_back(field(i, [&] { return event::Event::from_json(arr[i], kRoot); }));
  });
  c.created_at = time_member(*obj, "created_at");
  c.updated_at = time_member(*obj, "updated_at");
  c.cwd = string_member(*obj, "cwd");
  const auto& web_search = member(*obj, "web_search");
  c.web_search =
      field("web_search", [&] { return internal::jsonx::Decoder<bool>::decode(web_search, kRoot); });
  c.clock = &trelmont::clock::epoch;
  return c;
}

}  // namespace

Conversation Conversation::from_json(const json::value& v, const Path& path) {
  try {
    return read_conversation(v);
  } catch (const json::DecodeError& e) {
    // At the root the error's path is already complete, so the same exception goes on. Otherwise
    // the caller's path goes in front: {"items", 2} and {"name"} give {"items", 2, "name"}.
    if (path.empty()) throw;
    Path full = path;
    full.insert(full.end(), e.path().begin(), e.path().end());
    throw json::DecodeError(e.message(), std::move(full));
  }
}

}  // namespace conversation
