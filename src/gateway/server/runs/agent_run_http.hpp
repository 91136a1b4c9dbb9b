#pragma once
// What the agent-run, pipeline, mailbox and coordination handlers share: the JSON answer and the decoding
// of a request record with its 400 "invalid_params" refusal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gateway/protocol/decode.hpp"
#include "gateway/server/core/http_error.hpp"
#include "gateway/server/core/json_answer.hpp"
#include "internal/httpx/server.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace gateway::server {

// {"total": <number of items>, <key>: <items>}, the answer of a listing.
protocol::Json counted_list(std::string_view key, boost::json::array items);

// The record, else the error `not_found(id)` raised (a 404 naming the id).
template <class T, class NotFound>
T found(std::optional<T> record, const std::string& id, NotFound not_found) {
  if (!record) throw not_found(id);
  return std::move(*record);
}

// The record decoded from `body`, or 400 "invalid_params" with "Invalid <label>: <decoding error>".
template <class T>
T decode_request_params(const protocol::Json& body, std::string_view label) {
  try {
    return protocol::decode_document<T>(body);
  } catch (const platform::json::DecodeError& e) {
    throw http_error(400, "BadRequest", "invalid_params",
                     "Invalid " + std::string(label) + ": " + e.decode_text());
  }
}

}  // namespace gateway::server
