#include "scrivel/tasks/server_records.hpp"

#include <utility>

#include "internal/jsonx/jsonx.hpp"
#include "internal/jsonx/record.hpp"
#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "transport/message.hpp"

namespace internal::jsonx {

JSONX_RECORD_FORM(scrivel::RegisterRequest, field("id", &R::id), field("port", &R::port),
                  field("new_id", &R::new_id), field("cwd", &R::cwd), field("web_search", &R::web_search),
                  field("model", &R::model));
JSONX_MISSING_ORDER(scrivel::RegisterRequest, "web_search", "port", "new_id", "model", "id", "cwd");

}  // namespace internal::jsonx

// Any object; its members are not read.
namespace internal::jsonx {

JSONX_RECORD_FORM(scrivel::RegisterResponse, );

}  // namespace internal::jsonx

namespace scrivel {

namespace json = platform::json;
using ::internal::jsonx::with_key;

namespace {

bool decode_bool(const json::value& v, const JsonPath& path) {
  if (!v.is_bool()) throw json::DecodeError(std::string(::internal::jsonx::kExpectedBoolean), path);
  return v.get_bool();
}

}  // namespace

std::string render_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + platform::utf::debug_quoted(*text) + ")";
}

json::value CreateMessageRequest::to_json() const {
  json::object o;
  o["message"] = message.to_openai().to_json();
  if (web_search) o["web_search"] = *web_search;
  return o;
}

CreateMessageRequest CreateMessageRequest::from_json(const json::value& v, const JsonPath& path) {
  const auto* o = v.if_object();
  const json::value* m = o ? o->if_contains("message") : nullptr;
  if (!m) throw json::DecodeError("Missing 'message' field in request body", with_key(path, "message"));
  auto chat = ::transport::ChatCompletionMessageParam::from_json(*m, with_key(path, "message"));
  std::optional<bool> web_search;
  if (const auto* w = o->if_contains("web_search"))
    web_search = decode_bool(*w, with_key(path, "web_search"));
  return CreateMessageRequest{ai::Message::from_openai(chat), web_search};
}

json::value CreateMessageResponse::to_json() const {
  return json::object{{"id", id.to_string()}, {"queued", queued}};
}

CreateMessageResponse CreateMessageResponse::from_json(const json::value& v, const JsonPath& path) {
  const auto* o = v.if_object();
  if (!o || !o->contains("id") || !o->contains("queued"))
    throw json::DecodeError("Expected JSON object for CreateMessageResponse", path);
  auto id = trelmont::uuid::Uuid::from_json(o->at("id"), with_key(path, "id"));
  return CreateMessageResponse{id, decode_bool(o->at("queued"), with_key(path, "queued"))};
}

json::value to_json(Status status) { return json::value(status == Status::Idle ? "idle" : "generating"); }

internal::httpx::Event ServerStreamEvent::to_event() const {
  if (const auto* queued = std::get_if<std::vector<agent::QueuedMessage>>(&value))
    return ::internal::httpx::Event{std::string(kQueuedName), json::write(agent::to_json(*queued))};
  return ::internal::httpx::Event{std::string(kAgentName),
                                  json::write(std::get<event::Event>(value).to_json())};
}

ServerStreamEvent ServerStreamEvent::from_event(const ::internal::httpx::Event& e) {
  const json::value data = json::parse(e.data);
  if (e.event == kQueuedName) {
    std::vector<agent::QueuedMessage> queued;
    const auto& items = json::array_from_json(data);
    queued.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
      queued.push_back(agent::QueuedMessage::from_json(items[i], {i}));
    return ServerStreamEvent{std::move(queued)};
  }
  if (e.event == kAgentName) return ServerStreamEvent{event::Event::from_json(data, {})};
  throw platform::Failure("unrecognized event type: " + render_optional(e.event));
}

JSONX_RECORD_CODECS(RegisterRequest)

RegisterResponse RegisterResponse::from_json(const json::value& v, const JsonPath& path) {
  return ::internal::jsonx::read_record<RegisterResponse>(v, path);
}

}  // namespace scrivel
