/*
 * Translates between the program's chat completion types and the Anthropic Messages format, in
 * both directions. A chat request becomes an AnthropicRequest, whose JSON follows the field tables
 * near the top. A whole reply is decoded through similar tables, then folded into a
 * ChatCompletion. A streamed reply goes event by event through AnthropicStreamTranslator, which
 * keeps the id, model, prompt size and tool numbering between events, so one translator serves one
 * stream and must see its events in order. A badly shaped whole reply fails to decode, whereas the
 * stream path reads absent or mistyped members as empty or zero.
 */
#include "transport/anthropic.hpp"

#include <array>
#include <cmath>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"
#include "transport/errors.hpp"
#include "transport/responses_conversion.hpp"
#include "transport/stream_error.hpp"

namespace transport {

namespace json = platform::json;

namespace {

// A token count of the reply: a JSON integer, or a number with no fraction; anything else fails with
// "Expected an integer" at the member's path.
std::int64_t anthropic_integer(const json::value& v, const JsonPath& path) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<std::int64_t>(v.get_uint64());
  // Truncation leaves a whole number unchanged, so 4.0 passes and gives 4, while 1.5 differs from
  // its truncated 1 and falls through to the failure.
  if (v.is_double() && std::trunc(v.get_double()) == v.get_double()) return json::to_int64(v.get_double());
  fail("Expected an integer", path);
}

json::value integer_json(std::int64_t i) { return json::value(i); }

}  // namespace

}  // namespace transport

// The request's plain records in the order they go on the wire, and the reply's records as they are read:
// present members decode in the table's order, then the first missing required member is reported in
// `missing_order`; a null text member reads as absent.
namespace internal::jsonx {

JSONX_RECORD_FORM(transport::AnthropicMessage, field("role", &R::role), field("content", &R::content));

JSONX_RECORD_FORM(transport::AnthropicTool, field("name", &R::name), field("description", &R::description),
                  field("input_schema", &R::input_schema));

JSONX_RECORD_FORM(transport::AnthropicRequest, field("model", &R::model), field("max_tokens", &R::max_tokens),
                  field("messages", &R::messages), field("system", &R::system), field("tools", &R::tools),
                  field("stream", &R::stream));

// Unlike its neighbours, `input` is not marked or_null: an explicit null stays a present JSON null
// instead of becoming an absent member.
JSONX_RECORD_FORM(transport::AnthropicContentBlock, field("type", &R::type_),
                  field("text", &R::text).or_null(), field("name", &R::name).or_null(),
                  field("input", &R::input), field("id", &R::id).or_null());

// Written out by hand so that both counts pass through Integer, which pairs integer_json for
// writing with anthropic_integer for reading.
template <>
struct RecordForm<transport::AnthropicUsage> {
  using R = transport::AnthropicUsage;
  using Integer = Via<transport::integer_json, transport::anthropic_integer>;
  static constexpr std::string_view name = "AnthropicUsage";
  static constexpr auto fields = std::tuple{
      field<Integer>("input_tokens", &R::input_tokens),
      field<Integer>("output_tokens", &R::output_tokens),
  };
};
// This differs from the table's order: an empty usage object reports output_tokens as missing,
// although input_tokens is decoded first.
JSONX_MISSING_ORDER(transport::AnthropicUsage, "output_tokens", "input_tokens");

// Only the two stop members accept null. A null id, for example, is a decode error at /id.
JSONX_RECORD_FORM(transport::AnthropicResponse, field("id", &R::id), field("type", &R::type_),
                  field("role", &R::role), field("content", &R::content), field("model", &R::model),
                  field("stop_reason", &R::stop_reason).or_null(),
                  field("stop_sequence", &R::stop_sequence).or_null(), field("usage", &R::usage));
JSONX_MISSING_ORDER(transport::AnthropicResponse, "usage", "type", "role", "model", "id", "content");

}  // namespace internal::jsonx

