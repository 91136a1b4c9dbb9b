/*
 * Turns the records of a Responses exchange into JSON and back. A request is written through the
 * record form below, which lists its members in wire order, while input items and content parts
 * build their objects by hand, in the order of the assignments. Reading goes the other way:
 * ResponseItem::from_json picks the kind from "type" and passes each content element to
 * ContentPart::from_json, which passes its type word on. A read stops at the first fault, through
 * fail, with the path to the place.
 */
#include "transport/responses/responses.hpp"

#include <array>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"
#include "transport/words.hpp"

namespace transport::responses {

namespace json = platform::json;

namespace {

// The reasoning effort as it goes on the wire: {"effort": <effort>}. Written only: the request is never read.
struct ReasoningForm {
  static json::value encode(const std::string& effort) { return json::object{{"effort", effort}}; }
};

}  // namespace

}  // namespace transport::responses

// The request's written form: members in the order they go on the wire; an absent optional member is left
// out. The request is only ever written.
namespace internal::jsonx {

// Moving a line here moves the member in the body. ReasoningForm takes the place of the plain
// string for one field, so an effort of xhigh is written as "reasoning":{"effort":"xhigh"},
// between stream and store.
JSONX_RECORD_FORM(transport::responses::ResponsesRequest, field("model", &R::model),
                  field("input", &R::input), field("instructions", &R::instructions),
                  field("tools", &R::tools), field("tool_choice", &R::tool_choice),
                  field("stream", &R::stream),
                  field<transport::responses::ReasoningForm>("reasoning", &R::reasoning_effort),
                  field("store", &R::store));

}  // namespace internal::jsonx

