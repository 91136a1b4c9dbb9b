#pragma once
// The frames of the gateway's RPC endpoint: a request ("req") carries an id, a method and optional params;
// a response ("res") the id, ok, payload and error; an event ("evt") a name and a payload.

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "gateway/protocol/records.hpp"

namespace gateway::protocol {

struct RequestFrame {
  std::string id;
  std::string method;
  std::optional<Json> params;  // a present null is a value
  Json to_json() const;
};

struct ResponseFrame {
  std::string id;
  bool ok = false;
  std::optional<Json> payload;
  std::optional<ErrorShape> error;
  // All five members, payload and error written as null when absent.
  Json to_json() const;
  static ResponseFrame success(std::string id, Json payload);
  static ResponseFrame failure(std::string id, ErrorShape error);
};

struct EventFrame {
  std::string event;
  std::optional<Json> payload;
  Json to_json() const;
};

// The failed answer to `request`: its id and an error of only a code and a message.
ResponseFrame refuse(const RequestFrame& request, std::string code, std::string message);

using GatewayFrame = std::variant<RequestFrame, ResponseFrame, EventFrame>;

// A value that is not a frame: the message is one of the fixed frame-reader texts.
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads one frame; raises FrameError ("Invalid frame format", "Invalid frame type", "Missing or invalid id",
// "Missing or invalid method", "Missing or invalid ok", "Missing or invalid event").
GatewayFrame parse_frame(const Json& value);

}  // namespace gateway::protocol