namespace transport {

// ---- request ----

json::value AnthropicBlock::to_json() const {
  // Keys are inserted in the order they should appear on the wire, `type` first. The type picks
  // which optionals are written, and a missing string for a tool block goes out as "" so that its
  // key is still present.
  json::object obj;
  obj["type"] = type;
  if (type == "tool_use") {
    obj["id"] = id.value_or("");
    obj["name"] = name.value_or("");
    obj["input"] = input.value_or(json::object{});
  } else if (type == "tool_result") {
    obj["tool_use_id"] = tool_use_id.value_or("");
    // A tool result keeps its output in `text`, but the wire calls that member `content`.
    obj["content"] = text.value_or("");
  } else if (text) {
    obj["text"] = *text;
  }
  return obj;
}

json::value AnthropicContent::to_json() const {
  // Plain text goes out as a bare JSON string, blocks as an array. The unused one of the two
  // members is ignored.
  if (kind == Kind::Text) return json::value(text);
  json::array arr;
  for (const auto& b : blocks) arr.push_back(b.to_json());
  return arr;
}

// These three get their to_json from the field tables above, so a new member needs a table entry
// to reach the wire. AnthropicBlock and AnthropicContent have handwritten ones because their shape
// depends on the type or kind.
JSONX_RECORD_WRITERS(AnthropicMessage, AnthropicTool, AnthropicRequest)

namespace {

// The tool call's arguments as the object Anthropic expects: the parsed JSON when it is an object, else {}.
json::value tool_input(const std::optional<std::string>& arguments) {
  // A call without arguments is normal for a tool that takes none, so it is answered here without
  // going through a parse error.
  if (!arguments || arguments->empty()) return json::object{};
  try {
    auto v = json::parse(*arguments);
    // Valid JSON of another kind, such as [1], fails this test and ends at the {} below, just like
    // text that does not parse.
    if (v.is_object()) return v;
  } catch (const std::exception&) {
    // ignored: arguments that are not a JSON object give {}
  }
  return json::object{};
}

}  // namespace

// Walks the chat messages once, in order, and appends to out.messages. The Tool case looks back at
// the last message appended, so the order of the walk matters.
AnthropicRequest convert_to_anthropic_request(const model::Model& model, const Request& request) {
  AnthropicRequest out;
  out.model = model.model_name;
  out.max_tokens = request.max_tokens.value_or(4096);
  out.stream = request.stream;
  std::vector<ChatCompletionMessageParam> storage;
  for (const auto& m : request.chat_messages(storage)) {
    switch (m.role) {
      case ChatCompletionMessageParam::Role::System:
        // System text is a top-level member here, not a message. Each system message replaces the
        // one before, so "one" followed by "two" sends "two".
        out.system = extract_text_content(m.content);
        break;
      case ChatCompletionMessageParam::Role::User:
        out.messages.push_back({"user", {AnthropicContent::Kind::Text, extract_text_content(m.content), {}}});
        break;
      case ChatCompletionMessageParam::Role::Assistant: {
        std::string text = extract_text_content(m.content);
        // Without tool calls the text is sent as a plain string, even when it is empty.
        if (m.tool_calls.empty()) {
          out.messages.push_back({"assistant", {AnthropicContent::Kind::Text, std::move(text), {}}});
          break;
        }
        AnthropicContent content{AnthropicContent::Kind::Blocks, {}, {}};
        // The text block comes before the calls and is left out when empty, so a turn that only
        // calls tools holds nothing but tool_use blocks.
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
        // True only when the last message is a user message whose final block is a tool result.
        // For results r1 and r2 after one assistant turn, r1 sees the assistant message and opens
        // a new user message, then r2 sees that one and joins it. A plain user text in between has
        // kind Text and so ends the run. The empty check must come before back().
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
  // `tools` is set only when there is something to list, so a request without tools omits the key
  // instead of sending [].
  if (!request.tools.empty()) {
    out.tools.emplace();
    for (const auto& t : request.tools)
      out.tools->push_back({t.function.name, t.function.description, t.function.parameters});
  }
  return out;
}

// ---- whole reply ----

AnthropicContentBlock AnthropicContentBlock::from_json(const json::value& v, const JsonPath& path) {
  return internal::jsonx::read_record<AnthropicContentBlock>(v, path.elements());
}

AnthropicUsage AnthropicUsage::from_json(const json::value& v, const JsonPath& path) {
  return internal::jsonx::read_record<AnthropicUsage>(v, path.elements());
}

AnthropicResponse AnthropicResponse::from_json(const json::value& v, const JsonPath& path) {
  return internal::jsonx::read_record<AnthropicResponse>(v, path.elements());
}

// Folds the reply's blocks into a single assistant message. Block types other than text and
// tool_use are passed over, as is a tool_use that lacks an id or a name.
ChatCompletion anthropic_response_to_chat_completion(const AnthropicResponse& response) {
  ChatCompletionMessage message;
  for (const auto& b : response.content) {
    if (b.type_ == "text" && b.text) {
      // This assigns and does not append: with text blocks "a" and "b" the message holds "b".
      message.content = *b.text;
    } else if (b.type_ == "tool_use" && b.id && b.name) {
      message.tool_calls.push_back(tool_call(*b.id, *b.name, b.input ? json::write(*b.input) : "{}"));
    }
  }
  // The reason follows from whether a tool call was collected above, so it has to be computed
  // before `message` is moved into the choice.
  auto reason = message.tool_calls.empty() ? ChatCompletionChoiceFinishReason::Stop
                                           : ChatCompletionChoiceFinishReason::ToolCalls;
  ChatCompletion c;
  c.id = response.id;
  c.model = response.model;
  // The decoded reply has no creation time, so the field is a fixed 0.
  c.created = 0;
  c.choices.push_back({reason, 0, std::move(message)});
  return c;
}

// ---- stream ----

namespace {

// Gives null both for an absent member and for one that is not an object. The two readers below
// accept a null object, so lookups can be chained without checks in between.
const json::object* object_member(const json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  return v ? v->if_object() : nullptr;
}

// Absent, null and mistyped members all read as "", so callers cannot tell them from an empty
// string.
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
  // For example, 10 uncached, 200 written and 3000 read give 3210. The sum is held as a double and
  // narrowed to 32 bits once, at the end.
  double sum = 0;
  for (std::string_view key : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"})
    sum += static_cast<double>(int_member(usage, key));
  return json::to_int32(sum);
}

// int_member gives 0 for an absent count, so presence has to be tested separately. Otherwise a
// closing usage with only output_tokens would reset the prompt size to 0.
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
  // A null or absent stop_reason arrives here as "" and means that no reason has been given yet.
  if (stop_reason.empty()) return std::nullopt;
  return ChatCompletionChoiceFinishReason::Stop;  // end_turn, stop_sequence, pause_turn
}

}  // namespace

// Starts a chunk with the id and model remembered from message_start; before that event both are
// empty.
ChatCompletionChunk AnthropicStreamTranslator::chunk() const {
  ChatCompletionChunk c;
  c.id = id_;
  c.model = model_;
  c.created = 0;
  return c;
}

// Returns zero or one chunk for an event, and updates the state that later events rely on.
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
    // The function part takes its arguments before its name, the reverse of this lambda's
    // parameters.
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
  // A block's index is shared by the later deltas and stop of that block, so whatever they need is
  // recorded under it here.
  if (type == "content_block_start") {
    const auto* block = object_member(*obj, "content_block");
    const std::int64_t index = int_member(obj, "index");
    const std::string block_type = string_member(block, "type");
    if (block_type == "text") {
      auto text = string_member(block, "text");
      // A text block usually opens empty, with its text following in deltas, so no empty delta is
      // passed on.
      if (text.empty()) return {};
      ChatCompletionChunkChoiceDelta d;
      d.content = std::move(text);
      return with_delta(std::move(d));
    }
    if (block_type == "tool_use") {
      // Tool calls get their own numbering from 0, because block indexes also count text blocks:
      // with text at 0 and tools at 1 and 2, the tools become 0 and 1.
      const std::int32_t tool = next_tool_++;
      tool_index_[index] = tool;
      std::optional<std::string> initial;
      // `block` cannot be null here, since a null one would have given an empty block_type.
      const auto* input = block->if_contains("input");
      // An empty {} is only a placeholder. Sent as arguments, it would stand in front of the
      // fragments that follow and spoil the joined JSON.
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
      // Input for a block that was not opened as a tool call has no tool number to go to, so it is
      // dropped.
      if (it == tool_index_.end()) return {};
      auto partial = string_member(delta, "partial_json");
      // Empty fragments do not count as input, so a call that receives nothing else still gets its
      // {} at the block's stop.
      if (!partial.empty()) tool_has_input_[index] = true;
      // The id and name went out with the opening piece; later pieces are matched to it by the
      // tool number alone.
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
    // The delta is empty: this chunk only carries the finish reason and, when reported, the usage.
    c.choices.push_back({0, {}, finish_reason_of(string_member(delta, "stop_reason"))});
    if (const auto* u = object_member(*obj, "usage")) {
      // A closing usage that repeats the input counts is the final word on them.
      if (reports_input(u)) input_tokens_ = prompt_tokens_of(u);
      const auto out = json::to_int32(static_cast<double>(int_member(u, "output_tokens")));
      CompletionUsage usage;
      usage.prompt_tokens = input_tokens_;
      usage.completion_tokens = out;
      // Added as doubles, so two large 32-bit counts cannot overflow before the conversion. A
      // prompt of 10 and an output of 25 give 35.
      usage.total_tokens = json::to_int32(static_cast<double>(input_tokens_) + out);
      c.usage = usage;
    }
    return {std::move(c)};
  }
  if (type == "error") {
    const auto* err = obj->if_contains("error");
    // Without an `error` member, a JSON null is passed on together with the fallback message.
    stream_error_of(err ? *err : json::value(), "Anthropic stream reported an error").raise();
  }
  return {};  // ping, message_stop, unknown events
}

}  // namespace transport
