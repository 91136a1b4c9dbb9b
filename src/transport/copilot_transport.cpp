// The Copilot transport: Chat Completions with a short-lived Copilot API token and editor-identity headers.

#include <optional>
#include <utility>

#include "oauth/copilot/credentials.hpp"
#include "platform/loop/async.hpp"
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

namespace {

struct CopilotCells {
  std::string token;
  bool renewal_tried = false;
  // The token was just renewed after a 401: the 401 is retried once with it.
  bool renewed = false;
};

std::string initiator_of(const Request& request) {
  for (const auto& m : request.messages)
    if (m.is_assistant() || m.is_tool()) return "agent";
  for (const auto& m : request.message_views)
    if (m.role == ChatCompletionMessageParam::Role::Assistant ||
        m.role == ChatCompletionMessageParam::Role::Tool)
      return "agent";
  return "user";
}

HeaderList copilot_headers(const std::string& token, const std::string& initiator) {
  return {{"Authorization", "Bearer " + token},
          {"Content-Type", "application/json"},
          {"Connection", "close"},
          {"User-Agent", "GitHubCopilotChat/0.32.4"},
          {"Editor-Version", "vscode/1.105.1"},
          {"Editor-Plugin-Version", "copilot-chat/0.32.4"},
          {"Copilot-Integration-Id", "vscode-chat"},
          {"Openai-Intent", "conversation-edits"},
          {"X-Initiator", initiator}};
}

// Renews the token after the first 401 of the call; every branch ends the attempt with a 401, which the retry
// policy retries after its wait when the token was renewed, and otherwise is the call's failure.
platform::Task<void> handle_unauthorised(const TransportCall& call, CopilotCells& cells,
                                         const std::string& body) {
  co_await call.logger.info("Received 401, attempting to refresh Copilot token");
  std::optional<oauth::copilot::Credentials> refreshed;
  if (!co_await platform::failure_of(oauth::copilot::refresh_and_save_credentials(), refreshed)) {
    cells.token = refreshed->copilot_token;
    co_await call.logger.info("Copilot token refreshed successfully, retrying request");
    cells.renewed = true;
    throw HttpError(401, body);
  }
  if (!call.allow_interactive_login) throw HttpError(401, body);
  co_await call.logger.info("Copilot refresh failed, triggering re-login flow");
  std::string error;
  try {
    auto fresh = co_await oauth::copilot::start_oauth_flow_for_workspace_root(oauth::copilot::get_home());
    cells.token = fresh.copilot_token;
  } catch (const std::exception& e) {
    error = platform::error_text(e);
  }
  if (error.empty()) {
    co_await call.logger.info("Copilot re-login successful, retrying request");
    cells.renewed = true;
    throw HttpError(401, body);
  }
  co_await call.logger.error("Copilot re-login failed", {{"error", error}});
  throw HttpError(401, "Copilot re-login failed: " + error);
}

platform::Task<ChatCompletion> copilot_attempt(const TransportCall& call, CopilotCells& cells) {
  co_await log_request_sent(call, "CopilotRequestSent");
  auto uri = Uri::parse(call.model.base_url + "/chat/completions");
  // The body holds the whole conversation (a record of megabytes, say): it is written on a worker.
  auto request_text = co_await platform::run_blocking([&] { return call.request.to_json_text(); });
  auto reply = co_await send_for_answer(
      connector_of(call),
      HttpCall{"POST", uri.origin(), copilot_headers(cells.token, initiator_of(call.request)), uri.path,
               std::move(request_text)});
  const int status = reply->status();
  if (is_success(status)) {
    if (call.request.stream.value_or(false) && !is_json_reply(*reply)) {
      ChatCompletionBuilder builder;
      ChunkReader reader(*reply);
      while (auto chunk = co_await reader.read()) {
        emit_text_deltas_from_chunk(*chunk, call.on_text_delta);
        builder.add_chunk(*chunk);
      }
      reader.require_complete();
      co_return builder.to_chat_completion();
    }
    co_return ChatCompletion::from_json(json::parse(co_await read_text(*reply), json::kMaxDepth));
  }
  auto body = co_await read_text(*reply);
  if (status == 401 && !cells.renewal_tried) {
    cells.renewal_tried = true;
    co_await handle_unauthorised(call, cells, body);
  }
  throw HttpError(status, body);
}

}  // namespace

platform::Task<ChatCompletion> chat_copilot(const TransportCall& call) {
  CopilotCells cells;
  try {
    cells.token = (co_await oauth::copilot::get_valid_credentials()).copilot_token;
  } catch (const std::exception& e) {
    throw HttpError(401, "Failed to get Copilot credentials: " + platform::error_text(e));
  }
  co_return co_await retry_attempts(
      call, call.model.base_url, [&]() { return copilot_attempt(call, cells); },
      [&cells](std::exception_ptr e) {
        return !std::exchange(cells.renewed, false) && http_error_is_fatal(e);
      });
}

}  // namespace transport
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
