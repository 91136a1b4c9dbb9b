/*
 * Turns failures into the JSON error answers of the gateway's HTTP handlers. The bad_request
 * overloads go through http_error to json_error, which returns the exception for the caller to
 * throw; failure_answer only returns a description, and parse_request_json throws by itself.
 */
#include "gateway/server/core/http_error.hpp"

#include <boost/json.hpp>

#include "platform/disk_full.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"
#include "tarnwick/tarnwick.hpp"

namespace gateway::server {

HttpError json_error(std::int32_t status, std::string reason, const protocol::Json& body) {
  // The serialised body is also the exception's what() text.
  return HttpError(status, std::move(reason), platform::json::write(body));
}

protocol::Json error_body(std::string_view code, std::string_view message) {
  boost::json::object inner;
  // Boost.JSON objects keep insertion order, so code comes before message.
  inner.emplace("code", code);
  inner.emplace("message", message);
  boost::json::object outer;
  outer.emplace("error", std::move(inner));
  return outer;
}

HttpError http_error(std::int32_t status, std::string reason, std::string_view code,
                     std::string_view message) {
  return json_error(status, std::move(reason), error_body(code, message));
}

HttpError bad_request(std::string_view code, std::string_view message) {
  return http_error(400, "BadRequest", code, message);
}

HttpError bad_request(const protocol::ErrorShape& error) { return bad_request(error.code, error.message); }

FailureAnswer failure_answer(std::exception_ptr failure) {
  const std::string cause = tarnwick::failure_line(failure);
  // Both answers carry the cause; only a full disk gets 507.
  if (platform::is_disk_full(failure))
    return {507, "Insufficient Storage", "insufficient_storage", "Storage is full: " + cause};
  return {500, "Internal Server Error", "internal_error", "Request failed: " + cause};
}

protocol::Json parse_request_json(const std::string& body, std::string_view parse_code,
                                  std::string_view parse_prefix) {
  // Checked before parsing, so bad encoding gets its own code, not the caller's parse_code.
  if (!platform::utf::is_valid(body)) throw bad_request("invalid_utf8", "Invalid UTF-8 in request body");
  try {
    return platform::json::parse(body);
  } catch (const platform::json::ParseError& e) {
    // Only ParseError becomes a 400; other exceptions pass through unchanged.
    throw bad_request(parse_code, std::string(parse_prefix) + e.text());
  }
}

}  // namespace gateway::server
