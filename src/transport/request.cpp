/*
 * Turns a chat request into JSON by two paths that have to agree. Request::to_json builds a value
 * tree, while Request::to_json_text streams the same members as text through write_request and
 * applies overrides on the way. Both reuse the to_json conversions of the small option records. A
 * new Request member therefore needs a line in each path, at the same position, and a slot in
 * chat_completion, which fills the struct by position.
 */
#include "transport/request.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"
#include "platform/json/stream.hpp"
#include "platform/prefetch.hpp"
#include "transport/completion.hpp"

// The written forms of the request's plain records: members in the order they go on the wire; an absent
// optional member is left out.
namespace internal::jsonx {

JSONX_RECORD_FORM(transport::CompletionUsageParam, field("include", &R::include));

JSONX_RECORD_FORM(transport::ChatCompletionStreamOptionsParam,
                  field("include_obfuscation", &R::include_obfuscation),
                  field("include_usage", &R::include_usage));

// Wire order is set by this list, not by the struct: schema is written before description although
// it is declared after it.
JSONX_RECORD_FORM(transport::ResponseFormatJsonSchema, field("name", &R::name), field("schema", &R::schema),
                  field("description", &R::description), field("strict", &R::strict));

}  // namespace internal::jsonx

namespace transport {

namespace json = platform::json;

json::value CompletionUsageParam::to_json() const { return internal::jsonx::write_record(*this); }
CompletionUsageParam usage(bool include) { return {include}; }

json::value ChatCompletionStreamOptionsParam::to_json() const { return internal::jsonx::write_record(*this); }

ChatCompletionStreamOptionsParam stream_options(std::optional<bool> include_obfuscation,
                                                std::optional<bool> include_usage) {
  // Filled by position, and both members have the same type, so swapping them would still compile
  // and send each flag under the other's name.
  return {include_obfuscation, include_usage};
}

std::string_view chat_completion_reasoning_effort_text(ChatCompletionReasoningEffort e) {
  // The word written for a value outside the enumeration first.
  static constexpr std::array<std::pair<std::string_view, ChatCompletionReasoningEffort>, 6> kEfforts{{
      {"medium", ChatCompletionReasoningEffort::Medium},
      {"none", ChatCompletionReasoningEffort::None},
      {"minimal", ChatCompletionReasoningEffort::Minimal},
      {"low", ChatCompletionReasoningEffort::Low},
      {"high", ChatCompletionReasoningEffort::High},
      {"xhigh", ChatCompletionReasoningEffort::XHigh},
  }};
  // Sorting the table into the enum's own order would put none first and so change the fallback
  // word from medium to none.
  return internal::jsonx::enum_word(e, kEfforts);
}

json::value to_json(ChatCompletionReasoningEffort e) {
  return json::value(chat_completion_reasoning_effort_text(e));
}

json::value ResponseFormatJsonSchema::to_json() const { return internal::jsonx::write_record(*this); }

json::value ResponseFormat::to_json() const {
  switch (kind) {
    case Kind::Text:
      return json::object{{"type", "text"}};
    case Kind::JsonObject:
      return json::object{{"type", "json_object"}};
    case Kind::JsonSchema: {
      json::object obj;
      obj["type"] = "json_schema";
      obj["json_schema"] = json_schema.to_json();
      return obj;
    }
  }
  // Reached when kind holds a value outside its three enumerators; such a format is written as
  // plain text.
  return json::object{{"type", "text"}};
}

// The result refers either to this request's own messages or to `storage`, so both must outlive
// its use. With no views `storage` is left as it was; otherwise its old contents are dropped, and
// one message plus two views give three entries in that order.
const std::vector<ChatCompletionMessageParam>& Request::chat_messages(
    std::vector<ChatCompletionMessageParam>& storage) const {
  if (message_views.empty()) return messages;
  storage.clear();
  storage.reserve(messages.size() + message_views.size());
  storage.insert(storage.end(), messages.begin(), messages.end());
  for (const auto& m : message_views) storage.push_back(m.to_param());
  return storage;
}

json::value Request::to_json() const {
  json::object obj;
  obj["model"] = model;
  json::array msgs;
  msgs.reserve(messages.size());
  for (const auto& m : messages) msgs.push_back(m.to_json());
  for (const auto& m : message_views) msgs.push_back(m.to_param().to_json());
  obj["messages"] = std::move(msgs);
  // An empty tool list leaves the key out, whereas messages is written even when it is an empty
  // array.
  if (!tools.empty()) {
    json::array ts;
    for (const auto& t : tools) ts.push_back(t.to_json());
    obj["tools"] = std::move(ts);
  }
  if (usage) obj["usage"] = usage->to_json();
  if (user) obj["user"] = *user;
  if (max_tokens) obj["max_tokens"] = *max_tokens;
  if (temperature) obj["temperature"] = float_to_json(*temperature);
  if (reasoning_effort) obj["reasoning_effort"] = transport::to_json(*reasoning_effort);
  if (response_format) obj["response_format"] = response_format->to_json();
  // The test is for presence, not truth: a stream set to false is still sent as false.
  if (stream) obj["stream"] = *stream;
  if (stream_options) obj["stream_options"] = stream_options->to_json();
  return obj;
}

namespace {

// The members of a request in their order, each written by a callback unless an override replaces it.
// `measuring`: `w` only counts, and reads no kept text.
void write_request(const Request& r, const json::object& overrides, json::TextStream& w, bool measuring) {
  // Holds views of the key literals passed to `member`, which live for the whole program. Replaced
  // members are recorded too, so the closing loop over the overrides does not write them twice.
  std::vector<std::string_view> written;
  auto member = [&](std::string_view key, const std::function<void()>& write_value) {
    written.push_back(key);
    w.key(key);
    // An override takes over the value but keeps the member's place. When it replaces messages,
    // the callback is not run and the history is not walked at all.
    if (const auto* o = overrides.if_contains(key))
      w.value(*o);
    else
      write_value();
  };
  w.begin_object();
  member("model", [&] { w.string(r.model); });
  member("messages", [&] {
    w.begin_array();
    for (const auto& m : r.messages) m.write_json(w);
    // A view's kept text sits wherever its event was made: the texts a few views on are loaded while this
    // one is written.
    constexpr std::size_t kAhead = 8;
    const auto& views = r.message_views;
    for (std::size_t i = 0; i < views.size(); ++i) {
      // The bound keeps the index inside the vector: with 10 views, steps 0 and 1 prefetch views 8
      // and 9, and later steps prefetch nothing.
      if (!measuring && i + kAhead < views.size()) {
        const std::string_view ahead = views[i + kAhead].written;
        platform::prefetch_bytes(ahead.data(), ahead.size());
      }
      views[i].write_json(w);
    }
    w.end_array();
  });
  if (!r.tools.empty()) {
    member("tools", [&] {
      w.begin_array();
      for (const auto& t : r.tools) w.value(t.to_json());
      w.end_array();
    });
  }
  if (r.usage) member("usage", [&] { w.value(r.usage->to_json()); });
  if (r.user) member("user", [&] { w.string(*r.user); });
  if (r.max_tokens) member("max_tokens", [&] { w.value(json::value(*r.max_tokens)); });
  if (r.temperature) member("temperature", [&] { w.value(float_to_json(*r.temperature)); });
  if (r.reasoning_effort)
    member("reasoning_effort", [&] { w.value(transport::to_json(*r.reasoning_effort)); });
  if (r.response_format) member("response_format", [&] { w.value(r.response_format->to_json()); });
  if (r.stream) member("stream", [&] { w.value(json::value(*r.stream)); });
  if (r.stream_options) member("stream_options", [&] { w.value(r.stream_options->to_json()); });
  // Writes the overrides that matched no member. For an override of stream to true, a request that
  // has stream set got it replaced in place and it is skipped here; a request without stream gets
  // it appended now.
  for (const auto& kv : overrides) {
    if (std::find(written.begin(), written.end(), std::string_view(kv.key())) != written.end()) continue;
    w.key(kv.key());
    w.value(kv.value());
  }
  w.end_object();
}

}  // namespace

std::string Request::to_json_text(const json::object& overrides) const {
  // Measured first, then written into a string of that size, so the body is one allocation.
  std::size_t size = 0;
  {
    json::TextStream measure(size, false);
    write_request(*this, overrides, measure, true);
  }
  std::string text;
  text.reserve(size);
  json::TextStream w([&text](std::string_view piece) { text.append(piece); }, false);
  // Both passes need the same request and overrides, since the reserved size comes from the first.
  // A difference in length would cost a reallocation or leave spare capacity, not cut the text.
  write_request(*this, overrides, w, false);
  return text;
}

Request chat_completion(std::string model, std::vector<ChatCompletionMessageParam> messages,
                        ChatCompletionOptions o) {
  // The values follow the field order of Request. The closing empty braces are message_views, so a
  // caller that wants views adds them to the returned request.
  return {std::move(model), std::move(messages), std::move(o.tools),
          o.usage,          std::move(o.user),   o.max_tokens,
          o.temperature,    o.reasoning_effort,  std::move(o.response_format),
          o.stream,         o.stream_options,    {}};
}

}  // namespace transport
