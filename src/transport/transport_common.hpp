#pragma once
// Rules the transports share: the retry policy, the fatal-error rules, reading a reply body as UTF-8, and the
// "model" object of the log events (name and base URL only: no credential ever reaches a log record).

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "internal/pino/logger.hpp"
#include "model/model.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "transport/chat.hpp"
#include "transport/http.hpp"

namespace transport {

// Exponential, 1000 ms, factor 2.0, at most 16000 ms, at most 5 retries.
platform::RetryPolicy transport_retry_policy();

// Runs `attempt` under the transport retry policy, `is_fatal` deciding which failures end the call at once.
// Before each wait for the next attempt the call's retry notice is told which server failed (`server_url`'s
// host and port), how, and when the next attempt starts.
platform::Task<ChatCompletion> retry_attempts(const TransportCall& call, std::string server_url,
                                              std::function<platform::Task<ChatCompletion>()> attempt,
                                              std::function<bool(std::exception_ptr)> is_fatal);
// The notice of a failed attempt: "the model server <server> <failure>; trying again in <wait> (<next> of
// <attempts>)".
RetryNotice retry_notice(const std::string& server_url, std::exception_ptr failure, std::int64_t wait_ms,
                         int next_attempt, int attempts);

// Whether no retry can mend an answer of `status`: every 4xx except 408 and 429 (a wrong key, a refused or
// malformed request). A 408, a 429, a 5xx and a dropped or refused connection are retried.
bool http_status_is_fatal(int status);
// An HttpError whose status is fatal, or an answer refused for passing its bound (AnswerTooLarge); any other
// failure is retried.
bool http_error_is_fatal(std::exception_ptr e);

bool is_success(int status);
// Sends a model request through `connector` with the bound on its answer (kAnswerBytes, in all): a read of
// the reply that would pass it raises AnswerTooLarge naming the server (the host and port of the call's
// origin), whatever connector serves the call.
platform::Task<std::unique_ptr<HttpReply>> send_for_answer(Connector connector, HttpCall http);

// Whether the reply's Content-Type is application/json (parameters and ASCII case ignored): a provider that
// answers a streamed request with one whole completion.
bool is_json_reply(const HttpReply& reply);
// The whole body decoded strictly as UTF-8.
platform::Task<std::string> read_text(HttpReply& reply);

// {"name": model_name, "base_url": base_url}
platform::json::object model_log_object(const model::Model& model);
// Whether a record at `level` reaches a file or the console (so costly fields are built only when needed).
bool logs(const internal::pino::Logger& logger, internal::pino::Level level);

// The debug record `event` of a request about to be sent: {"model", "request"}. Nothing is built when debug
// records reach no file or console.
platform::Task<void> log_request_sent(const TransportCall& call, std::string event);
// The debug record `event` of a whole reply: {"model", "response_code", "response_body"}, built only when
// debug records are kept.
platform::Task<void> log_response_received(const TransportCall& call, std::string event, int status,
                                           const ChatCompletion& completion);

// The connector of the call: the caller's or the platform client's.
Connector connector_of(const TransportCall& call);

}  // namespace transport
