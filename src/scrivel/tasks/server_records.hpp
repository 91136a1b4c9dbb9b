#pragma once
// The records a task server and the coding daemon exchange over HTTP: the message posted to the task server
// and its answer, the task server's activity state, the events of its event stream, and the registration a
// task server sends to the daemon that started it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/agent.hpp"
#include "ai/message.hpp"
#include "event/event.hpp"
#include "internal/httpx/event_stream.hpp"
#include "platform/json/value.hpp"
#include "trelmont/uuid/uuid.hpp"

namespace scrivel {

using JsonPath = std::vector<platform::json::PathElement>;

// The environment variable holding the access token every request to a task server but OPTIONS must present.
inline constexpr std::string_view kTokenVariable = "TARNWICK_SERVER_TOKEN";

// The debug rendering of an optional text: Some("<text>") with the text as a quoted literal, or None.
std::string render_optional(const std::optional<std::string>& text);

// One user message for the task server's agent.
struct CreateMessageRequest {
  ai::Message message;
  // Absent: the agent's own web-search setting applies.
  std::optional<bool> web_search;

  // {"message": <chat message>, "web_search"} ("web_search" only when set).
  platform::json::value to_json() const;
  // Raises platform::json::DecodeError: "Missing 'message' field in request body" at the "message" key for
  // a value that is not an object or has no "message"; the chat message decoder's errors; the
  // expected-boolean text for a "web_search" that is not true or false.
  static CreateMessageRequest from_json(const platform::json::value& v, const JsonPath& path = {});
};

// The answer to one posted message: the id the agent queued it under and whether it waits behind a running
// turn (true) or started one (false).
struct CreateMessageResponse {
  trelmont::uuid::Uuid id;
  bool queued = false;

  platform::json::value to_json() const;
  // Raises "Expected JSON object for CreateMessageResponse" unless the value is an object holding "id" and
  // "queued"; then the id decoder's errors and the expected-boolean text.
  static CreateMessageResponse from_json(const platform::json::value& v, const JsonPath& path = {});
};

enum class Status { Idle, Generating };
// "idle" or "generating".
platform::json::value to_json(Status status);

// One event of the task server's event stream: the complete list of waiting messages, or one agent event.
struct ServerStreamEvent {
  std::variant<std::vector<agent::QueuedMessage>, event::Event> value;

  static constexpr std::string_view kQueuedName = "tarnwick.queued_messages.synchronized";
  static constexpr std::string_view kAgentName = "tarnwick";

  // The event name by case and the payload's compact JSON as data; no id.
  ::internal::httpx::Event to_event() const;
  // Raises the JSON parse error of the data, the payload decoders' errors, or a Failure
  // "unrecognized event type: " + Some("<name>") / None for any other name.
  static ServerStreamEvent from_event(const ::internal::httpx::Event& e);
};

// The registration a task server posts to the daemon's /v1/task/register.
struct RegisterRequest {
  std::string id;
  std::int32_t port = 0;
  trelmont::uuid::Uuid new_id;
  std::string cwd;
  bool web_search = false;
  std::string model;

  // Keys in the order id, port, new_id, cwd, web_search, model.
  platform::json::value to_json() const;
  // Raises platform::json::DecodeError: "Expected object to deserialize RegisterRequest"; the first present
  // member that does not decode (in key order); then "Missing field <key>" for the first missing key in the
  // order web_search, port, new_id, model, id, cwd.
  static RegisterRequest from_json(const platform::json::value& v, const JsonPath& path = {});
};

// The daemon's answer to a registration: any object.
struct RegisterResponse {
  platform::json::value to_json() const { return platform::json::object(); }
  // Raises "Expected object to deserialize RegisterResponse" for anything but an object.
  static RegisterResponse from_json(const platform::json::value& v, const JsonPath& path = {});
};

}  // namespace scrivel
