#include "transport/chat.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace transport {

namespace {

platform::Task<ChatCompletion> dispatch(const TransportCall& call) {
  switch (call.model.model_type.saas) {
    case model::SaaS::Anthropic:
      return chat_anthropic(call);
    case model::SaaS::CodexOAuth:
      return chat_codex(call);
    case model::SaaS::Copilot:
      return chat_copilot(call);
    case model::SaaS::OpenAI:
    case model::SaaS::Qwen:
    case model::SaaS::Kimi:
    case model::SaaS::KimiCoding:
      break;
  }
  return chat_openai(call);
}

}  // namespace

platform::Task<ChatCompletion> chat_with_text_deltas(const model::Model& model, const Request& request,
                                                     ChatOptions options) {
  internal::pino::Logger logger = options.logger
                                      ? *options.logger
                                      : internal::pino::logger("openai", internal::pino::Level::Info,
                                                               internal::pino::Transport::discard());
  bool openai_like = model.model_type.saas != model::SaaS::Anthropic &&
                     model.model_type.saas != model::SaaS::CodexOAuth &&
                     model.model_type.saas != model::SaaS::Copilot;
  TransportCall call{
      model,
      request,
      std::move(logger),
      openai_like ? std::move(options.extra_body) : platform::json::object{},
      options.on_text_delta ? std::move(options.on_text_delta) : TextDeltaCallback([](std::string_view) {}),
      options.allow_interactive_login,
      std::move(options.connector),
      std::move(options.sleeper),
      options.codex_origin.empty() ? std::string("https://chatgpt.com") : std::move(options.codex_origin),
      std::move(options.on_retry)};
  const std::int32_t timeout = options.timeout_ms.value_or(0);
  if (timeout <= 0) co_return co_await dispatch(call);
  try {
    co_return co_await platform::with_timeout<ChatCompletion>(timeout, [&call]() { return dispatch(call); });
  } catch (const platform::TimeoutError&) {
    throw HttpError(408, "Model request timed out after " + std::to_string(timeout) + "ms");
  }
}

platform::Task<ChatCompletion> chat(const model::Model& model, const Request& request, ChatOptions options) {
  options.on_text_delta = nullptr;
  co_return co_await chat_with_text_deltas(model, request, std::move(options));
}

}  // namespace transport
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
