#include "transport/completion.hpp"

#include <cmath>
#include <limits>

#include "internal/jsonx/record.hpp"
#include "transport/words.hpp"

namespace transport {

namespace json = platform::json;

namespace {

const json::object& as_object(const json::value& v, const JsonPath& path) {
  if (!v.is_object()) fail("Expected an object", path);
  return v.get_object();
}

std::int32_t to_i32(const json::value& v) { return json::to_int32(json::as_double(v)); }

// A required numeric member: truncated and saturated, else `missing`.
std::int32_t required_int(const json::object& obj, std::string_view key, const JsonPath& path) {
  const auto* v = obj.if_contains(key);
  if (!v || !v->is_number()) fail("Missing '" + std::string(key) + "' field", path);
  return to_i32(*v);
}

std::optional<std::int32_t> optional_int(const json::object& obj, std::string_view key,
                                         const JsonPath& path) {
  const auto* v = member_not_null(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_number()) fail("Expected '" + std::string(key) + "' to be a number", path);
  return to_i32(*v);
}

std::optional<double> optional_double(const json::object& obj, std::string_view key, const JsonPath& path) {
  const auto* v = member_not_null(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_number()) fail("Expected '" + std::string(key) + "' to be a number", path);
  return json::as_double(*v);
}

// A string member, absent or null giving none; another type fails with `message`.
std::optional<std::string> optional_string(const json::object& obj, std::string_view key,
                                           const JsonPath& path, const std::string& message) {
  const auto* v = member_not_null(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail(message, path);
  return string_of(*v);
}

// "content" and "refusal" of a message or delta: the generic string reader's error at the member's path.
std::optional<std::string> optional_generic_string(const json::object& obj, std::string_view key,
                                                   const JsonPath& path) {
  const auto* v = member_not_null(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail(std::string(json::kExpectedString), extend(path, key));
  return string_of(*v);
}

std::string required_string(const json::object& obj, std::string_view key, const JsonPath& path) {
  const auto* v = obj.if_contains(key);
  if (!v || !v->is_string()) fail("Missing '" + std::string(key) + "' field", path);
  return string_of(*v);
}

std::optional<ChatCompletionChoiceFinishReason> optional_finish_reason(const json::object& obj,
                                                                       const JsonPath& path) {
  const auto* v = member_not_null(obj, "finish_reason");
  if (!v) return std::nullopt;
  return finish_reason_from_json(*v, extend(path, "finish_reason"));
}

template <class T>
json::array array_to_json(const std::vector<T>& items) {
  json::array arr;
  for (const auto& item : items) arr.push_back(item.to_json());
  return arr;
}

// An array member of records, each decoded at its index's path.
template <class T>
std::vector<T> read_records(const json::value& v, const JsonPath& path) {
  return read_array<T>(v, path, [](const json::value& e, const JsonPath& p) { return T::from_json(e, p); });
}

// A member that must be present, of any type: "Missing '<key>' field" when absent.
const json::value& required_member(const json::object& obj, std::string_view key, const JsonPath& path) {
  const auto* v = obj.if_contains(key);
  if (!v) fail("Missing '" + std::string(key) + "' field", path);
  return *v;
}

template <class T>
T required_record(const json::object& obj, std::string_view key, const JsonPath& path) {
  return T::from_json(required_member(obj, key, path), extend(path, key));
}

// "content" and "refusal", shared by a message and a streamed delta.
template <class M>
void read_texts(M& m, const json::object& obj, const JsonPath& path) {
  m.content = optional_generic_string(obj, "content", path);
  m.refusal = optional_generic_string(obj, "refusal", path);
}

template <class M>
void write_texts(const M& m, json::object& obj) {
  if (m.content) obj["content"] = *m.content;
  if (m.refusal) obj["refusal"] = *m.refusal;
}

// A choice of a completion or of a chunk: its index, its body under `key`, its finish reason.
template <class C>
json::value choice_to_json(const C& c, std::string_view key, json::value body) {
  json::object obj;
  obj["index"] = c.index;
  obj[key] = std::move(body);
  if (c.finish_reason) obj["finish_reason"] = transport::to_json(*c.finish_reason);
  return obj;
}

// "id" and "choices", which completions and chunks begin with.
template <class R>
void read_head(R& r, const json::object& obj, const JsonPath& path) {
  r.id = required_string(obj, "id", path);
  r.choices = read_records<typename decltype(r.choices)::value_type>(required_member(obj, "choices", path),
                                                                     extend(path, "choices"));
}

// The members shared by completions and chunks after "created": "model", then the optional ones.
template <class R>
void read_tail(R& r, const json::object& obj, const JsonPath& path) {
  r.model = required_string(obj, "model", path);
  if (const auto* u = member_not_null(obj, "usage"))
    r.usage = CompletionUsage::from_json(*u, extend(path, "usage"));
  r.system_fingerprint =
      optional_string(obj, "system_fingerprint", path, "Expected 'system_fingerprint' to be a string");
  if (const auto* t = member_not_null(obj, "service_tier"))
    r.service_tier = service_tier_from_json(*t, extend(path, "service_tier"));
}

template <class R>
json::object write_head(const R& r) {
  json::object obj;
  obj["id"] = r.id;
  obj["choices"] = array_to_json(r.choices);
  obj["created"] = r.created;
  obj["model"] = r.model;
  return obj;
}

template <class R>
void write_tail(const R& r, json::object& obj) {
  if (r.usage) obj["usage"] = r.usage->to_json();
  if (r.system_fingerprint) obj["system_fingerprint"] = *r.system_fingerprint;
  if (r.service_tier) obj["service_tier"] = to_json(*r.service_tier);
}

}  // namespace

json::value float_to_json(double d) {
  if (std::isnan(d)) return json::value("NaN");
  if (d > std::numeric_limits<double>::max()) return json::value("Infinity");
  if (d < -std::numeric_limits<double>::max()) return json::value("-Infinity");
  return json::value(d);
}

// ---- enumerations ----

namespace {

// Each enumeration's words, the word written for a value outside the enumeration first.
constexpr std::array<std::pair<std::string_view, ChatCompletionChoiceFinishReason>, 5> kFinishReasons{{
    {"stop", ChatCompletionChoiceFinishReason::Stop},
    {"length", ChatCompletionChoiceFinishReason::Length},
    {"tool_calls", ChatCompletionChoiceFinishReason::ToolCalls},
    {"content_filter", ChatCompletionChoiceFinishReason::ContentFilter},
    {"function_call", ChatCompletionChoiceFinishReason::FunctionCall},
}};
constexpr std::array<std::pair<std::string_view, ChatCompletionServiceTier>, 5> kServiceTiers{{
    {"auto", ChatCompletionServiceTier::Auto},
    {"default", ChatCompletionServiceTier::Default},
    {"flex", ChatCompletionServiceTier::Flex},
    {"scale", ChatCompletionServiceTier::Scale},
    {"priority", ChatCompletionServiceTier::Priority},
}};

}  // namespace

std::string_view to_string(ChatCompletionChoiceFinishReason r) {
  return internal::jsonx::enum_word(r, kFinishReasons);
}
json::value to_json(ChatCompletionChoiceFinishReason r) { return json::value(to_string(r)); }

ChatCompletionChoiceFinishReason finish_reason_from_json(const json::value& v, const JsonPath& path) {
  if (!v.is_string()) fail("Expected a string", path);
  if (auto r = word_case(v.get_string(), kFinishReasons)) return *r;
  fail("Unknown finish reason: " + string_of(v), path);
}

std::string_view to_string(ChatCompletionServiceTier t) {
  return internal::jsonx::enum_word(t, kServiceTiers);
}
json::value to_json(ChatCompletionServiceTier t) { return json::value(to_string(t)); }

ChatCompletionServiceTier service_tier_from_json(const json::value& v, const JsonPath& path) {
  if (!v.is_string()) fail("Expected a string", path);
  if (auto t = word_case(v.get_string(), kServiceTiers)) return *t;
  fail("Unknown service tier: " + string_of(v), path);
}

// ---- usage ----

json::value PromptTokensDetails::to_json() const {
  json::object obj;
  if (cached_tokens) obj["cached_tokens"] = *cached_tokens;
  if (audio_tokens) obj["audio_tokens"] = *audio_tokens;
  return obj;
}

PromptTokensDetails PromptTokensDetails::from_json(const json::value& v, const JsonPath& path) {
  const auto& obj = as_object(v, path);
  PromptTokensDetails d;
  d.cached_tokens = optional_int(obj, "cached_tokens", path);
  d.audio_tokens = optional_int(obj, "audio_tokens", path);
  return d;
}

json::value CompletionTokensDetails::to_json() const {
  json::object obj;
  if (reasoning_tokens) obj["reasoning_tokens"] = *reasoning_tokens;
  return obj;
}

CompletionTokensDetails CompletionTokensDetails::from_json(const json::value& v, const JsonPath& path) {
  const auto& obj = as_object(v, path);
  return {optional_int(obj, "reasoning_tokens", path)};
}

json::value CostDetails::to_json() const {
  json::object obj;
  if (upstream_inference_cost) obj["upstream_inference_cost"] = float_to_json(*upstream_inference_cost);
  return obj;
}

CostDetails CostDetails::from_json(const json::value& v, const JsonPath& path) {
  const auto& obj = as_object(v, path);
  return {optional_double(obj, "upstream_inference_cost", path)};
}

json::value CompletionUsage::to_json() const {
  json::object obj;
  obj["completion_tokens"] = completion_tokens;
  if (completion_tokens_details) obj["completion_tokens_details"] = completion_tokens_details->to_json();
  if (cost) obj["cost"] = float_to_json(*cost);
  if (cost_details) obj["cost_details"] = cost_details->to_json();
  obj["prompt_tokens"] = prompt_tokens;
  if (prompt_tokens_details) obj["prompt_tokens_details"] = prompt_tokens_details->to_json();
  obj["total_tokens"] = total_tokens;
  return obj;
}

CompletionUsage CompletionUsage::from_json(const json::value& v, const JsonPath& path) {
  const auto& obj = as_object(v, path);
  CompletionUsage u;
  u.completion_tokens = required_int(obj, "completion_tokens", path);
  if (const auto* d = member_not_null(obj, "completion_tokens_details"))
    u.completion_tokens_details =
        CompletionTokensDetails::from_json(*d, extend(path, "completion_tokens_details"));
  u.cost = optional_double(obj, "cost", path);
  if (const auto* d = member_not_null(obj, "cost_details"))
    u.cost_details = CostDetails::from_json(*d, extend(path, "cost_details"));
  u.prompt_tokens = required_int(obj, "prompt_tokens", path);
  if (const auto* d = member_not_null(obj, "prompt_tokens_details"))
    u.prompt_tokens_details = PromptTokensDetails::from_json(*d, extend(path, "prompt_tokens_details"));
  u.total_tokens = required_int(obj, "total_tokens", path);
  return u;
}

// ---- whole completion ----

json::value ChatCompletionMessage::to_json() const {
  json::object obj;
  write_texts(*this, obj);
  obj["role"] = transport::to_json(role);
  obj["tool_calls"] = array_to_json(tool_calls);
  return obj;
}

ChatCompletionMessage ChatCompletionMessage::from_json(const json::value& v, const JsonPath& path) {
  const auto& obj = as_object(v, path);
  ChatCompletionMessage m;
  read_texts(m, obj, path);
  if (const auto* tcs = obj.if_contains("tool_calls"))
    m.tool_calls = read_records<ChatCompletionMessageToolCall>(*tcs, extend(path, "tool_calls"));
  return m;
}

json::value ChatCompletionChoice::to_json() const {
  return choice_to_json(*this, "message", message.to_json());
}

ChatCompletionChoice ChatCompletionChoice::from_json(const json::value& v, const JsonPath& path) {
  const auto& obj = as_object(v, path);
  ChatCompletionChoice c;
  c.finish_reason = optional_finish_reason(obj, path);
  if (const auto* i = obj.if_contains("index"); i && i->is_number()) c.index = to_i32(*i);
  c.message = required_record<ChatCompletionMessage>(obj, "message", path);
  return c;
}

json::value ChatCompletion::to_json() const {
  json::object obj = write_head(*this);
  write_tail(*this, obj);
  return obj;
}

ChatCompletion ChatCompletion::from_json(const json::value& v, const JsonPath& path) {
  const auto& obj = as_object(v, path);
  ChatCompletion c;
  read_head(c, obj, path);
  if (const auto* cr = obj.if_contains("created"); cr && cr->is_number()) c.created = to_i32(*cr);
  read_tail(c, obj, path);
  return c;
}

// ---- provider error ----

json::value OpenRouterErrorResponse::to_json() const {
  json::object obj;
  obj["code"] = code;
  obj["message"] = message;
  obj["metadata"] = metadata;
  return obj;
}

OpenRouterErrorResponse OpenRouterErrorResponse::from_json(const json::value& v, const JsonPath& path) {
  const auto& obj = as_object(v, path);
  OpenRouterErrorResponse e;
  e.code = required_int(obj, "code", path);
  e.message = required_string(obj, "message", path);
  e.metadata = required_member(obj, "metadata", path);
  return e;
}

// ---- streamed chunks ----

json::value ChatCompletionChunkChoiceDeltaToolCallFunction::to_json() const {
  json::object obj;
  if (arguments) obj["arguments"] = *arguments;
  if (name) obj["name"] = *name;
  return obj;
}

ChatCompletionChunkChoiceDeltaToolCallFunction ChatCompletionChunkChoiceDeltaToolCallFunction::from_json(
    const json::value& v, const JsonPath& path) {
  const auto& obj = as_object(v, path);
  ChatCompletionChunkChoiceDeltaToolCallFunction f;
  f.arguments = optional_string(obj, "arguments", path, "Expected 'arguments' to be a string");
  f.name = optional_string(obj, "name", path, "Expected 'name' to be a string");
  return f;
}

json::value ChatCompletionChunkChoiceDeltaToolCall::to_json() const {
  json::object obj;
  obj["index"] = index;
  if (id) obj["id"] = *id;
  obj["function"] = function.to_json();
  return obj;
}

ChatCompletionChunkChoiceDeltaToolCall ChatCompletionChunkChoiceDeltaToolCall::from_json(
    const json::value& v, const JsonPath& path) {
  const auto& obj = as_object(v, path);
  ChatCompletionChunkChoiceDeltaToolCall tc;
  tc.index = required_int(obj, "index", path);
  tc.id = optional_string(obj, "id", path, "Expected 'id' to be a string");
  tc.function = required_record<ChatCompletionChunkChoiceDeltaToolCallFunction>(obj, "function", path);
  return tc;
}

json::value ChatCompletionChunkChoiceDelta::to_json() const {
  json::object obj;
  write_texts(*this, obj);
  if (role) obj["role"] = transport::to_json(*role);
  if (tool_calls) obj["tool_calls"] = array_to_json(*tool_calls);
  return obj;
}

ChatCompletionChunkChoiceDelta ChatCompletionChunkChoiceDelta::from_json(const json::value& v,
                                                                         const JsonPath& path) {
  const auto& obj = as_object(v, path);
  ChatCompletionChunkChoiceDelta d;
  read_texts(d, obj, path);
  if (const auto* r = obj.if_contains("role"))
    d.role = chat_completion_role_from_json(*r, extend(path, "role"));
  if (const auto* tcs = obj.if_contains("tool_calls"))
    d.tool_calls = read_records<ChatCompletionChunkChoiceDeltaToolCall>(*tcs, extend(path, "tool_calls"));
  return d;
}

json::value ChatCompletionChunkChoice::to_json() const {
  return choice_to_json(*this, "delta", delta.to_json());
}

ChatCompletionChunkChoice ChatCompletionChunkChoice::from_json(const json::value& v, const JsonPath& path) {
  const auto& obj = as_object(v, path);
  ChatCompletionChunkChoice c;
  c.index = required_int(obj, "index", path);
  c.delta = required_record<ChatCompletionChunkChoiceDelta>(obj, "delta", path);
  c.finish_reason = optional_finish_reason(obj, path);
  return c;
}

json::value ChatCompletionChunk::to_json() const {
  json::object obj = write_head(*this);
  write_tail(*this, obj);
  if (error) obj["error"] = error->to_json();
  return obj;
}

ChatCompletionChunk ChatCompletionChunk::from_json(const json::value& v, const JsonPath& path) {
  const auto& obj = as_object(v, path);
  ChatCompletionChunk c;
  read_head(c, obj, path);
  c.created = required_int(obj, "created", path);
  read_tail(c, obj, path);
  if (const auto* e = member_not_null(obj, "error"))
    c.error = OpenRouterErrorResponse::from_json(*e, extend(path, "error"));
  return c;
}

}  // namespace transport
