#pragma once
// What the model transport tests share: a model record for a fake provider's base URL, a request, reply
// pieces in the Chat Completions wire format, and the harness that runs one chat call with scaled retry waits
// and records the text deltas. The fake providers are loopback servers that speak each provider's wire
// format.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oauth/browser.hpp"
#include "platform/http/client.hpp"
#include "support/provider_env.hpp"
#include "transport/chat.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace transport::harness {

namespace json = platform::json;
using platform::Task;
using support::with_fake_server;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;

inline model::Model make_model(model::SaaS kind, std::string base_url) {
  model::Model::Args a;
  a.api_key = "sk-secret";
  a.base_url = std::move(base_url);
  a.name = "m";
  a.model_name = "provider-model";
  a.model_type = model::Type{kind};
  return model::Model::make(a);
}

inline Request hello(std::optional<bool> stream = std::nullopt) {
  return chat_completion("provider-model", {system_message("be brief"), user_message("hi")},
                         {.stream = stream});
}

inline const char* const kCompletion =
    R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],"created":1,"model":"provider-model"})";

// One streamed chunk with the delta `delta_json`, and with `finish` as its finish reason when not empty.
inline std::string chunk(const std::string& delta_json, const std::string& finish = "") {
  std::string choice = R"({"index":0,"delta":)" + delta_json;
  if (!finish.empty()) choice += R"(,"finish_reason":")" + finish + "\"";
  return R"({"id":"s","created":1,"model":"m","choices":[)" + choice + "}]}";
}

// Header names of a captured request after Host, in order (the client adds Content-Length last).
inline std::vector<std::string> header_names(const testsupport::CapturedRequest& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers)
    if (k != "Host" && k != "Content-Length") out.push_back(k);
  return out;
}

struct Failure {
  int code = 0;
  std::string body;
  std::string text;  // the generic text of a non-HttpError
};

// Keeps a provider's login settings (`Of()` gives them) and restores them afterwards; meanwhile the logins
// open no browser.
template <class Settings, Settings& (*Of)()>
struct LoginSettingsGuard {
  Settings saved = Of();
  oauth::BrowserOpener opener =
      std::exchange(oauth::browser_opener(), [](std::string) -> platform::Task<bool> { co_return false; });
  ~LoginSettingsGuard() {
    Of() = saved;
    oauth::browser_opener() = opener;
  }
};

// One test's surroundings: a temporary HOME, the waits the retry policy asked for (slept scaled, 1 ms per
// second), the text deltas received with their arrival times.
struct Harness {
  support::TempHome home;
  std::vector<std::int64_t> waits;
  std::vector<std::string> deltas;
  std::vector<std::chrono::steady_clock::time_point> delta_times;

  ChatOptions options() {
    ChatOptions o;
    o.sleeper = [this](std::int64_t ms) -> Task<void> {
      waits.push_back(ms);
      co_await platform::sleep_ms(ms / 1000);
    };
    o.on_text_delta = [this](std::string_view d) {
      deltas.emplace_back(d);
      delta_times.push_back(std::chrono::steady_clock::now());
    };
    return o;
  }
  Task<ChatCompletion> run(const model::Model& m, const Request& r) { return run(m, r, options()); }
  Task<ChatCompletion> run(const model::Model& m, const Request& r, ChatOptions o) {
    co_return co_await chat_with_text_deltas(m, r, std::move(o));
  }
  Task<Failure> failing(const model::Model& m, const Request& r) { return failing(m, r, options()); }
  Task<Failure> failing(const model::Model& m, const Request& r, ChatOptions o) {
    Failure f;
    try {
      co_await chat_with_text_deltas(m, r, std::move(o));
      f.text = "<no failure>";
    } catch (const HttpError& e) {
      f.code = e.code();
      f.body = e.body();
    } catch (const std::exception& e) {
      f.text = platform::error_text(e);
    }
    co_return f;
  }
};

}  // namespace transport::harness
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
