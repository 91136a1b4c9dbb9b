/*
 * Turns events into JSON and back. Writing goes from the event to its description, where a visitor
 * adds the members of the case held; the stream versions write the same members without first
 * copying large texts. Reading looks up the "msg" name, takes its position as the tag and picks
 * out the members of that case. Decoders work at an empty path, and a failure collects its path on
 * the way up. The table of names ties both directions together and must keep the order of the
 * tags.
 */
#include "event/event.hpp"

#include <array>

#include "clock/timestamp.hpp"
#include "internal/jsonx/jsonx.hpp"
#include "platform/json/stream.hpp"
#include "transport/completion.hpp"
#include "transport/message.hpp"
#include "trelmont/clock/clock.hpp"

namespace event {

namespace json = platform::json;
using json::DecodeError;

namespace {

// Position is meaning here: kind_name indexes with the tag and read_desc casts the found position
// back to one, so UserMessage must be at 13 in this table, in Kind and in both variants. The
// length is fixed, so a name too few still compiles and leaves an empty name at the end. Stored
// files contain these names; once one is renamed, files with the old name no longer read back.
constexpr std::array<std::string_view, 17> kNames = {
    "ModelLoaded",      "PreConversation", "PostConversation", "SystemPromptSet",
    "MessageUnqueued",  "MessageQueued",   "ToolAdded",        "PreToolCall",
    "PostToolCall",     "TokenCounted",    "ContextPruned",    "AssistantMessageDelta",
    "AssistantMessage", "UserMessage",     "Cancelled",        "Failed",
    "Pruned",
};

// Decoding builds no paths on its way: values are decoded at an empty path, and an error raised below a key
// or index gets that step put in front of its path while it unwinds.
const Path kRoot;

// The innermost call catches first, so steps are added from the inside out: a bad third tool call
// gets [2], then ["tool_calls", 2]. Exceptions other than DecodeError pass through unchanged. The
// step is moved only on failure.
template <class F>
auto field(json::PathElement step, F&& decode) -> decltype(decode()) {
  try {
    return decode();
  } catch (const DecodeError& e) {
    throw e.prefixed(std::move(step));
  }
}

// Re-raises `e` below `prefix`.
[[noreturn]] void rethrow_under(const Path& prefix, const DecodeError& e) {
  // The caller's steps go first: ["events", 3] and an error at ["desc", "content"] give the four
  // steps in that order.
  Path full = prefix;
  full.insert(full.end(), e.path().begin(), e.path().end());
  throw DecodeError(e.message(), std::move(full));
}

json::value tool_call_json(const ai::ToolCall& call) { return call.to_openai().to_json(); }

ai::ToolCall tool_call_from(const json::value& v) {
  return ai::ToolCall::from_openai_tool_call(
      transport::ChatCompletionMessageToolCall::from_json(v, transport::JsonPath()));
}

// "tool_call" and "name" of both tool-call cases.
void write_call(json::object& out, const ai::ToolCall& call) {
  out["tool_call"] = tool_call_json(call);
  // Repeats what tool_call already holds; reading takes the name from there and ignores this
  // member.
  out["name"] = call.name;
}

// "args" (and "error" when the argument text is not JSON) for readers of the stream.
void write_args(json::object& out, const ai::ToolCall& call) {
  // A call without arguments gets neither member. Otherwise {"a":1} is written as an object, while
  // text that does not parse is written as a plain string with the parse error beside it. Reading
  // ignores both members and takes the arguments from tool_call.
  if (!call.arguments) return;
  try {
    out["args"] = json::parse(*call.arguments, json::kMaxDepth);
  } catch (const json::ParseError& e) {
    out["args"] = *call.arguments;
    out["error"] = e.to_json();
  }
}

// Visits the variant as stored: the Box overload unwraps a boxed case and calls the overload for
// the plain one. There is no catch-all, so a new case without an overload fails to compile.
struct Writer {
  json::object& out;
  template <class Case>
  void operator()(const EventDesc::Box<Case>& box) {
    (*this)(*box.value);
  }
  void operator()(const ModelLoaded& c) { out["name"] = c.name; }
  void operator()(const PreConversation&) {}
  void operator()(const PostConversation&) {}
  void operator()(const SystemPromptSet& c) {
    // A cleared prompt is left out, which read_case turns back into no prompt; an empty string is
    // written and stays a prompt.
    if (c.prompt) out["prompt"] = *c.prompt;
  }
  void operator()(const MessageUnqueued& c) { out["message"] = json::object{{"id", c.id.to_string()}}; }
  void operator()(const MessageQueued& c) { out["message"] = json::object{{"id", c.id.to_string()}}; }
  void operator()(const ToolAdded& c) {
    out["tool"] = json::object{
        {"name", c.tool.name}, {"description", c.tool.description}, {"schema", c.tool.parameters}};
  }
  void operator()(const PreToolCall& c) {
    write_call(out, c.tool_call);
    write_args(out, c.tool_call);
  }
  void operator()(const PostToolCall& c) {
    write_call(out, c.tool_call);
    // The member's name is the only record of success, so it is written even when the value is
    // null.
    out[c.result.success ? "result" : "error"] = c.result.value;
    out["text"] = c.text.str();
  }
  void operator()(const TokenCounted& c) { out["token_count"] = c.token_count; }
  void operator()(const ContextPruned& c) {
    out["origin_token_count"] = c.origin_token_count;
    out["pruned_token_count"] = c.pruned_token_count;
  }
  void operator()(const AssistantMessageDelta& c) { out["content"] = c.content; }
  void operator()(const AssistantMessage& c) {
    json::array calls;
    calls.reserve(c.tool_calls.size());
    for (const auto& call : c.tool_calls) calls.push_back(tool_call_json(call));
    out["tool_calls"] = std::move(calls);
    out["content"] = c.content;
    if (c.usage) out["usage"] = c.usage->to_openai().to_json();
  }
  void operator()(const UserMessage& c) { out["content"] = c.content.str(); }
  void operator()(const Cancelled&) {}
  void operator()(const Failed& c) { out["error"] = c.error; }
  void operator()(const Pruned& c) { out["id"] = c.id.to_string(); }
};

// Reads the members of one case from the kind object `obj`; errors are relative to the kind object.
class Reader {
 public:
  // Keeps a reference, so the object must outlive the reader; read_desc makes a reader for the
  // length of one call.
  explicit Reader(const json::object& obj) : obj_(obj) {}

