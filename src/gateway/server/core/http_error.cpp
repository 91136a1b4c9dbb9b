#include "gateway/server/core/http_error.hpp"

#include <boost/json.hpp>

#include "platform/json.hpp"

namespace gateway::server {

HttpError json_error(std::int32_t status, std::string reason, const protocol::Json& body) {
  return HttpError(status, std::move(reason), platform::json::write(body));
}

protocol::Json error_body(std::string_view code, std::string_view message) {
  boost::json::object inner;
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

}  // namespace gateway::server
