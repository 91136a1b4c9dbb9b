// The Codex Responses transport: the ChatGPT backend with the OAuth access token of the user's login.

#include "transport/codex.hpp"

#include <utility>

#include "oauth/codex/credentials.hpp"
#include "platform/loop/async.hpp"
#include "platform/text/utf.hpp"
#include "transport/chat.hpp"
#include "transport/errors.hpp"
#include "transport/responses_conversion.hpp"
#include "transport/stream_error.hpp"
#include "transport/transport_common.hpp"
#include "transport/uri.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace transport {

namespace json = platform::json;
using internal::pino::Level;

namespace {

const json::value* path_value(const json::value& v, std::initializer_list<std::string_view> keys) {
  const json::value* cur = &v;
  for (auto k : keys) {
    const auto* obj = cur->if_object();
    if (!obj) return nullptr;
    cur = obj->if_contains(k);
    if (!cur) return nullptr;
  }
  return cur;
}

}  // namespace

std::string response_stream_error_message(const json::value& event) {
  for (auto keys : {std::initializer_list<std::string_view>{"error", "error", "message"},
                    std::initializer_list<std::string_view>{"error", "message"},
                    std::initializer_list<std::string_view>{"response", "error", "message"},
                    std::initializer_list<std::string_view>{"response", "message"},
                    std::initializer_list<std::string_view>{"message"}}) {
    const auto* v = path_value(event, keys);
    if (v && v->is_string()) return string_of(*v);
  }
  return "Codex response stream ended without a completed response";
}

