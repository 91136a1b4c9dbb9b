#pragma once
// The front door: every model call of the system goes through `chat` or `chat_with_text_deltas` with a
// resolved model and a chat request, and gets one ChatCompletion back, whatever provider answered. The
// transport is chosen by the model's provider kind; retries happen inside the transport; the optional
// time-out covers the whole call and becomes HttpError 408 "Model request timed out after <n>ms".

#include <cstdint>
#include <optional>
#include <string>

#include "internal/pino/logger.hpp"
#include "model/model.hpp"
#include "platform/loop/async.hpp"
#include "transport/chunk_reader.hpp"
#include "transport/completion.hpp"
#include "transport/errors.hpp"
#include "transport/http.hpp"
#include "transport/request.hpp"
#include "transport/retry_notice.hpp"

namespace transport {

struct ChatOptions {
  // Default: a logger named "openai" at Info on the Discard transport, so nothing is written.
  std::optional<internal::pino::Logger> logger;
  // Top-level body keys merged last into OpenAI-compatible request bodies; the other transports ignore them.
  platform::json::object extra_body;
  // Called on the loop with each streamed text delta, in order (chat_with_text_deltas only).
  TextDeltaCallback on_text_delta;
  // None, 0 or negative: no limit.
  std::optional<std::int32_t> timeout_ms;
  // Whether an unauthorised reply may start an interactive login (device code or browser) after the token
  // renewal failed. Only terminal front ends set it; servers and jobs leave it off and get the 401.
  bool allow_interactive_login = false;
  // Told of every retry before its wait (none: the retries are silent).
  RetryNoticeCallback on_retry;

  // Settings and seams. Empty values take the defaults: the platform HTTP client, real waits between
  // attempts, the Codex backend origin "https://chatgpt.com".
  Connector connector;
  platform::Sleeper sleeper;
  std::string codex_origin;
};

platform::Task<ChatCompletion> chat_with_text_deltas(const model::Model& model, const Request& request,
                                                     ChatOptions options = {});
// chat_with_text_deltas with a callback that does nothing (options.on_text_delta is not called).
platform::Task<ChatCompletion> chat(const model::Model& model, const Request& request,
                                    ChatOptions options = {});

// What a transport gets from the front door, defaults filled.
struct TransportCall {
  const model::Model& model;
  const Request& request;
  internal::pino::Logger logger;
  platform::json::object extra_body;
  TextDeltaCallback on_text_delta;
  bool allow_interactive_login;
  Connector connector;
  platform::Sleeper sleeper;
  std::string codex_origin;
  RetryNoticeCallback on_retry;
};

platform::Task<ChatCompletion> chat_openai(const TransportCall& call);
platform::Task<ChatCompletion> chat_copilot(const TransportCall& call);
platform::Task<ChatCompletion> chat_anthropic(const TransportCall& call);
platform::Task<ChatCompletion> chat_codex(const TransportCall& call);

}  // namespace transport
