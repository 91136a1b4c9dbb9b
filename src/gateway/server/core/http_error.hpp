#pragma once
// The error gateway HTTP handlers raise: a status, the reason phrase sent as it is, and a JSON body. The
// router writes it with "Content-Type: application/json".

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "gateway/protocol/decode.hpp"
#include "gateway/protocol/records.hpp"
#include "internal/httpx/error_answer.hpp"

namespace gateway::server {

class HttpError : public std::runtime_error, public internal::httpx::ErrorAnswer {
 public:
  HttpError(std::int32_t status, std::string reason, std::string body)
      : std::runtime_error(body), ErrorAnswer(status, std::move(reason), std::move(body)) {}
};
// The error with the body serialised compactly.
HttpError json_error(std::int32_t status, std::string reason, const protocol::Json& body);
// {"error": {"code", "message"}}.
protocol::Json error_body(std::string_view code, std::string_view message);
// json_error with error_body.
HttpError http_error(std::int32_t status, std::string reason, std::string_view code,
                     std::string_view message);
// http_error with 400 "BadRequest": the code and message given, or those of the refusal.
HttpError bad_request(std::string_view code, std::string_view message);
HttpError bad_request(const protocol::ErrorShape& error);

// How the gateway answers a failure that is no HttpError (a store's, the file system's): 507 "Insufficient
// Storage" with the code "insufficient_storage" when the disk or the quota is full, else 500 "Internal
// Server Error" with "internal_error"; the message names the cause in a person's words.
struct FailureAnswer {
  std::int32_t status = 500;
  std::string reason;
  std::string code;
  std::string message;
};
FailureAnswer failure_answer(std::exception_ptr failure);

// The JSON value of a request body: 400 "invalid_utf8" for a body that is not UTF-8, 400 `parse_code` with
// `parse_prefix` and the parser's message for one that is no JSON.
protocol::Json parse_request_json(const std::string& body, std::string_view parse_code,
                                  std::string_view parse_prefix);

}  // namespace gateway::server
