#include "transport/anthropic.hpp"

#include <cmath>

#include "transport/errors.hpp"
#include "transport/responses_conversion.hpp"
#include "transport/stream_error.hpp"

namespace transport {

namespace json = platform::json;

// ---- request ----

json::value AnthropicBlock::to_json() const {
  json::object obj;
  obj["type"] = type;
  if (type == "tool_use") {
    obj["id"] = id.value_or("");
    obj["name"] = name.value_or("");
    obj["input"] = input.value_or(json::object{});
  } else if (type == "tool_result") {
    obj["tool_use_id"] = tool_use_id.value_or("");
    obj["content"] = text.value_or("");
  } else if (text) {
    obj["text"] = *text;
  }
  return obj;
}

json::value AnthropicContent::to_json() const {
  if (kind == Kind::Text) return json::value(text);
  json::array arr;
  for (const auto& b : blocks) arr.push_back(b.to_json());
  return arr;
}

json::value AnthropicMessage::to_json() const {
  json::object obj;
  obj["role"] = role;
  obj["content"] = content.to_json();
  return obj;
}

json::value AnthropicTool::to_json() const {
  json::object obj;
  obj["name"] = name;
  if (description) obj["description"] = *description;
  obj["input_schema"] = input_schema;
  return obj;
}

json::value AnthropicRequest::to_json() const {
  json::object obj;
  obj["model"] = model;
  obj["max_tokens"] = max_tokens;
  json::array msgs;
  for (const auto& m : messages) msgs.push_back(m.to_json());
  obj["messages"] = std::move(msgs);
  if (system) obj["system"] = *system;
  if (tools) {
    json::array ts;
    for (const auto& t : *tools) ts.push_back(t.to_json());
    obj["tools"] = std::move(ts);
  }
  if (stream) obj["stream"] = *stream;
  return obj;
}

namespace {

// The tool call's arguments as the object Anthropic expects: the parsed JSON when it is an object, else {}.
json::value tool_input(const std::optional<std::string>& arguments) {
  if (!arguments || arguments->empty()) return json::object{};
  try {
    auto v = json::parse(*arguments);
    if (v.is_object()) return v;
  } catch (const std::exception&) {
    // ignored: arguments that are not a JSON object give {}
  }
  return json::object{};
}

}  // namespace

AnthropicRequest convert_to_anthropic_request(const model::Model& model, const Request& request) {
  AnthropicRequest out;
  out.model = model.model_name;
  out.max_tokens = request.max_tokens.value_or(4096);
  out.stream = request.stream;
  std::vector<ChatCompletionMessageParam> storage;
  for (const auto& m : request.chat_messages(storage)) {
    switch (m.role) {
      case ChatCompletionMessageParam::Role::System:
        out.system = extract_text_content(m.content);
        break;
      case ChatCompletionMessageParam::Role::User:
        out.messages.push_back({"user", {AnthropicContent::Kind::Text, extract_text_content(m.content), {}}});
        break;
      case ChatCompletionMessageParam::Role::Assistant: {
        std::string text = extract_text_content(m.content);
        if (m.tool_calls.empty()) {
          out.messages.push_back({"assistant", {AnthropicContent::Kind::Text, std::move(text), {}}});
          break;
        }
        AnthropicContent content{AnthropicContent::Kind::Blocks, {}, {}};
        if (!text.empty()) content.blocks.push_back({"text", std::move(text), {}, {}, {}, {}});
        for (const auto& tc : m.tool_calls)
          content.blocks.push_back(
              {"tool_use", {}, tc.id, tc.function.name, tool_input(tc.function.arguments), {}});
        out.messages.push_back({"assistant", std::move(content)});
        break;
      }
      case ChatCompletionMessageParam::Role::Tool: {
        AnthropicBlock block{"tool_result", extract_text_content(m.content), {}, {}, {}, m.tool_call_id};
        // The results of one assistant turn travel together in the next user message.
        auto& msgs = out.messages;
        bool joins = !msgs.empty() && msgs.back().role == "user" &&
                     msgs.back().content.kind == AnthropicContent::Kind::Blocks &&
                     !msgs.back().content.blocks.empty() &&
                     msgs.back().content.blocks.back().type == "tool_result";
        if (joins) {
          msgs.back().content.blocks.push_back(std::move(block));
        } else {
          msgs.push_back({"user", {AnthropicContent::Kind::Blocks, {}, {std::move(block)}}});
        }
        break;
      }
    }
  }
  if (!request.tools.empty()) {
    out.tools.emplace();
    for (const auto& t : request.tools)
      out.tools->push_back({t.function.name, t.function.description, t.function.parameters});
  }
  return out;
}

// ---- whole reply ----

namespace {

std::optional<std::string> opt_string(const json::object& obj, std::string_view key, const JsonPath& path) {
  const auto* v = obj.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) fail(std::string(json::kExpectedString), extend(path, key));
  return string_of(*v);
}

std::optional<std::string> req_string(const json::object& obj, std::string_view key, const JsonPath& path) {
  const auto* v = obj.if_contains(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail(std::string(json::kExpectedString), extend(path, key));
  return string_of(*v);
}

std::optional<std::int64_t> req_int(const json::object& obj, std::string_view key, const JsonPath& path) {
  const auto* v = obj.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  if (v->is_double() && std::trunc(v->get_double()) == v->get_double())
    return json::to_int64(v->get_double());
  fail("Expected an integer", extend(path, key));
}

}  // namespace

AnthropicContentBlock AnthropicContentBlock::from_json(const json::value& v, const JsonPath& path) {
  if (!v.is_object()) fail(json::expected_object("AnthropicContentBlock"), path);
  const auto& obj = v.get_object();
  AnthropicContentBlock b;
  auto type = req_string(obj, "type", path);
  b.text = opt_string(obj, "text", path);
  b.name = opt_string(obj, "name", path);
  if (const auto* in = obj.if_contains("input")) b.input = *in;
  b.id = opt_string(obj, "id", path);
  if (!type) fail(json::missing_field("type"), path);
  b.type_ = *type;
  return b;
}

AnthropicUsage AnthropicUsage::from_json(const json::value& v, const JsonPath& path) {
  if (!v.is_object()) fail(json::expected_object("AnthropicUsage"), path);
  const auto& obj = v.get_object();
  auto in = req_int(obj, "input_tokens", path);
  auto out = req_int(obj, "output_tokens", path);
  if (!out) fail(json::missing_field("output_tokens"), path);
  if (!in) fail(json::missing_field("input_tokens"), path);
  return {*in, *out};
}

AnthropicResponse AnthropicResponse::from_json(const json::value& v, const JsonPath& path) {
  if (!v.is_object()) fail(json::expected_object("AnthropicResponse"), path);
  const auto& obj = v.get_object();
  AnthropicResponse r;
  auto id = req_string(obj, "id", path);
  auto type = req_string(obj, "type", path);
  auto role = req_string(obj, "role", path);
  std::optional<std::vector<AnthropicContentBlock>> content;
  if (const auto* c = obj.if_contains("content")) {
    content = read_array<AnthropicContentBlock>(
        *c, extend(path, "content"),
        [](const json::value& e, const JsonPath& p) { return AnthropicContentBlock::from_json(e, p); });
  }
  auto model = req_string(obj, "model", path);
  r.stop_reason = opt_string(obj, "stop_reason", path);
  r.stop_sequence = opt_string(obj, "stop_sequence", path);
  std::optional<AnthropicUsage> usage;
  if (const auto* u = obj.if_contains("usage")) usage = AnthropicUsage::from_json(*u, extend(path, "usage"));
  if (!usage) fail(json::missing_field("usage"), path);
  if (!type) fail(json::missing_field("type"), path);
  if (!role) fail(json::missing_field("role"), path);
  if (!model) fail(json::missing_field("model"), path);
  if (!id) fail(json::missing_field("id"), path);
  if (!content) fail(json::missing_field("content"), path);
  r.id = *id;
  r.type_ = *type;
  r.role = *role;
  r.content = std::move(*content);
  r.model = *model;
  r.usage = *usage;
  return r;
}

ChatCompletion anthropic_response_to_chat_completion(const AnthropicResponse& response) {
  ChatCompletionMessage message;
  for (const auto& b : response.content) {
    if (b.type_ == "text" && b.text) {
      message.content = *b.text;
    } else if (b.type_ == "tool_use" && b.id && b.name) {
      message.tool_calls.push_back(tool_call(*b.id, *b.name, b.input ? json::write(*b.input) : "{}"));
    }
  }
  auto reason = message.tool_calls.empty() ? ChatCompletionChoiceFinishReason::Stop
                                           : ChatCompletionChoiceFinishReason::ToolCalls;
  ChatCompletion c;
  c.id = response.id;
  c.model = response.model;
  c.created = 0;
  c.choices.push_back({reason, 0, std::move(message)});
  return c;
}

// ---- stream ----

namespace {

const json::object* object_member(const json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  return v ? v->if_object() : nullptr;
}

std::string string_member(const json::object* obj, std::string_view key) {
  if (!obj) return {};
  const auto* v = obj->if_contains(key);
  return (v && v->is_string()) ? string_of(*v) : std::string();
}

std::int64_t int_member(const json::object* obj, std::string_view key) {
  if (!obj) return 0;
  const auto* v = obj->if_contains(key);
  return (v && v->is_number()) ? json::as_int64(*v) : 0;
}

// The prompt's whole size: the uncached input plus the tokens written to and read from the prompt cache, so
// token budgets and the context gauge see every token the model took in.
std::int32_t prompt_tokens_of(const json::object* usage) {
  double sum = 0;
  for (std::string_view key : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"})
    sum += static_cast<double>(int_member(usage, key));
  return json::to_int32(sum);
}

bool reports_input(const json::object* usage) {
  if (!usage) return false;
  for (std::string_view key : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"})
    if (usage->contains(key)) return true;
  return false;
}

std::optional<ChatCompletionChoiceFinishReason> finish_reason_of(const std::string& stop_reason) {
  if (stop_reason == "tool_use") return ChatCompletionChoiceFinishReason::ToolCalls;
  if (stop_reason == "max_tokens") return ChatCompletionChoiceFinishReason::Length;
  if (stop_reason == "refusal") return ChatCompletionChoiceFinishReason::ContentFilter;
  if (stop_reason.empty()) return std::nullopt;
  return ChatCompletionChoiceFinishReason::Stop;  // end_turn, stop_sequence, pause_turn
}

}  // namespace

ChatCompletionChunk AnthropicStreamTranslator::chunk() const {
  ChatCompletionChunk c;
  c.id = id_;
  c.model = model_;
  c.created = 0;
  return c;
}

std::vector<ChatCompletionChunk> AnthropicStreamTranslator::on_event(const json::value& event) {
  const auto* obj = event.if_object();
  if (!obj) return {};
  const std::string type = string_member(obj, "type");
  auto with_delta = [&](ChatCompletionChunkChoiceDelta delta,
                        std::optional<ChatCompletionChoiceFinishReason> reason = std::nullopt) {
    auto c = chunk();
    c.choices.push_back({0, std::move(delta), reason});
    return std::vector<ChatCompletionChunk>{std::move(c)};
  };
  auto tool_piece = [](std::int32_t index, std::optional<std::string> id, std::optional<std::string> name,
                       std::optional<std::string> arguments) {
    ChatCompletionChunkChoiceDelta d;
    d.tool_calls.emplace();
    d.tool_calls->push_back({index, std::move(id), {std::move(arguments), std::move(name)}});
    return d;
  };

  if (type == "message_start") {
    const auto* msg = object_member(*obj, "message");
    id_ = string_member(msg, "id");
    model_ = string_member(msg, "model");
    input_tokens_ = prompt_tokens_of(msg ? object_member(*msg, "usage") : nullptr);
    ChatCompletionChunkChoiceDelta d;
    d.role = ChatCompletionRole::Assistant;
    return with_delta(std::move(d));
  }
  if (type == "content_block_start") {
    const auto* block = object_member(*obj, "content_block");
    const std::int64_t index = int_member(obj, "index");
    const std::string block_type = string_member(block, "type");
    if (block_type == "text") {
      auto text = string_member(block, "text");
      if (text.empty()) return {};
      ChatCompletionChunkChoiceDelta d;
      d.content = std::move(text);
      return with_delta(std::move(d));
    }
    if (block_type == "tool_use") {
      const std::int32_t tool = next_tool_++;
      tool_index_[index] = tool;
      std::optional<std::string> initial;
      const auto* input = block->if_contains("input");
      if (input && input->is_object() && !input->get_object().empty()) {
        initial = json::write(*input);
        tool_has_input_[index] = true;
      }
      return with_delta(tool_piece(tool, string_member(block, "id"), string_member(block, "name"), initial));
    }
    return {};
  }
  if (type == "content_block_delta") {
    const auto* delta = object_member(*obj, "delta");
    const std::int64_t index = int_member(obj, "index");
    const std::string delta_type = string_member(delta, "type");
    if (delta_type == "text_delta") {
      ChatCompletionChunkChoiceDelta d;
      d.content = string_member(delta, "text");
      return with_delta(std::move(d));
    }
    if (delta_type == "input_json_delta") {
      auto it = tool_index_.find(index);
      if (it == tool_index_.end()) return {};
      auto partial = string_member(delta, "partial_json");
      if (!partial.empty()) tool_has_input_[index] = true;
      return with_delta(tool_piece(it->second, std::nullopt, std::nullopt, std::move(partial)));
    }
    return {};
  }
  if (type == "content_block_stop") {
    const std::int64_t index = int_member(obj, "index");
    auto it = tool_index_.find(index);
    // A tool call whose input never arrived still has an object as its arguments.
    if (it != tool_index_.end() && !tool_has_input_[index])
      return with_delta(tool_piece(it->second, std::nullopt, std::nullopt, std::string("{}")));
    return {};
  }
  if (type == "message_delta") {
    const auto* delta = object_member(*obj, "delta");
    auto c = chunk();
    c.choices.push_back({0, {}, finish_reason_of(string_member(delta, "stop_reason"))});
    if (const auto* u = object_member(*obj, "usage")) {
      // A closing usage that repeats the input counts is the final word on them.
      if (reports_input(u)) input_tokens_ = prompt_tokens_of(u);
      const auto out = json::to_int32(static_cast<double>(int_member(u, "output_tokens")));
      CompletionUsage usage;
      usage.prompt_tokens = input_tokens_;
      usage.completion_tokens = out;
      usage.total_tokens = json::to_int32(static_cast<double>(input_tokens_) + out);
      c.usage = usage;
    }
    return {std::move(c)};
  }
  if (type == "error") {
    const auto* err = obj->if_contains("error");
    stream_error_of(err ? *err : json::value(), "Anthropic stream reported an error").raise();
  }
  return {};  // ping, message_stop, unknown events
}

}  // namespace transport