namespace transport::responses {

namespace {

// The content types' words, the word written for a value outside the enumeration first.
constexpr std::array<std::pair<std::string_view, ContentType>, 3> kContentTypes{{
    {"text", ContentType::Text},
    {"input_text", ContentType::InputText},
    {"output_text", ContentType::OutputText},
}};

}  // namespace

json::value to_json(ContentType t) { return json::value(internal::jsonx::enum_word(t, kContentTypes)); }

// The word has to be one from the table; img, for instance, fails with "ContentType: invalid value
// 'img'". Callers need no check of the result, since fail doesn't return.
ContentType content_type_from_json(const json::value& v, const JsonPath& path) {
  if (!v.is_string()) fail("ContentType: expected string", path);
  if (auto t = word_case(v.get_string(), kContentTypes)) return *t;
  fail("ContentType: invalid value '" + string_of(v) + "'", path);
}

json::value ContentPart::to_json() const {
  json::object obj;
  // The qualified name is needed: inside the class, plain to_json finds the member function first
  // and hides the free one.
  obj["type"] = responses::to_json(type_);
  obj["text"] = text;
  return obj;
}

ContentPart ContentPart::from_json(const json::value& v, const JsonPath& path) {
  if (!v.is_object()) fail("ContentPart: expected object", path);
  const auto& obj = v.get_object();
  const auto* type = obj.if_contains("type");
  if (!type) fail("ContentPart: missing 'type'", path);
  ContentPart p;
  // A wrong type word is reported at the path of "type", while faults with "text" are reported at
  // the part itself.
  p.type_ = content_type_from_json(*type, extend(path, "type"));
  const auto* text = obj.if_contains("text");
  if (!text) fail("ContentPart: missing 'text'", path);
  if (!text->is_string()) fail("ContentPart: 'text' must be string", path);
  p.text = string_of(*text);
  return p;
}

ResponseInputItem ResponseInputItem::message(std::string role, std::vector<ContentPart> content) {
  ResponseInputItem i;
  i.kind = Kind::Message;
  i.role = std::move(role);
  i.content = std::move(content);
  return i;
}

ResponseInputItem ResponseInputItem::function_call(std::string call_id, std::string name,
                                                   std::string arguments) {
  ResponseInputItem i;
  i.kind = Kind::FunctionCall;
  i.call_id = std::move(call_id);
  i.name = std::move(name);
  i.arguments = std::move(arguments);
  return i;
}

ResponseInputItem ResponseInputItem::function_call_output(std::string call_id, std::string output) {
  ResponseInputItem i;
  i.kind = Kind::FunctionCallOutput;
  i.call_id = std::move(call_id);
  i.output = std::move(output);
  return i;
}

json::value ResponseInputItem::to_json() const {
  json::object obj;
  switch (kind) {
    case Kind::Message: {
      obj["type"] = "message";
      obj["role"] = role;
      json::array parts;
      for (const auto& p : content) parts.push_back(p.to_json());
      obj["content"] = std::move(parts);
      break;
    }
    case Kind::FunctionCall:
      obj["type"] = "function_call";
      obj["call_id"] = call_id;
      obj["name"] = name;
      // The arguments are already JSON text and go out as a string, not as a nested object, so
      // {"a":1} is written as "{\"a\":1}".
      obj["arguments"] = arguments;
      break;
    case Kind::FunctionCallOutput:
      obj["type"] = "function_call_output";
      obj["call_id"] = call_id;
      obj["output"] = output;
      break;
  }
  return obj;
}

ResponseItem ResponseItem::from_json(const json::value& v, const JsonPath& path) {
  if (!v.is_object()) fail("ResponseItem: expected object", path);
  const auto& obj = v.get_object();
  const auto* type = obj.if_contains("type");
  if (!type || !type->is_string()) fail("ResponseItem: missing 'type'", path);
  ResponseItem item;
  const auto& t = type->get_string();
  if (t == "message") {
    item.kind = Kind::Message;
    const auto* role = obj.if_contains("role");
    if (!role || !role->is_string()) fail("ResponseItem: missing 'role'", path);
    item.role = string_of(*role);
    // A message without content is accepted and keeps an empty list; if content is there, a fault
    // in one part fails the whole item.
    if (const auto* content = obj.if_contains("content")) {
      item.content = read_array<ContentPart>(
          *content, extend(path, "content"),
          [](const json::value& e, const JsonPath& p) { return ContentPart::from_json(e, p); });
    }
    return item;
  }
  if (t == "function_call") {
    item.kind = Kind::FunctionCall;
    // Reads a member that must be there as a string. An absent one and one of another type get the
    // same message, such as "ResponseItem: missing 'arguments'".
    auto text = [&](std::string_view key) {
      const auto* f = obj.if_contains(key);
      if (!f || !f->is_string()) fail("ResponseItem: missing '" + std::string(key) + "'", path);
      return string_of(*f);
    };
    item.call_id = text("call_id");
    item.name = text("name");
    item.arguments = text("arguments");
    return item;
  }
  // An item of another type, such as reasoning, is an error here and not skipped, so a caller that
  // wants to pass over such items must handle that itself.
  fail("ResponseItem: unknown type '" + string_of(*type) + "'", path);
}

ResponsesRequest ResponsesRequest::make(std::string model, std::vector<ResponseInputItem> input,
                                        std::string instructions, std::vector<json::object> tools,
                                        std::string tool_choice, std::optional<std::string> reasoning_effort,
                                        std::optional<bool> stream, std::optional<bool> store) {
  // The list fills the members in the order they are declared, with stream before
  // reasoning_effort, whereas the parameters have reasoning_effort first. A new member must be
  // added at the matching place.
  return {std::move(model),       std::move(input), std::move(instructions),     std::move(tools),
          std::move(tool_choice), stream,           std::move(reasoning_effort), store};
}

json::value ResponsesRequest::to_json() const { return internal::jsonx::write_record(*this); }

ResponseInputItem message_input(std::string role, std::string text) {
  // The type is settled first because the next statement moves from role.
  auto type = role == "user" ? ContentType::InputText : ContentType::OutputText;
  return ResponseInputItem::message(std::move(role), {ContentPart{type, std::move(text)}});
}

}  // namespace transport::responses
