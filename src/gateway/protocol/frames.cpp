#include "gateway/protocol/frames.hpp"

#include <boost/json.hpp>
#include <utility>

namespace gateway::protocol {

namespace {

const Json* member(const boost::json::object& o, std::string_view key) { return o.if_contains(key); }

std::string required_string(const boost::json::object& o, std::string_view key, const char* message) {
  const auto* v = member(o, key);
  if (v == nullptr || !v->is_string()) throw FrameError(message);
  return std::string(v->get_string());
}

std::optional<Json> optional_value(const boost::json::object& o, std::string_view key) {
  const auto* v = member(o, key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

}  // namespace

Json RequestFrame::to_json() const {
  boost::json::object o;
  o.emplace("type", "req");
  o.emplace("id", id);
  o.emplace("method", method);
  o.emplace("params", params ? *params : Json(nullptr));
  return o;
}

Json ResponseFrame::to_json() const {
  boost::json::object o;
  o.emplace("type", "res");
  o.emplace("id", id);
  o.emplace("ok", ok);
  o.emplace("payload", payload ? *payload : Json(nullptr));
  o.emplace("error", error ? error->to_json() : Json(nullptr));
  return o;
}

ResponseFrame ResponseFrame::success(std::string id, Json payload) {
  return ResponseFrame{std::move(id), true, std::move(payload), std::nullopt};
}

ResponseFrame ResponseFrame::failure(std::string id, ErrorShape error) {
  return ResponseFrame{std::move(id), false, std::nullopt, std::move(error)};
}

ResponseFrame refuse(const RequestFrame& request, std::string code, std::string message) {
  return ResponseFrame::failure(request.id, ErrorShape::make(std::move(code), std::move(message)));
}

Json EventFrame::to_json() const {
  boost::json::object o;
  o.emplace("type", "evt");
  o.emplace("event", event);
  if (payload) o.emplace("payload", *payload);
  return o;
}

GatewayFrame parse_frame(const Json& value) {
  if (!value.is_object()) throw FrameError("Invalid frame format");
  const auto& o = value.get_object();
  const auto* type = member(o, "type");
  if (type == nullptr || !type->is_string()) throw FrameError("Invalid frame type");
  std::string_view kind = type->get_string();
  if (kind == "req") {
    RequestFrame f;
    f.id = required_string(o, "id", "Missing or invalid id");
    f.method = required_string(o, "method", "Missing or invalid method");
    f.params = optional_value(o, "params");
    return f;
  }
  if (kind == "res") {
    ResponseFrame f;
    f.id = required_string(o, "id", "Missing or invalid id");
    const auto* ok = member(o, "ok");
    if (ok == nullptr || !ok->is_bool()) throw FrameError("Missing or invalid ok");
    f.ok = ok->get_bool();
    f.payload = optional_value(o, "payload");
    if (f.payload && f.payload->is_null()) f.payload.reset();
    if (const auto* e = member(o, "error"); e != nullptr && e->is_object()) {
      try {
        f.error = ErrorShape::from_json(*e, {});
      } catch (const platform::json::DecodeError&) {
        f.error.reset();
      }
    }
    return f;
  }
  if (kind == "evt") {
    EventFrame f;
    f.event = required_string(o, "event", "Missing or invalid event");
    f.payload = optional_value(o, "payload");
    return f;
  }
  throw FrameError("Invalid frame type");
}

}  // namespace gateway::protocol