  // The member, or a failure with `missing` at the kind's path.
  const json::value& need(std::string_view key, const std::string& missing) const {
    const auto* v = obj_.if_contains(key);
    if (!v) throw DecodeError(missing, kRoot);
    return *v;
  }
  std::string string(std::string_view key, const std::string& missing) const {
    // The lookup stands outside field, so an absent member is reported at the kind object and a
    // wrong type at the member itself: within an event, ["desc"] against ["desc", "content"].
    const auto& v = need(key, missing);
    return field(std::string(key), [&] { return internal::jsonx::Decoder<std::string>::decode(v, kRoot); });
  }
  std::int32_t integer(std::string_view key, const std::string& missing) const {
    const auto& v = need(key, missing);
    return field(std::string(key), [&] { return internal::jsonx::Decoder<std::int32_t>::decode(v, kRoot); });
  }
  Uuid uuid(std::string_view key, const std::string& missing) const {
    const auto& v = need(key, missing);
    return field(std::string(key), [&] { return Uuid::from_json(v, kRoot); });
  }
  // {"message": {"id": <uuid>}} of the two queue cases.
  Uuid message_id(std::string_view kase) const {
    const auto& message = need("message", std::string(kase) + " event missing 'message' field");
    // A message that is no object and one without an id get the same error at the kind's path;
    // only an id that fails to decode is reported below "message" and "id".
    const auto* inner = message.if_object();
    const auto* id = inner ? inner->if_contains("id") : nullptr;
    if (!id) throw DecodeError("Invalid 'message' field in " + std::string(kase) + " event", kRoot);
    return field("message", [&] { return field("id", [&] { return Uuid::from_json(*id, kRoot); }); });
  }
  const json::value* get(std::string_view key) const { return obj_.if_contains(key); }