std::optional<ResponseStreamEvent> parse_response_stream_line(std::string_view line) {
  constexpr std::string_view kPrefix = "data: ";
  // The body is text: bytes that are not UTF-8 are a read failure (the attempt is retried), not a line to
  // skip.
  if (!platform::utf::is_valid(line)) platform::utf::decode_strict(line);  // raises Utf8Error
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  auto text = trim_blank(line.substr(kPrefix.size()));
  if (text == "[DONE]") return ResponseStreamEvent{ResponseStreamEvent::Kind::Completed, {}, {}, {}};
  json::value v;
  try {
    v = json::parse(text, json::kMaxDepth);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto* type = path_value(v, {"type"});
  if (!type || !type->is_string()) return std::nullopt;
  const auto& t = type->get_string();
  if (t == "response.output_text.delta") {
    const auto* d = path_value(v, {"delta"});
    if (d && d->is_string())
      return ResponseStreamEvent{ResponseStreamEvent::Kind::TextDelta, string_of(*d), {}, {}};
    return std::nullopt;
  }
  if (t == "response.content_part.delta") {
    const auto* d = path_value(v, {"delta", "text"});
    if (d && d->is_string())
      return ResponseStreamEvent{ResponseStreamEvent::Kind::TextDelta, string_of(*d), {}, {}};
    return std::nullopt;
  }
  if (t == "response.output_item.done") {
    const auto* item = path_value(v, {"item"});
    if (!item) return std::nullopt;
    try {
      return ResponseStreamEvent{
          ResponseStreamEvent::Kind::OutputItemDone, {}, responses::ResponseItem::from_json(*item), {}};
    } catch (const json::DecodeError&) {
      return std::nullopt;  // reasoning items and other kinds
    }
  }
  if (t == "response.completed") return ResponseStreamEvent{ResponseStreamEvent::Kind::Completed, {}, {}, {}};
  if (t == "response.failed" || t == "response.incomplete" || t == "error") {
    // The error object: nested under "error" or the response, else the event itself.
    const json::value* error = &v;
    for (auto keys : {std::initializer_list<std::string_view>{"error", "error"},
                      std::initializer_list<std::string_view>{"error"},
                      std::initializer_list<std::string_view>{"response", "error"}}) {
      const auto* e = path_value(v, keys);
      if (e && e->is_object()) {
        error = e;
        break;
      }
    }
    auto failure = stream_error_of(*error, response_stream_error_message(v), error == &v ? t : "");
    failure.message = response_stream_error_message(v);
    return ResponseStreamEvent{ResponseStreamEvent::Kind::Failed, failure.text(), {}, failure.http_status()};
  }
  return std::nullopt;
}

platform::Task<std::optional<ResponseStreamEvent>> ResponseStreamEventReader::read() {
  while (auto line = co_await body_.read_line()) {
    if (auto event = parse_response_stream_line(*line)) co_return event;
  }
  co_return std::nullopt;
}

ChatCompletion codex_stream_result_to_chat_completion(const std::string& model_name,
                                                      const CodexStreamResult& r) {
  ChatCompletionMessage message;
  bool saw_message = false;
  for (const auto& item : r.items) {
    if (item.kind == responses::ResponseItem::Kind::FunctionCall) {
      message.tool_calls.push_back(tool_call(item.call_id, item.name, item.arguments));
    } else {
      saw_message = true;
      MessageContent parts;
      for (const auto& p : item.content) parts.push_back(text_content_part(p.text));
      message.content = extract_text_content(parts);
    }
  }
  if (!saw_message && !r.text_deltas.empty()) {
    std::string text;
    for (const auto& d : r.text_deltas) text += d;
    message.content = std::move(text);
  }
  auto reason = message.tool_calls.empty() ? ChatCompletionChoiceFinishReason::Stop
                                           : ChatCompletionChoiceFinishReason::ToolCalls;
  ChatCompletion c;
  c.id = "codex-response";
  c.model = model_name;
  c.created = 0;
  c.choices.push_back({reason, 0, std::move(message)});
  return c;
}

HeaderList codex_request_headers(const std::string& access_token) {
  return {{"Authorization", "Bearer " + access_token},
          {"Content-Type", "application/json"},
          {"Accept", "text/event-stream"},
          {"originator", "tarnwick"},
          {"User-Agent", "tarnwick/0.1.0"}};
}

platform::Task<CodexStreamResult> do_codex_stream_request(const Connector& connector,
                                                          const std::string& origin,
                                                          const std::string& access_token,
                                                          const responses::ResponsesRequest& request,
                                                          const TextDeltaCallback& on_delta) {
  // The body holds the whole conversation (a record of megabytes, say): it is made on a worker.
  auto body = co_await platform::run_blocking([&] {
    auto object = request.to_json().as_object();
    object["stream"] = true;
    return json::write(object);
  });
  auto uri = Uri::parse(origin);
  auto reply =
      co_await send_for_answer(connector, HttpCall{"POST", uri.origin(), codex_request_headers(access_token),
                                                   "/backend-api/codex/responses", std::move(body)});
  const int status = reply->status();
  if (!is_success(status)) throw HttpError(status, "API request failed: " + co_await read_text(*reply));
  CodexStreamResult result;
  ResponseStreamEventReader reader(*reply);
  while (auto event = co_await reader.read()) {
    switch (event->kind) {
      case ResponseStreamEvent::Kind::TextDelta:
        result.text_deltas.push_back(event->text);
        if (on_delta) on_delta(event->text);
        break;
      case ResponseStreamEvent::Kind::OutputItemDone:
        result.items.push_back(std::move(*event->item));
        break;
      case ResponseStreamEvent::Kind::Failed:
        // Judged like the same error as an HTTP status (StreamError::http_status).
        throw HttpError(event->status.value_or(502), event->text);
      case ResponseStreamEvent::Kind::Completed:
        co_return result;
    }
  }
  // The body ended before response.completed: what arrived is a cut answer, not the reply.
  throw platform::Failure("Codex stream ended before response.completed");
}

namespace {

struct CodexCells {
  std::string access_token;
  std::string account_id;
  bool refresh_attempted = false;
  // The tokens were just renewed after a 401: the 401 is retried once with them.
  bool renewed = false;
};

platform::Task<void> recover_unauthorised(const TransportCall& call, CodexCells& cells,
                                          const HttpError& original) {
  co_await call.logger.info("Received 401, attempting to refresh token");
  cells.refresh_attempted = true;
  bool refreshed = false;
  try {
    auto fresh = co_await oauth::codex::refresh_and_save_credentials();
    cells.access_token = fresh.accessToken;
    cells.account_id = fresh.accountId;
    refreshed = true;
  } catch (const std::exception&) {
    // ignored: a failed refresh goes on to the re-login below
  }
  if (refreshed) {
    co_await call.logger.info("Token refreshed successfully, retrying request");
    cells.renewed = true;
    throw original;
  }
  if (!call.allow_interactive_login) throw original;
  co_await call.logger.info("Refresh failed, triggering re-login flow");
  std::string error;
  try {
    auto fresh = co_await oauth::codex::start_oauth_flow_for_workspace_root(oauth::codex::get_home());
    cells.access_token = fresh.accessToken;
    cells.account_id = fresh.accountId;
  } catch (const std::exception& e) {
    error = platform::error_text(e);
  }
  if (error.empty()) {
    co_await call.logger.info("Re-login successful, retrying request");
    cells.renewed = true;
    throw original;
  }
  co_await call.logger.error("Re-login failed", {{"error", error}});
  throw HttpError(401, "Re-login failed: " + error);
}

platform::Task<ChatCompletion> codex_attempt(const TransportCall& call, CodexCells& cells) {
  co_await log_request_sent(call, "CodexRequestSent");
  auto body = codex_responses_request(call.model, call.request);
  std::optional<HttpError> unauthorised;
  try {
    auto result = co_await do_codex_stream_request(connector_of(call), call.codex_origin, cells.access_token,
                                                   body, call.on_text_delta);
    auto completion = codex_stream_result_to_chat_completion(call.model.model_name, result);
    if (logs(call.logger, Level::Debug)) {
      co_await call.logger.debug("CodexResponseReceived", {{"model", model_log_object(call.model)},
                                                           {"response", completion.to_json()}});
    }
    co_return completion;
  } catch (const HttpError& e) {
    if (e.code() != 401 || cells.refresh_attempted) throw;
    unauthorised = e;
  }
  co_await recover_unauthorised(call, cells, *unauthorised);
  throw *unauthorised;
}

}  // namespace

platform::Task<ChatCompletion> chat_codex(const TransportCall& call) {
  CodexCells cells;
  bool stored = false;
  try {
    auto creds = co_await oauth::codex::load_credentials_for_workspace_root(oauth::codex::get_home());
    cells.access_token = creds.accessToken;
    cells.account_id = creds.accountId;
    stored = true;
  } catch (const std::exception&) {
    // ignored: without stored credentials the model's own tokens are used
  }
  if (!stored) {
    if (!call.model.access_token || !call.model.account_id)
      throw HttpError(401,
                      "Missing access_token/account_id for CodexOAuth model and no saved credentials found");
    cells.access_token = *call.model.access_token;
    cells.account_id = *call.model.account_id;
  }
  co_return co_await retry_attempts(
      call, call.codex_origin, [&]() { return codex_attempt(call, cells); },
      [&cells](std::exception_ptr e) {
        return !std::exchange(cells.renewed, false) && http_error_is_fatal(e);
      });
}

}  // namespace transport
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
