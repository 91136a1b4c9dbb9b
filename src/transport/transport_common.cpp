#include "transport/transport_common.hpp"

#include "internal/text/text.hpp"
#include "platform/utf.hpp"
#include "transport/errors.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace transport {

platform::RetryPolicy transport_retry_policy() { return platform::RetryPolicy{1000, 2.0, 16000, 5}; }

bool http_status_is_fatal(int status) {
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

bool http_error_is_fatal(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const HttpError& h) {
    return http_status_is_fatal(h.code());
  } catch (...) {
    return false;
  }
}

bool is_success(int status) { return status >= 200 && status <= 299; }

bool is_json_reply(const HttpReply& reply) {
  for (const auto& [name, value] : reply.headers()) {
    if (internal::text::ascii_lower(name) != "content-type") continue;
    std::string_view media = std::string_view(value).substr(0, value.find(';'));
    return internal::text::ascii_lower(trim_blank(media)) == "application/json";
  }
  return false;
}

platform::Task<std::string> read_text(HttpReply& reply) {
  std::string body = co_await reply.read_all();
  co_return platform::utf::decode_strict(body);
}

platform::json::object model_log_object(const model::Model& model) {
  platform::json::object obj;
  obj["name"] = model.model_name;
  obj["base_url"] = model.base_url;
  return obj;
}

bool logs(const internal::pino::Logger& logger, internal::pino::Level level) {
  return logger.enabled(level) && logger.transport()->kind() != internal::pino::Transport::Kind::Discard;
}

platform::Task<void> log_request_sent(const TransportCall& call, std::string event) {
  if (!logs(call.logger, internal::pino::Level::Debug)) co_return;
  co_await call.logger.debug(std::move(event),
                             {{"model", model_log_object(call.model)}, {"request", call.request.to_json()}});
}

platform::Task<void> log_response_received(const TransportCall& call, std::string event, int status,
                                           const ChatCompletion& completion) {
  if (!logs(call.logger, internal::pino::Level::Debug)) co_return;
  co_await call.logger.debug(std::move(event), {{"model", model_log_object(call.model)},
                                                {"response_code", status},
                                                {"response_body", completion.to_json()}});
}

Connector connector_of(const TransportCall& call) {
  return call.connector ? call.connector : default_connector();
}

}  // namespace transport
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
