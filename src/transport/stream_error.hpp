#pragma once
// Errors a provider reports inside a stream that had already begun with a 200: OpenAI-compatible servers send
// `data: {"error": {...}}`, the Responses API an "error" or "response.failed" event, Anthropic an "error"
// event. Each is read as the provider's error and raised as the HttpError the same error would have been as
// an HTTP status, so the transports' retry rules judge it the same way.

#include <optional>
#include <string>

#include "platform/json/value.hpp"

namespace transport {

struct StreamError {
  std::string message;        // the error's message, or the caller's fallback text
  std::string type;           // its "type", else a "code" that is not a status; empty when neither
  std::optional<int> status;  // an HTTP status the error carries as "status" or "code" (100 to 599)

  // The message, followed by " (" type ")" when a type is known.
  std::string text() const;
  // The status the error counts as: its own; without one, 400 when the type says the request is invalid
  // ("invalid_request_error", "invalid_prompt"), else 502 (a failed upstream answer, retried by every
  // transport).
  int http_status() const;
  // HttpError {http_status(), text()}.
  [[noreturn]] void raise() const;
};

// Reads an error object ({"message", "type", "code", "status"}; a string is taken as the message). The
// event's own "type" is not the error's: `event_type` names it so it is left out (empty: none to leave out).
StreamError stream_error_of(const platform::json::value& error, std::string fallback_message,
                            std::string_view event_type = {});

// A Chat Completions data payload that is an error object ({"error": ...} without "choices"), or nothing.
std::optional<StreamError> chat_stream_error(const platform::json::value& payload);

}  // namespace transport
