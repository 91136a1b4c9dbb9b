#include "transport/transport_common.hpp"

#include <utility>

#include "internal/text/text.hpp"
#include "platform/error.hpp"
#include "platform/http/common.hpp"
#include "platform/text/utf.hpp"
#include "transport/errors.hpp"
#include "transport/uri.hpp"
#include "trelmont/fsx/read_bounds.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace transport {

platform::RetryPolicy transport_retry_policy() { return platform::RetryPolicy{1000, 2.0, 16000, 5}; }

namespace {

// The host and port of a URL, without the user information before an "@"; the text itself when it is no URL.
std::string server_of(const std::string& url) {
  std::string authority;
  try {
    authority = Uri::parse(url).authority;
  } catch (const InvalidUri&) {
    authority = url;
  }
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  return authority;
}

// What went wrong with an attempt, in words that follow "the model server <host:port> ".
std::string failure_words(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError& e) {
    return "answered HTTP " + std::to_string(e.code());
  } catch (const platform::TimeoutError&) {
    return "did not answer in time";
  } catch (const std::exception& e) {
    const std::string text = platform::error_text(e);
    if (text.find("Connection refused") != std::string::npos) return "refused the connection";
    if (text.starts_with("resolving ")) return "could not be found";
    if (text.starts_with("sending the request") || text.starts_with("reading the response") ||
        text.find("Connection reset") != std::string::npos || text.find("end of stream") != std::string::npos)
      return "dropped the connection";
    return "failed: " + text;
  } catch (...) {
    return "failed";
  }
}

std::string wait_words(std::int64_t ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

RetryNotice retry_notice(const std::string& server_url, std::exception_ptr failure, std::int64_t wait_ms,
                         int next_attempt, int attempts) {
  RetryNotice n;
  n.server = server_of(server_url);
  n.failure = failure_words(failure);
  n.wait_ms = wait_ms;
  n.next_attempt = next_attempt;
  n.attempts = attempts;
  n.text = "the model server " + n.server + " " + n.failure + "; trying again in " + wait_words(wait_ms) +
           " (" + std::to_string(next_attempt) + " of " + std::to_string(attempts) + ")";
  return n;
}

namespace {

// Tells the call's notice of retry number `retry` (from 1), then waits `ms`.
platform::Task<void> notice_and_wait(const TransportCall& call, const std::string& server_url,
                                     std::exception_ptr failure, std::int64_t ms, int retry,
                                     const platform::RetryPolicy& policy) {
  if (call.on_retry) {
    const RetryNotice notice = retry_notice(server_url, failure, ms, retry + 1, policy.max_retries + 1);
    // What the notice fails with is not the call's failure; a cancel still ends the call at once.
    if (auto error = co_await platform::failure_of(call.on_retry(notice));
        error && platform::is_cancellation(error))
      std::rethrow_exception(error);
  }
  if (call.sleeper) {
    co_await call.sleeper(ms);
  } else {
    co_await platform::sleep_ms(ms);
  }
}

}  // namespace

platform::Task<ChatCompletion> retry_attempts(const TransportCall& call, std::string server_url,
                                              std::function<platform::Task<ChatCompletion>()> attempt,
                                              std::function<bool(std::exception_ptr)> is_fatal) {
  const platform::RetryPolicy policy = transport_retry_policy();
  // The retry loop asks whether a failure is fatal before it waits: the failure is kept for the notice.
  std::exception_ptr last;
  int retries = 0;
  auto judge = [&last, &is_fatal](std::exception_ptr e) {
    last = e;
    return is_fatal && is_fatal(e);
  };
  platform::Sleeper wait = [&](std::int64_t ms) {
    return notice_and_wait(call, server_url, last, ms, ++retries, policy);
  };
  co_return co_await platform::retry<ChatCompletion>(policy, std::move(attempt), judge, std::move(wait));
}

bool http_status_is_fatal(int status) {
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

bool http_error_is_fatal(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const HttpError& h) {
    return http_status_is_fatal(h.code());
  } catch (const AnswerTooLarge&) {
    // An answer past the bound on what is read of it: the next one would be refused the same way.
    return true;
  } catch (...) {
    return false;
  }
}

namespace {

static_assert(kAnswerBytes ==
                  trelmont::fsx::bounds::kConversationFileBytes - trelmont::fsx::bounds::kPromptFileBytes,
              "an answer taken is kept beside its prompt in a conversation that can be read back");

// A model server's reply whose reads stop at the answer's bound, the refusal naming the server. The reads
// the connector was asked to bound are counted here again, so a connector that does not bound them still
// cannot hand over more than one line past it.
class BoundedReply final : public HttpReply {
 public:
  BoundedReply(std::unique_ptr<HttpReply> reply, std::string server)
      : reply_(std::move(reply)), server_(std::move(server)) {}

  int status() const override { return reply_->status(); }
  const HeaderList& headers() const override { return reply_->headers(); }

  platform::Task<std::optional<std::string>> read_line() override {
    std::optional<std::string> line;
    // Caught by hand: only the HTTP layer's refusal of the body becomes the answer's refusal.
    try {
      line = co_await reply_->read_line();
    } catch (const platform::http::BodyTooLarge&) {
      refuse();
    }
    if (line) take(line->size() + 1);
    co_return line;
  }

  platform::Task<std::string> read_all() override {
    std::string body;
    // Caught by hand: only the HTTP layer's refusal of the body becomes the answer's refusal.
    try {
      body = co_await reply_->read_all();
    } catch (const platform::http::BodyTooLarge&) {
      refuse();
    }
    take(body.size());
    co_return body;
  }

 private:
  [[noreturn]] void refuse() const { throw AnswerTooLarge(server_, kAnswerBytes); }
  void take(std::size_t bytes) {
    taken_ += bytes;
    if (taken_ > kAnswerBytes) refuse();
  }

  std::unique_ptr<HttpReply> reply_;
  std::string server_;
  std::size_t taken_ = 0;
};

}  // namespace

platform::Task<std::unique_ptr<HttpReply>> send_for_answer(Connector connector, HttpCall http) {
  std::string server = server_of(http.origin);
  http.body_bound = kAnswerBytes;
  auto reply = co_await connector(std::move(http));
  co_return std::make_unique<BoundedReply>(std::move(reply), std::move(server));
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
