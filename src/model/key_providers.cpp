// The API-key provider families: OpenRouter, Qwen (DashScope compatible mode), Kimi and Kimi Coding
// (Moonshot). Each needs only a key and a built-in table; none contacts the provider.

#include <array>

#include "model/loader.hpp"
#include "model/logger.hpp"
#include "trelmont/os/os.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace model {

namespace {

// Given to the model explicitly, because an OpenRouter model carries the type SaaS::OpenAI; the
// prefixed families derive their address from their type instead.
constexpr std::string_view kOpenRouterBase = "https://openrouter.ai/api/v1";
// Also a row of kOpenRouter, so a call without a model name gets 200000 tokens and prompt caching
// from there.
constexpr std::string_view kOpenRouterDefault = "anthropic/claude-sonnet-4.5";

// The selector is what a caller asks for, the name is what the model is made with. `caching` is
// read only by load_openrouter_model. The views point at string literals, so they stay valid for
// the whole run.
struct Entry {
  std::string_view selector;
  std::string_view name;
  std::int32_t tokens;
  bool caching = false;
};

// Selector and name are equal in these rows, since OpenRouter names keep their vendor part. The
// array size must match the rows: one too small does not compile, one too large leaves blank rows
// with zero tokens that an empty selector would match.
constexpr std::array<Entry, 15> kOpenRouter{{
    {"qwen/qwen3-coder-plus", "qwen/qwen3-coder-plus", 128000},
    {"qwen/qwen3-coder-flash", "qwen/qwen3-coder-flash", 128000},
    {"x-ai/grok-4-fast", "x-ai/grok-4-fast", 2000000},
    {"x-ai/grok-code-fast-1", "x-ai/grok-code-fast-1", 256000},
    {"anthropic/claude-haiku-4.5", "anthropic/claude-haiku-4.5", 200000, true},
    {"anthropic/claude-opus-4.5", "anthropic/claude-opus-4.5", 200000, true},
    {"anthropic/claude-sonnet-4.5", "anthropic/claude-sonnet-4.5", 200000, true},
    {"openai/gpt-5-codex", "openai/gpt-5-codex", 400000},
    {"openai/gpt-5", "openai/gpt-5", 400000},
    {"openai/gpt-5-mini", "openai/gpt-5-mini", 400000},
    {"openai/gpt-5-nano", "openai/gpt-5-nano", 400000},
    {"moonshotai/kimi-k2-0905", "moonshotai/kimi-k2-0905", 262144},
    {"z-ai/glm-4.6", "z-ai/glm-4.6", 202752},
    {"minimax/minimax-m2", "minimax/minimax-m2", 204800},
    {"deepseek/deepseek-v3.2", "deepseek/deepseek-v3.2", 200000},
}};

// Names drop the "qwen/" part. A row with 128000 tokens gives the same result as an unlisted
// selector would; qwen-max and qwen-long are the rows that change the limit.
constexpr std::array<Entry, 8> kQwen{{
    {"qwen/qwen3-coder-plus", "qwen3-coder-plus", 128000},
    {"qwen/qwen3-coder-flash", "qwen3-coder-flash", 128000},
    {"qwen/qwen3-235b-a22b", "qwen3-235b-a22b", 128000},
    {"qwen/qwen3-32b", "qwen3-32b", 128000},
    {"qwen/qwen-max", "qwen-max", 32000},
    {"qwen/qwen-plus", "qwen-plus", 128000},
    {"qwen/qwen-turbo", "qwen-turbo", 128000},
    {"qwen/qwen-long", "qwen-long", 1000000},
}};

constexpr std::array<Entry, 5> kKimi{{
    {"kimi/kimi-k2-0905", "kimi-k2-0905", 262144},
    {"kimi/kimi-k2.5", "kimi-k2.5", 262144},
    {"kimi/moonshot-v1-8k", "moonshot-v1-8k", 8000},
    {"kimi/moonshot-v1-32k", "moonshot-v1-32k", 32000},
    {"kimi/moonshot-v1-128k", "moonshot-v1-128k", 128000},
}};

// These names are not the selector without its prefix. Without its row, "kimi-coding/k2p5" would
// give the name "k2p5" instead of "kimi-k2.5".
constexpr std::array<Entry, 2> kKimiCoding{{
    {"kimi-coding/k2p5", "kimi-k2.5", 262144},
    {"kimi-coding/k2-0905", "kimi-k2-0905", 262144},
}};

// Compares whole selectors, case included, and gives null when none matches. The result points
// into the table, so it is valid only as long as the table is.
template <std::size_t N>
const Entry* find(const std::array<Entry, N>& table, std::string_view selector) {
  for (const Entry& e : table)
    if (e.selector == selector) return &e;
  return nullptr;
}

// `kind` sets both the model's type and its base address. `prefix` includes the slash, so that
// stripping it leaves a bare name. `label` is used only in the log line.
struct Family {
  SaaS kind;
  std::string_view prefix;
  std::int32_t default_tokens;
  std::string_view label;
};

// The shared steps of the Qwen, Kimi and Kimi Coding loaders once a key was found.
template <std::size_t N>
platform::Task<std::optional<Model>> prefixed_model(std::optional<std::string> key, std::string selector,
                                                    const std::array<Entry, N>& table, Family family) {
  // Only a missing key ends here, with nothing logged; an empty key counts as a key and goes on.
  if (!key) co_return std::nullopt;
  std::string name;
  std::int32_t tokens = family.default_tokens;
  if (const Entry* e = find(table, selector)) {
    name = e->name;
    tokens = e->tokens;
  } else {
    std::string_view rest = selector;
    // Removes one prefix at most: "qwen/qwen/x" gives "qwen/x", and a selector without the prefix
    // is used whole. "qwen/Qwen-Max" misses the table because of its case and gives "Qwen-Max"
    // with the default tokens.
    if (rest.starts_with(family.prefix)) rest.remove_prefix(family.prefix.size());
    name = rest;
  }
  co_await log(LogLevel::Info, "Using " + std::string(family.label) + " model '" + name + "'");
  co_return Model::make({.api_key = std::move(*key),
                         .base_url = std::string(default_base_url(family.kind)),
                         .name = name,
                         .safe_zone_tokens = tokens,
                         .model_type = Type{family.kind}});
}

}  // namespace

