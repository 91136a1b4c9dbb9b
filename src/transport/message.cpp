#include "transport/message.hpp"

#include <array>
#include <utility>

#include "internal/jsonx/record.hpp"
#include "platform/json/stream.hpp"
#include "transport/words.hpp"

namespace transport {

namespace json = platform::json;

namespace {

constexpr std::string_view kGeneralMessageError =
    "Expected an object with a 'role' field which is one of 'user', 'assistant', 'system', or 'tool' and a "
    "'content' field";

MessageContent read_content(const json::value& v, const JsonPath& path) {
  if (v.is_string()) return {text_content_part(string_of(v))};
  if (v.is_array()) {
    return read_array<ChatCompletionContentPartParam>(
        v, extend(path, "content"), [](const json::value& e, const JsonPath& p) {
          return ChatCompletionContentPartParam::from_json(e, p);
        });
  }
  fail("Expected 'content' to be a string or array", path);
}

std::optional<std::string> read_name(const json::object& obj, const JsonPath& path) {
  const auto* v = member_not_null(obj, "name");
  if (!v) return std::nullopt;
  if (!v->is_string()) fail("Expected 'name' to be a string", path);
  return string_of(*v);
}

}  // namespace

// ---- cache mark and content parts ----

json::value CacheControl::to_json() const { return json::object{{"type", "ephemeral"}}; }

CacheControl CacheControl::from_json(const json::value& v, const JsonPath& path) {
  if (!v.is_object()) fail("Expected an object", path);
  const auto* type = v.get_object().if_contains("type");
  if (!type || !type->is_string()) fail("Missing 'type' field", path);
  if (type->get_string() != "ephemeral") fail("Unknown cache control type: " + string_of(*type), path);
  return CacheControl{};
}

json::value ChatCompletionContentPartParam::to_json() const {
  json::object obj;
  obj["type"] = "text";
  obj["text"] = text;
  if (cache_control) obj["cache_control"] = cache_control->to_json();
  return obj;
}

ChatCompletionContentPartParam ChatCompletionContentPartParam::from_json(const json::value& v,
                                                                         const JsonPath& path) {
  if (!v.is_object()) fail("Expected an object", path);
  const auto& obj = v.get_object();
  const auto* type = obj.if_contains("type");
  if (!type || !type->is_string()) fail("Missing 'type' field", path);
  if (type->get_string() != "text") fail("Unknown content part type: " + string_of(*type), path);
  const auto* text = obj.if_contains("text");
  if (!text || !text->is_string()) fail("Missing 'text' field", path);
  ChatCompletionContentPartParam part{string_of(*text), std::nullopt};
  if (const auto* cc = member_not_null(obj, "cache_control"))
    part.cache_control = CacheControl::from_json(*cc, extend(path, "cache_control"));
  return part;
}

// ---- tool calls ----

json::value ChatCompletionMessageToolCallFunction::to_json() const {
  json::object obj;
  obj["name"] = name;
  obj["arguments"] = arguments ? *arguments : std::string();
  return obj;
}

ChatCompletionMessageToolCallFunction ChatCompletionMessageToolCallFunction::from_json(const json::value& v,
                                                                                       const JsonPath& path) {
  const auto* obj = v.if_object();
  const json::value* name = obj ? obj->if_contains("name") : nullptr;
  if (!name || !name->is_string()) fail("Expected an object with 'name' field", path);
  ChatCompletionMessageToolCallFunction fn{std::nullopt, string_of(*name)};
  if (const auto* args = member_not_null(*obj, "arguments")) {
    if (!args->is_string()) fail("Expected 'arguments' to be a string", path);
    fn.arguments = string_of(*args);
  }
  return fn;
}

json::value ChatCompletionMessageToolCall::to_json() const {
  json::object obj;
  obj["id"] = id;
  obj["function"] = function.to_json();
  obj["type"] = "function";
  return obj;
}

ChatCompletionMessageToolCall ChatCompletionMessageToolCall::from_json(const json::value& v,
                                                                       const JsonPath& path) {
  const auto* obj = v.if_object();
  const json::value* id = obj ? obj->if_contains("id") : nullptr;
  const json::value* fn = obj ? obj->if_contains("function") : nullptr;
  if (!id || !id->is_string() || !fn)
    fail("Expected an object with 'id' and 'function' fields, the `id` must be a string", path);
  return {string_of(*id), ChatCompletionMessageToolCallFunction::from_json(*fn, extend(path, "function"))};
}

// ---- messages ----

json::value content_parts_array(const MessageContent& content) {
  json::array arr;
  arr.reserve(content.size());
  for (const auto& p : content) arr.push_back(p.to_json());
  return arr;
}

void content_parts_to_json(const MessageContent& content, json::object& obj) {
  if (content.empty()) return;
  if (content.size() == 1 && !content[0].cache_control) {
    obj["content"] = content[0].text;
    return;
  }
  obj["content"] = content_parts_array(content);
}

json::value ChatCompletionMessageParam::to_json() const {
  json::object obj;
  switch (role) {
    case Role::Tool:
      obj["role"] = "tool";
      obj["content"] = content_parts_array(content);
      obj["tool_call_id"] = tool_call_id;
      return obj;
    case Role::System:
      obj["role"] = "system";
      break;
    case Role::User:
      obj["role"] = "user";
      break;
    case Role::Assistant:
      obj["role"] = "assistant";
      break;
  }
  content_parts_to_json(content, obj);
  if (name) obj["name"] = *name;
  if (role == Role::Assistant && !tool_calls.empty()) {
    json::array arr;
    for (const auto& tc : tool_calls) arr.push_back(tc.to_json());
    obj["tool_calls"] = std::move(arr);
  }
  return obj;
}

namespace {

// The roles' words, the word written for a value outside the enumeration first.
constexpr std::array<std::pair<std::string_view, ChatCompletionMessageParam::Role>, 4> kParamRoles{{
    {"user", ChatCompletionMessageParam::Role::User},
    {"system", ChatCompletionMessageParam::Role::System},
    {"assistant", ChatCompletionMessageParam::Role::Assistant},
    {"tool", ChatCompletionMessageParam::Role::Tool},
}};
constexpr std::array<std::pair<std::string_view, ChatCompletionRole>, 5> kRoles{{
    {"user", ChatCompletionRole::User},
    {"developer", ChatCompletionRole::Developer},
    {"system", ChatCompletionRole::System},
    {"assistant", ChatCompletionRole::Assistant},
    {"tool", ChatCompletionRole::Tool},
}};

std::string_view role_text(ChatCompletionMessageParam::Role role) {
  return internal::jsonx::enum_word(role, kParamRoles);
}

void write_text_part(std::string_view text, bool cache_mark, json::TextStream& w) {
  w.begin_object();
  w.key("type");
  w.string("text");
  w.key("text");
  w.string(text);
  if (cache_mark) {
    w.key("cache_control");
    w.begin_object();
    w.key("type");
    w.string("ephemeral");
    w.end_object();
  }
  w.end_object();
}

void write_parts_array(const MessageContent& content, json::TextStream& w) {
  w.begin_array();
  for (const auto& p : content) write_text_part(p.text, p.cache_control.has_value(), w);
  w.end_array();
}

void write_tool_call(std::string_view id, std::string_view name, std::string_view arguments,
                     json::TextStream& w) {
  w.begin_object();
  w.key("id");
  w.string(id);
  w.key("function");
  w.begin_object();
  w.key("name");
  w.string(name);
  w.key("arguments");
  w.string(arguments);
  w.end_object();
  w.key("type");
  w.string("function");
  w.end_object();
}

void write_tool_call(const ChatCompletionMessageToolCall& tc, json::TextStream& w) {
  write_tool_call(tc.id, tc.function.name,
                  tc.function.arguments ? std::string_view(*tc.function.arguments) : std::string_view(), w);
}

}  // namespace

void ChatCompletionMessageParam::write_json(json::TextStream& w) const {
  w.begin_object();
  w.key("role");
  w.string(role_text(role));
  if (role == Role::Tool) {
    w.key("content");
    write_parts_array(content, w);
    w.key("tool_call_id");
    w.string(tool_call_id);
    w.end_object();
    return;
  }
  if (content.size() == 1 && !content[0].cache_control) {
    w.key("content");
    w.string(content[0].text);
  } else if (!content.empty()) {
    w.key("content");
    write_parts_array(content, w);
  }
  if (name) {
    w.key("name");
    w.string(*name);
  }
  if (role == Role::Assistant && !tool_calls.empty()) {
    w.key("tool_calls");
    w.begin_array();
    for (const auto& tc : tool_calls) write_tool_call(tc, w);
    w.end_array();
  }
  w.end_object();
}

ChatCompletionMessageParam ChatCompletionMessageView::to_param() const {
  ChatCompletionMessageParam m;
  m.role = role;
  m.content.push_back(text_content_part(
      std::string(text), cache_mark ? std::optional<CacheControl>(CacheControl{}) : std::nullopt));
  if (role == Role::Assistant) {
    m.tool_calls.reserve(tool_calls.size());
    for (const auto& tc : tool_calls) {
      std::optional<std::string> arguments;
      if (tc.arguments) arguments = std::string(*tc.arguments);
      m.tool_calls.push_back(tool_call(std::string(tc.id), std::string(tc.name), std::move(arguments)));
    }
  }
  if (role == Role::Tool) m.tool_call_id = std::string(tool_call_id);
  return m;
}

void ChatCompletionMessageView::write_json(json::TextStream& w) const {
  if (!written.empty() && !cache_mark) {
    w.raw(written);
    return;
  }
  w.begin_object();
  w.key("role");
  w.string(role_text(role));
  w.key("content");
  // One unmarked part is a plain string, except for tool messages, whose content is always the array.
  if (role != Role::Tool && !cache_mark) {
    w.string(text);
  } else {
    w.begin_array();
    write_text_part(text, cache_mark, w);
    w.end_array();
  }
  if (role == Role::Tool) {
    w.key("tool_call_id");
    w.string(tool_call_id);
  } else if (role == Role::Assistant && !tool_calls.empty()) {
    w.key("tool_calls");
    w.begin_array();
    for (const auto& tc : tool_calls) write_tool_call(tc.id, tc.name, tc.arguments.value_or(""), w);
    w.end_array();
  }
  w.end_object();
}

std::string ChatCompletionMessageView::json_text() const {
  ChatCompletionMessageView plain = *this;
  plain.cache_mark = false;
  plain.written = {};
  std::string out;
  json::TextStream w([&out](std::string_view piece) { out.append(piece); }, false);
  plain.write_json(w);
  w.flush();
  return out;
}

ChatCompletionMessageParam ChatCompletionMessageParam::from_json(const json::value& v, const JsonPath& path) {
  const auto* obj = v.if_object();
  const json::value* role = obj ? obj->if_contains("role") : nullptr;
  if (!role || !role->is_string() || !obj->contains("content")) fail(std::string(kGeneralMessageError), path);
  const auto& r = role->get_string();
  ChatCompletionMessageParam msg;
  if (r == "user")
    msg.role = Role::User;
  else if (r == "assistant")
    msg.role = Role::Assistant;
  else if (r == "system")
    msg.role = Role::System;
  else if (r == "tool")
    msg.role = Role::Tool;
  else
    fail(std::string(kGeneralMessageError), path);

  msg.content = read_content(obj->at("content"), path);
  switch (msg.role) {
    case Role::User:
    case Role::System:
      msg.name = read_name(*obj, path);
      break;
    case Role::Assistant:
      msg.name = read_name(*obj, path);
      if (const auto* tcs = obj->if_contains("tool_calls")) {
        msg.tool_calls = read_array<ChatCompletionMessageToolCall>(
            *tcs, extend(path, "tool_calls"), [](const json::value& e, const JsonPath& p) {
              return ChatCompletionMessageToolCall::from_json(e, p);
            });
      }
      break;
    case Role::Tool: {
      const auto* id = obj->if_contains("tool_call_id");
      if (!id || !id->is_string()) fail("Missing 'tool_call_id' field", path);
      msg.tool_call_id = string_of(*id);
      break;
    }
  }
  return msg;
}

// ---- tools ----

json::value FunctionDefinition::to_json() const {
  json::object obj;
  obj["name"] = name;
  obj["description"] = description;
  obj["parameters"] = parameters;
  if (strict) obj["strict"] = *strict;
  return obj;
}

json::value ChatCompletionToolParam::to_json() const {
  json::object obj;
  obj["type"] = "function";
  obj["function"] = function.to_json();
  return obj;
}

// ---- roles ----

std::string_view to_string(ChatCompletionRole role) { return internal::jsonx::enum_word(role, kRoles); }

json::value to_json(ChatCompletionRole role) { return json::value(to_string(role)); }

ChatCompletionRole chat_completion_role_from_json(const json::value& v, const JsonPath& path) {
  if (!v.is_string()) fail("Expected a string", path);
  if (auto role = word_case(v.get_string(), kRoles)) return *role;
  fail("Unknown role: " + string_of(v), path);
}

json::value to_json(ChatCompletionMessageRole) { return json::value("assistant"); }

// ---- constructors ----

ToChatCompletionMessageParamContent::ToChatCompletionMessageParamContent(std::string_view text)
    : parts{text_content_part(std::string(text))} {}

MessageContent to_chat_completion_message_param_content(ToChatCompletionMessageParamContent content) {
  return std::move(content.parts);
}

namespace {

// A message of `role` with its content parts and optional author name.
ChatCompletionMessageParam message_with_role(ChatCompletionMessageParam::Role role,
                                             ToChatCompletionMessageParamContent content,
                                             std::optional<std::string> name) {
  ChatCompletionMessageParam m;
  m.role = role;
  m.content = std::move(content.parts);
  m.name = std::move(name);
  return m;
}

}  // namespace

ChatCompletionMessageParam system_message(ToChatCompletionMessageParamContent content,
                                          std::optional<std::string> name) {
  return message_with_role(ChatCompletionMessageParam::Role::System, std::move(content), std::move(name));
}

ChatCompletionMessageParam user_message(ToChatCompletionMessageParamContent content,
                                        std::optional<std::string> name) {
  return message_with_role(ChatCompletionMessageParam::Role::User, std::move(content), std::move(name));
}

ChatCompletionMessageParam assistant_message(std::optional<ToChatCompletionMessageParamContent> content,
                                             std::vector<ChatCompletionMessageToolCall> tool_calls,
                                             std::optional<std::string> name) {
  ChatCompletionMessageParam m;
  m.role = ChatCompletionMessageParam::Role::Assistant;
  if (content) m.content = std::move(content->parts);
  m.tool_calls = std::move(tool_calls);
  m.name = std::move(name);
  return m;
}

ChatCompletionMessageParam tool_message(ToChatCompletionMessageParamContent content,
                                        std::string tool_call_id) {
  ChatCompletionMessageParam m;
  m.role = ChatCompletionMessageParam::Role::Tool;
  m.content = std::move(content.parts);
  m.tool_call_id = std::move(tool_call_id);
  return m;
}

ChatCompletionContentPartParam text_content_part(std::string text,
                                                 std::optional<CacheControl> cache_control) {
  return {std::move(text), cache_control};
}

ChatCompletionMessageToolCall tool_call(std::string id, std::string function_name,
                                        std::optional<std::string> arguments) {
  return {std::move(id), {std::move(arguments), std::move(function_name)}};
}

ChatCompletionToolParam tool(std::string name, std::string description, json::value parameters,
                             std::optional<bool> strict) {
  return {{std::move(name), std::move(description), std::move(parameters), strict}};
}

}  // namespace transport
