// The OpenAI-compatible transport: any provider speaking Chat Completions, and the suite's local model
// gateway.

#include "platform/loop/async.hpp"
#include "platform/text/utf.hpp"
#include "plugin/portavel/portavel.hpp"
#include "transport/builder.hpp"
#include "transport/chat.hpp"
#include "transport/chunk_reader.hpp"
#include "transport/errors.hpp"
#include "transport/openai_route.hpp"
#include "transport/transport_common.hpp"
#include "transport/uri.hpp"
#include "trelmont/os/os.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace transport {

namespace json = platform::json;
using internal::pino::Level;

namespace {

std::string current_root() {
  try {
    return trelmont::os::cwd();
  } catch (const std::exception&) {
    return ".";
  }
}

// The chat URL of the current directory's suite gateway, or nothing. Discovery hands out loopback gateways
// only: a gateway elsewhere would receive every prompt of the process without the provider's own endpoint.
// When the suite status names such an address the request goes to the provider, and a warning says why.
platform::Task<std::optional<std::string>> discover_gateway_chat_url(const internal::pino::Logger& logger) {
  const std::string root = current_root();
  auto named = co_await plugin::portavel::portavel_status_base_url_for_workspace_root(root);
  if (!named) co_return std::nullopt;
  if (!plugin::portavel::is_loopback_base_url(*named)) {
    // Discovery never fails the call; a log that cannot be written loses only this warning.
    (void)co_await platform::failure_of([&]() -> platform::Task<void> {
      // The reason is judged by the host alone; the URL is shown without its user information.
      const bool foreign_host = plugin::portavel::gateway_refusal(*named) == "is not a loopback address";
      co_await logger.warn(foreign_host ? "Ignoring model gateway that is not on a loopback address"
                                        : "Ignoring model gateway whose URL carries user information",
                           {{"base_url", plugin::portavel::url_without_userinfo(*named)}});
    });
    co_return std::nullopt;
  }
  auto client = co_await plugin::portavel::discover_from_suite_status();
  if (!client) co_return std::nullopt;
  co_return client->base_url + "/brackwell/v1/chat/completions";
}

// The request's text with the gateway's stream flag and the extra body members set on it, written from the
// request without a JSON copy of the history.
std::string request_body(const TransportCall& call, bool via_portavel) {
  json::object overrides;
  if (via_portavel) overrides["stream"] = true;
  for (const auto& kv : call.extra_body) overrides[kv.key()] = kv.value();
  return call.request.to_json_text(overrides);
}

platform::Task<ChatCompletion> read_openai_stream(const TransportCall& call, HttpReply& reply, int status) {
  ChatCompletionBuilder builder;
  ChunkReader reader(reply);
  const bool debug = logs(call.logger, Level::Debug);
  while (auto chunk = co_await reader.read()) {
    if (debug) co_await call.logger.debug("ChunkReceived", {{"chunk", chunk->to_json()}});
    if (call.on_text_delta) emit_text_deltas_from_chunk(*chunk, call.on_text_delta);
    builder.add_chunk(*chunk);
  }
  reader.require_complete();
  co_return builder.to_chat_completion();
}

platform::Task<ChatCompletion> openai_attempt(const TransportCall& call,
                                              const std::optional<std::string>& gateway) {
  auto route = openai_chat_route_for_model(call.model, gateway);
  if (logs(call.logger, Level::Debug)) {
    co_await call.logger.debug(
        "RequestSent", {{"model", model_log_object(call.model)},
                        {"route", json::object{{"url", route.url}, {"via_portavel", route.via_portavel}}},
                        {"request", call.request.to_json()}});
  }
  auto uri = Uri::parse(route.url);
  // The body holds the whole conversation (a record of megabytes, say): it is written on a worker.
  auto body = co_await platform::run_blocking([&] { return request_body(call, route.via_portavel); });
  auto reply = co_await send_for_answer(
      connector_of(call), HttpCall{"POST", uri.origin(), route.headers, uri.path, std::move(body)});
  const int status = reply->status();
  if (!is_success(status)) throw HttpError(status, co_await read_text(*reply));

  ChatCompletion completion;
  if ((route.via_portavel || call.request.stream.value_or(false)) && !is_json_reply(*reply)) {
    completion = co_await read_openai_stream(call, *reply, status);
  } else {
    auto text = co_await read_text(*reply);
    completion = ChatCompletion::from_json(json::parse(text, json::kMaxDepth));
  }
  co_await log_response_received(call, "ResponseReceived", status, completion);
  co_return completion;
}

}  // namespace

platform::Task<ChatCompletion> chat_openai(const TransportCall& call) {
  auto gateway = co_await discover_gateway_chat_url(call.logger);
  co_return co_await retry_attempts(
      call, gateway.value_or(call.model.base_url), [&]() { return openai_attempt(call, gateway); },
      http_error_is_fatal);
}

}  // namespace transport
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
