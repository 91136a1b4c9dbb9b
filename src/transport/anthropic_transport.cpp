// The Anthropic Messages transport.

#include "platform/loop/async.hpp"
#include "platform/text/utf.hpp"
#include "transport/anthropic.hpp"
#include "transport/builder.hpp"
#include "transport/chat.hpp"
#include "transport/chunk_reader.hpp"
#include "transport/errors.hpp"
#include "transport/transport_common.hpp"
#include "transport/uri.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace transport {

namespace json = platform::json;
using internal::pino::Level;

namespace {

// The transport test compares these names in order, so a reordering or an added header shows up
// there.
HeaderList anthropic_headers(const std::string& api_key) {
  return {{"x-api-key", api_key},
          {"anthropic-version", "2023-06-01"},
          {"Connection", "close"},
          {"Content-Type", "application/json"}};
}

// Reads the reply line by line; the translator turns each event into chunks and the builder
// gathers them into one completion. Both are local, so a retried attempt starts with no state from
// the last one.
platform::Task<ChatCompletion> read_anthropic_stream(const TransportCall& call, HttpReply& reply) {
  ChatCompletionBuilder builder;
  AnthropicStreamTranslator translator;
  // Asked once up front, so chunks are turned into JSON for the log only when debug logging is on.
  const bool debug = logs(call.logger, Level::Debug);
  constexpr std::string_view kPrefix = "data: ";
  bool stopped = false;
  while (auto line = co_await reply.read_line()) {
    if (line->substr(0, kPrefix.size()) != kPrefix) continue;  // "event:" lines, comments, blank lines
    std::string_view payload = std::string_view(*line).substr(kPrefix.size());
    auto event = json::parse(platform::utf::decode_strict(payload), json::kMaxDepth);
    // The type is checked for presence first, as ping-like or unknown objects need not have one.
    bool stop = event.is_object() && event.get_object().contains("type") &&
                event.get_object().at("type") == "message_stop";
    for (auto& chunk : translator.on_event(event)) {
      if (debug) co_await call.logger.debug("AnthropicChunkReceived", {{"chunk", chunk.to_json()}});
      emit_text_deltas_from_chunk(chunk, call.on_text_delta);
      builder.add_chunk(chunk);
    }
    if (stop) {
      stopped = true;
      // Reading ends at message_stop without waiting for the server to close the body.
      break;
    }
  }
  // A body that ends before message_stop (a cut connection without chunked framing) is not an answer.
  if (!stopped) throw platform::Failure("Anthropic stream ended before message_stop");
  co_return builder.to_chat_completion();
}

// One complete try: log, build, send, check the status, decode, log. Failures leave as exceptions,
// which the retry loop around it judges.
platform::Task<ChatCompletion> anthropic_attempt(const TransportCall& call) {
  co_await log_request_sent(call, "AnthropicRequestSent");
  // The body holds the whole conversation (a record of megabytes, say): it is made on a worker.
  auto body = co_await platform::run_blocking(
      [&] { return json::write(convert_to_anthropic_request(call.model, call.request).to_json()); });
  auto uri = Uri::parse(call.model.base_url + "/v1/messages");
  auto reply = co_await send_for_answer(
      connector_of(call),
      HttpCall{"POST", uri.origin(), anthropic_headers(call.model.api_key), uri.path, std::move(body)});
  const int status = reply->status();
  // The status is checked before any decoding, and the error takes the body's text with it.
  if (!is_success(status)) throw HttpError(status, co_await read_text(*reply));
  ChatCompletion completion;
  // A server may answer a streaming request with plain JSON, so the reply's own type has a say
  // too; such an answer is read whole.
  if (call.request.stream.value_or(false) && !is_json_reply(*reply)) {
    completion = co_await read_anthropic_stream(call, *reply);
  } else {
    auto text = co_await read_text(*reply);
    completion = anthropic_response_to_chat_completion(
        AnthropicResponse::from_json(json::parse(text, json::kMaxDepth)));
  }
  co_await log_response_received(call, "AnthropicResponseReceived", status, completion);
  co_return completion;
}

}  // namespace

platform::Task<ChatCompletion> chat_anthropic(const TransportCall& call) {
  // The lambda makes a fresh attempt each time, including a new request body. http_error_is_fatal
  // decides which HTTP errors end the loop: the tests see one request for 400, 401 and 403, and
  // six for 429 and 529.
  co_return co_await retry_attempts(
      call, call.model.base_url, [&]() { return anthropic_attempt(call); }, http_error_is_fatal);
}

}  // namespace transport
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