platform::Task<std::optional<Model>> Loader::load_qwen_model(std::string selector) {
  auto key = co_await load_qwen_api_key();
  co_return co_await prefixed_model(std::move(key), std::move(selector), kQwen,
                                    Family{SaaS::Qwen, "qwen/", 128000, "Qwen"});
}

platform::Task<std::optional<Model>> Loader::load_kimi_model(std::string selector) {
  auto key = co_await load_kimi_api_key();
  co_return co_await prefixed_model(std::move(key), std::move(selector), kKimi,
                                    Family{SaaS::Kimi, "kimi/", 128000, "Kimi"});
}

platform::Task<std::optional<Model>> Loader::load_kimi_coding_model(std::string selector) {
  auto key = co_await load_kimi_coding_api_key();
  // The default equals the limit of the listed rows, so "kimi-coding/kimi-k2.5", which is not
  // listed, gives the same name and tokens as "kimi-coding/k2p5".
  co_return co_await prefixed_model(std::move(key), std::move(selector), kKimiCoding,
                                    Family{SaaS::KimiCoding, "kimi-coding/", 262144, "Kimi Coding"});
}

platform::Task<std::optional<Model>> Loader::load_openrouter_model(std::optional<std::string> model_name) {
  // The configured key comes first, then the two variables in this order. Each step runs only when
  // the one before found nothing, and an empty value counts as found: an empty OPENROUTER_API_KEY
  // hides a filled OPENAI_API_KEY.
  std::optional<std::string> key = co_await load_tarnwick_api_key();
  if (!key) key = trelmont::os::getenv_text("OPENROUTER_API_KEY");
  if (!key) key = trelmont::os::getenv_text("OPENAI_API_KEY");
  if (!key) co_return std::nullopt;
  // Only a missing name selects the default; an empty one is kept as it is.
  std::string name = model_name ? *model_name : std::string(kOpenRouterDefault);
  std::int32_t tokens = 128000;
  bool caching = false;
  // An unlisted name is no error: it is passed on unchanged with 128000 tokens and without prompt
  // caching.
  if (const Entry* e = find(kOpenRouter, name)) {
    tokens = e->tokens;
    caching = e->caching;
  }
  co_await log(LogLevel::Info, "Using OpenRouter model '" + name + "'");
  co_return Model::make({.api_key = std::move(*key),
                         .base_url = std::string(kOpenRouterBase),
                         .name = name,
                         .safe_zone_tokens = tokens,
                         .model_type = Type{SaaS::OpenAI},
                         .supports_anthropic_prompt_caching = caching});
}

}  // namespace model
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