 private:
  const json::object& obj_;
};

ToolAdded read_tool_added(const Reader& r) {
  const auto& tool = r.need("tool", "ToolAdded event missing 'tool' field");
  const auto* obj = tool.if_object();
  if (!obj || !obj->contains("name") || !obj->contains("description") || !obj->contains("schema"))
    throw DecodeError("Invalid 'tool' field in ToolAdded event", kRoot);
  return field("tool", [&] {
    // Decoding into locals fixes the order. As arguments of one call, name and description could
    // be evaluated either way round, and with both bad the error raised could vary.
    auto name =
        field("name", [&] { return internal::jsonx::Decoder<std::string>::decode(obj->at("name"), kRoot); });
    auto description = field("description", [&] {
      return internal::jsonx::Decoder<std::string>::decode(obj->at("description"), kRoot);
    });
    return ToolAdded{tool::tool_desc(std::move(description), std::move(name), obj->at("schema"))};
  });
}

PostToolCall read_post_tool_call(const Reader& r) {
  const auto& call = r.need("tool_call", "PostToolCall event missing 'tool_call' field");
  PostToolCall out{field("tool_call", [&] { return tool_call_from(call); }), {}, {}};
  // "result" is looked up first: if both members are present, the outcome is a success and "error"
  // is ignored. A null result counts as present.
  if (const auto* result = r.get("result")) {
    out.result = ToolOutcome::result(*result);
  } else if (const auto* error = r.get("error")) {
    out.result = ToolOutcome::error(*error);
  } else {
    throw DecodeError("PostToolCall event missing both 'result' and 'error' fields", kRoot);
  }
  out.text = r.string("text", "PostToolCall event missing 'text' field");
  return out;
}

AssistantMessage read_assistant_message(const Reader& r) {
  AssistantMessage out;
  if (const auto* usage = r.get("usage"); usage && !usage->is_null()) {
    out.usage = field("usage", [&] {
      return ai::Usage::from_openai(transport::CompletionUsage::from_json(*usage, transport::JsonPath()));
    });
  }
  // Absent means no calls, but null is an error here, unlike for usage above.
  if (const auto* calls = r.get("tool_calls")) {
    field("tool_calls", [&] {
      if (!calls->is_array()) throw DecodeError(std::string(json::kExpectedArray), kRoot);
      const auto& arr = calls->get_array();
      out.tool_calls.reserve(arr.size());
      for (std::size_t i = 0; i < arr.size(); ++i)
        out.tool_calls.push_back(field(i, [&] { return tool_call_from(arr[i]); }));
    });
  }
  // Required even when there are tool calls; an empty string will do.
  out.content = r.string("content", "AssistantMessage event missing 'content' field");
  return out;
}

EventDesc read_case(EventDesc::Kind kind, const Reader& r) {
  using K = EventDesc::Kind;
  // There is no default, so a compiler that checks enum switches can point out a kind without a
  // case. The throw at the end is reached only by a value that is not an enumerator.
  switch (kind) {
    case K::ModelLoaded:
      return ModelLoaded{r.string("name", "ModelLoaded event missing 'name' field")};
    case K::PreConversation:
      return PreConversation{};
    case K::PostConversation:
      return PostConversation{};
    case K::SystemPromptSet: {
      const auto* prompt = r.get("prompt");
      if (!prompt || prompt->is_null()) return SystemPromptSet{};
      return SystemPromptSet{
          field("prompt", [&] { return internal::jsonx::Decoder<std::string>::decode(*prompt, kRoot); })};
    }
    case K::MessageUnqueued:
      return MessageUnqueued{r.message_id("MessageUnqueued")};
    case K::MessageQueued:
      return MessageQueued{r.message_id("MessageQueued")};
    case K::ToolAdded:
      return read_tool_added(r);
    case K::PreToolCall: {
      const auto& call = r.need("tool_call", "PreToolCall event missing 'tool_call' field");
      return PreToolCall{field("tool_call", [&] { return tool_call_from(call); })};
    }
    case K::PostToolCall:
      return read_post_tool_call(r);
    case K::TokenCounted:
      return TokenCounted{r.integer("token_count", "TokenCounted event missing 'token_count' field")};
    case K::ContextPruned: {
      auto origin = r.integer("origin_token_count", "ContextPruned event missing 'origin_token_count' field");
      auto pruned = r.integer("pruned_token_count", "ContextPruned event missing 'pruned_token_count' field");
      return ContextPruned{origin, pruned};
    }
    case K::AssistantMessageDelta:
      return AssistantMessageDelta{
          r.string("content", "AssistantMessageDelta event missing 'content' field")};
    case K::AssistantMessage:
      return read_assistant_message(r);
    case K::UserMessage:
      return UserMessage{r.string("content", "Missing 'content' field in UserMessage event")};
    case K::Cancelled:
      return Cancelled{};
    case K::Failed:
      return Failed{r.need("error", "Missing 'error' field in Failed event")};
    case K::Pruned:
      return Pruned{r.uuid("id", "Pruned event missing 'id' field")};
  }
  throw DecodeError("Unknown 'msg' value in EventDesc", kRoot);
}

}  // namespace

std::string_view kind_name(EventDesc::Kind kind) { return kNames[static_cast<std::size_t>(kind)]; }

std::string_view EventDesc::name() const { return kind_name(kind()); }

json::value EventDesc::to_json() const {
  json::object out;
  out["msg"] = name();
  std::visit(Writer{out}, v_);
  return out;
}

void EventDesc::write_json(json::TextStream& w) const {
  // A user message can be large too: its text is written from where it is.
  if (const auto* user = get_if<UserMessage>()) {
    // This branch and the PostToolCall one repeat by hand the members and the order that Writer
    // gives. A member added there for either case has to be added here too, or the streamed text
    // and to_json differ.
    w.begin_object();
    w.key("msg");
    w.string(name());
    w.key("content");
    w.string(user->content);
    w.end_object();
    return;
  }
  const auto* post = get_if<PostToolCall>();
  if (!post) {
    w.value(to_json());
    return;
  }
  // A tool's result and text can be large: they are written from where they are, not copied into a value.
  w.begin_object();
  w.key("msg");
  w.string(name());
  w.key("tool_call");
  w.value(tool_call_json(post->tool_call));
  w.key("name");
  w.string(post->tool_call.name);
  w.key(post->result.success ? "result" : "error");
  w.value(post->result.value);
  w.key("text");
  w.string(post->text);
  w.end_object();
}

namespace {

EventDesc read_desc(const json::value& v) {
  const auto* obj = v.if_object();
  const auto* msg = obj ? obj->if_contains("msg") : nullptr;
  // A value that is no object, a missing "msg" and a "msg" that is not a string all end in this
  // error.
  if (!msg || !msg->is_string()) throw DecodeError("Missing 'msg' field in OutgoingEvent", kRoot);
  std::string_view name(msg->get_string().data(), msg->get_string().size());
  for (std::size_t k = 0; k < kNames.size(); ++k) {
    if (kNames[k] == name) return read_case(static_cast<EventDesc::Kind>(k), Reader(*obj));
  }
  throw DecodeError("Unknown 'msg' value in EventDesc: " + std::string(name), kRoot);
}

Event read_event(const json::value& v) {
  auto obj = internal::jsonx::as_object(v, kRoot);
  const auto* id_value = obj.get("id");
  // Here the path names the missing member itself, while a missing member of a kind is reported at
  // the kind object.
  if (!id_value) throw DecodeError("field 'id' is required", {std::string("id")});
  Uuid id = field("id", [&] { return Uuid::from_json(*id_value, kRoot); });
  // An absent or null time reads as 0, not as the current time; only Event::make asks the clock.
  std::int64_t created = 0;
  if (const auto* c = obj.get("created"); c && !c->is_null())
    created = field("created", [&] { return clock_::Timestamp::from_json(*c, kRoot).value; });
  const auto* desc = obj.get("desc");
  if (!desc) throw DecodeError("field 'desc' is required", {std::string("desc")});
  return Event(id, created, field("desc", [&] { return read_desc(*desc); }));
}

}  // namespace

EventDesc EventDesc::from_json(const json::value& v, const Path& path) {
  try {
    return read_desc(v);
  } catch (const DecodeError& e) {
    // With no path to add, the original exception goes on untouched; otherwise a new one carries
    // the caller's path in front.
    if (path.empty()) throw;
    rethrow_under(path, e);
  }
}

Event Event::make(Uuid id, std::optional<std::int64_t> created, EventDesc desc) {
  return Event(id, created ? *created : trelmont::clock::epoch.now(), std::move(desc));
}

bool Event::is_starting() const { return kind() == EventDesc::Kind::PreConversation; }
bool Event::is_stopping() const {
  return kind() == EventDesc::Kind::PostConversation || kind() == EventDesc::Kind::Failed;
}
bool Event::is_cancellation() const { return kind() == EventDesc::Kind::Cancelled; }
bool Event::is_incoming() const {
  return kind() == EventDesc::Kind::UserMessage || kind() == EventDesc::Kind::Cancelled;
}

json::value Event::to_json() const {
  json::object out;
  out["id"] = id_.to_string();
  out["created"] = created_;
  out["desc"] = desc_->desc.to_json();
  return out;
}

void Event::write_json(json::TextStream& w) const {
  w.begin_object();
  w.key("id");
  w.string(id_.to_string());
  w.key("created");
  w.value(json::value(created_));
  w.key("desc");
  desc_->desc.write_json(w);
  w.end_object();
}

std::string Event::json_text() const {
  // Measured first, so a large message's text is held in a string of its size, not of a doubled capacity.
  std::size_t size = 0;
  {
    // This pass only adds up the length in size. The flush comes before size is used, so that
    // pieces the stream still holds are counted.
    json::TextStream measure(size, false);
    write_json(measure);
    measure.flush();
  }
  std::string text;
  text.reserve(size);
  // The second pass appends the same text to the reserved string. A wrong size would cost another
  // allocation or some spare room, but no text.
  json::TextStream w([&text](std::string_view piece) { text += piece; }, false);
  write_json(w);
  w.flush();
  return text;
}

Event Event::from_json(const json::value& v, const Path& path) {
  try {
    return read_event(v);
  } catch (const DecodeError& e) {
    if (path.empty()) throw;
    rethrow_under(path, e);
  }
}

}  // namespace event
