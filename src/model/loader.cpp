/*
 * Builds a snapshot of configured models and providers from files under the project and user
 * roots, then resolves a selector against it. Loading fills a fresh LoaderState and publishes it
 * through state_; get_model and models reload first and hand that snapshot to resolve. There the
 * selector passes through an ordered chain of configured providers, listed models and built-in
 * provider loaders, and the order decides which source wins. Helpers borrow the snapshot by
 * reference, so the coroutine awaiting them has to hold it.
 */
#include "model/loader.hpp"

#include "model/file_fault.hpp"
#include "model/logger.hpp"
#include "platform/error.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/ostrane/layout.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace model {

namespace pj = platform::json;

namespace {

// Logged when auto-detection runs out of sources. The tests compare against their own copy of this
// text, so both must change together.
constexpr std::string_view kNoKeyMessage =
    "No API key found. Set QWEN_API_KEY/KIMI_API_KEY/KIMI_CODING_API_KEY/OPENROUTER_API_KEY/OPENAI_API_KEY "
    "environment variable or use a codex/ or copilot/ model to authenticate via OAuth.";

// The result is a view into `s` and lives no longer than it does; empty or all-blank input gives
// an empty view. For " codex/x " the first kept index is 1 and the last is 7, so the length is 7 -
// 1 + 1 = 7.
std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// Reading as a model list: a JSON array of models; a decoding error gives nothing and is reported.
std::vector<Model> as_model_list(const std::string& path, const pj::value& doc) {
  // Another shape is passed over silently, because the same document is also tried as a providers
  // file.
  if (!doc.is_array()) return {};
  std::vector<Model> out;
  try {
    const auto& arr = doc.get_array();
    for (std::size_t i = 0; i < arr.size(); ++i) out.push_back(Model::from_json(arr[i], {i}));
  } catch (const pj::DecodeError& e) {
    report_file_fault(path, json_decode_fault(e));
    // One bad element drops the whole list, including the models decoded before it.
    return {};
  }
  return out;
}

// Reading as a providers file: an object with "providers"; a decoding error gives nothing and is reported.
ProviderMap as_providers_file(const std::string& path, const pj::value& doc) {
  if (!doc.is_object() || !doc.get_object().contains("providers")) return {};
  try {
    return ProvidersFile::from_json(doc).providers;
  } catch (const pj::DecodeError& e) {
    report_file_fault(path, json_decode_fault(e));
    return {};
  }
}

// Reading as a configuration file: the map under "models"."providers"; a decoding error gives nothing and
// is reported.
ProviderMap as_config_file(const std::string& path, const pj::value& doc) {
  if (!doc.is_object()) return {};
  auto* models = doc.get_object().if_contains("models");
  if (!models || !models->is_object()) return {};
  auto* providers = models->get_object().if_contains("providers");
  // Only absence is quiet here; a value of the wrong type is left to the decoder.
  if (!providers) return {};
  try {
    return ProviderMap::from_json(*providers, {std::string("models"), std::string("providers")});
  } catch (const pj::DecodeError& e) {
    report_file_fault(path, json_decode_fault(e));
    return {};
  }
}

// An absent `api` and any value other than the exact "anthropic-messages" select the OpenAI type.
Type type_from_api(const std::optional<std::string>& api) {
  if (api && *api == "anthropic-messages") return Type{SaaS::Anthropic};
  return Type{SaaS::OpenAI};
}

// The display name carries the provider prefix while model_name is the bare id: provider "P" with
// id "m" gives "P/m" and "m". A model without contextWindow gets 128000 tokens.
Model configured_model(const std::string& provider, const ProviderConfig& config, const ModelConfig& model,
                       std::string_view model_part) {
  return Model::make({.api_key = config.apiKey.value_or(""),
                      .base_url = config.baseUrl.value_or(""),
                      .name = provider + "/" + std::string(model_part),
                      .safe_zone_tokens = model.contextWindow.value_or(128000),
                      .model_name = model.id,
                      .model_type = type_from_api(config.api)});
}

}  // namespace

// The state starts as an empty LoaderState, not null, so state() can be dereferenced even before
// the first load.
Loader::Loader(std::string home, std::string workspace_root, LoaderOptions options)
    : home_(std::move(home)),
      workspace_root_(std::move(workspace_root)),
      options_(std::move(options)),
      state_(std::make_shared<const LoaderState>()) {
  if (!options_.credentials) options_.credentials = default_credential_source();
}

platform::Task<std::shared_ptr<Loader>> Loader::create(std::optional<std::string> home,
                                                       std::optional<std::string> workspace_root,
                                                       LoaderOptions options) {
  std::string h = home ? *home : trelmont::os::home();
  std::string root;
  if (workspace_root) {
    root = *workspace_root;
  } else {
    try {
      root = trelmont::os::cwd();
    } catch (const std::exception&) {
      throw platform::Failure("failed to get current working directory");
    }
  }
  // Loading has to be awaited, which a constructor cannot do, hence the two steps. If it throws,
  // the caller gets no loader.
  auto loader = std::make_shared<Loader>(std::move(h), std::move(root), std::move(options));
  co_await loader->load();
  co_return loader;
}

platform::Task<std::shared_ptr<const LoaderState>> load_state(std::string home, std::string workspace_root) {
  auto state = std::make_shared<LoaderState>();
  // Model and provider files, project then user. Each existing file is read once and taken both as a model
  // list and as a providers file. A file that cannot be used is said once per process (report_file_fault)
  // and passed over.
  for (const std::string& root : {workspace_root, home}) {
    for (const std::string& path : tarnwick_models_paths(root)) {
      auto doc = co_await read_config_json(path);
      if (!doc) continue;
      for (auto& m : as_model_list(path, *doc)) state->models.push_back(std::move(m));
      merge_providers(state->providers, as_providers_file(path, *doc));
    }
  }
  // Configuration files, project then user: the later one wins per provider name.
  for (const std::string& root : {workspace_root, home}) {
    for (const std::string& path : tarnwick_config_paths(root)) {
      auto doc = co_await read_config_json(path);
      if (!doc) continue;
      merge_providers(state->providers, as_config_file(path, *doc));
    }
  }
  co_return state;
}

// The assignment happens only after load_state has finished, so a load that throws leaves the
// previous state in place.
platform::Task<void> Loader::load() { state_ = co_await load_state(home_, workspace_root_); }

platform::Task<std::optional<Model>> Loader::get_model(std::optional<std::string> selector) {
  co_await load();
  co_return co_await resolve(state_, std::move(selector));
}

// Taking the shared_ptr by value keeps the snapshot alive across suspensions, even if another call
// swaps state_ meanwhile. The helpers that take `*state` by reference depend on this.
platform::Task<std::optional<Model>> Loader::resolve(std::shared_ptr<const LoaderState> state,
                                                     std::optional<std::string> selector) {
  if (!selector) {
    // A non-empty model list supplies the default at once, without logging or trying any provider.
    if (!state->models.empty()) co_return state->models.front();
    co_await log(LogLevel::Info, "No model specified, auto-detecting...");
    if (auto m = co_await load_first_provider_model(*state)) co_return m;
    if (auto m = co_await load_qwen_model("qwen/qwen3-coder-plus")) co_return m;
    if (auto m = co_await load_kimi_model("kimi/kimi-k2.5")) co_return m;
    if (auto m = co_await load_kimi_coding_model("kimi-coding/k2p5")) co_return m;
    if (auto m = co_await load_openrouter_model(std::nullopt)) co_return m;
    // Passing false keeps auto-detection from starting a sign-in, even when the loader's options
    // allow one.
    if (auto m = co_await load_codex_model("codex/gpt-5.6-sol", false)) co_return m;
    if (auto m = co_await load_copilot_model("copilot/claude-sonnet-4.5", false)) co_return m;
    co_await log(LogLevel::Error, std::string(kNoKeyMessage));
    co_return std::nullopt;
  }

  const std::string& sel = *selector;
  // Trimming affects only the routing decision; the Codex loader still receives the original text.
  // Codex is checked before configured providers, so a provider named "codex" cannot take over
  // these selectors.
  std::string_view trimmed = trim_blanks(sel);
  if (trimmed == "codex" || trimmed.starts_with("codex/")) co_return co_await load_codex_model(sel, true);
  // Configured providers precede both the list and the built-in prefixes, so one named "qwen" can
  // answer "qwen/..." before the Qwen loader does.
  if (auto m = co_await load_from_providers(*state, sel)) co_return m;
  for (const Model& m : state->models) {
    if (m.name == sel) {
      co_await log(LogLevel::Info, "Loaded model '" + sel + "' from configuration");
      co_return m;
    }
  }
  // These prefixes are final: a loader that yields none ends the resolution, so a "qwen/" selector
  // without a key does not reach OpenRouter. Other selectors try the gateway first and OpenRouter
  // last.
  if (sel.starts_with("copilot/")) co_return co_await load_copilot_model(sel, true);
  if (sel.starts_with("qwen/")) co_return co_await load_qwen_model(sel);
  if (sel.starts_with("kimi/")) co_return co_await load_kimi_model(sel);
  if (sel.starts_with("kimi-coding/")) co_return co_await load_kimi_coding_model(sel);
  if (auto m = co_await load_portavel_model(sel)) co_return m;
  co_return co_await load_openrouter_model(sel);
}

platform::Task<std::vector<Model>> Loader::models() {
  co_await load();
  std::shared_ptr<const LoaderState> state = state_;
  std::optional<Model> fallback = co_await resolve(state, std::nullopt);
  std::vector<Model> list = state->models;
  if (fallback) {
    // With a non-empty list the default is its first entry and is found here, so appending happens
    // only when the list was empty.
    bool listed = false;
    for (const Model& m : list) listed = listed || m.name == fallback->name;
    if (!listed) {
      list.push_back(*fallback);
      // The appended default stays in the loader's list until the next reload, unless a reload came first.
      if (state_ == state) {
        // The published state may be shared with resolutions in flight, so it is copied and
        // replaced, not changed in place.
        auto next = std::make_shared<LoaderState>(*state);
        next->models.push_back(*fallback);
        state_ = std::move(next);
      }
    }
  }
  co_return list;
}

platform::Task<std::optional<Model>> Loader::load_first_provider_model(const LoaderState& state) {
  for (const auto& [name, config] : state.providers) {
    // A provider without a key, a URL or models is skipped, so the next one in map order can still
    // serve as the default.
    if (!config.apiKey || !config.baseUrl || config.models.empty()) continue;
    const ModelConfig& first = config.models.front();
    co_await log(LogLevel::Info, "Auto-detected model '" + first.id + "' from provider '" + name + "'");
    co_return configured_model(name, config, first, first.id);
  }
  co_return std::nullopt;
}

// Splits the selector at its first slash and ignores anything after a second one: "P/org/model"
// looks for id "org" in provider "P". Without a slash every provider is searched for the whole
// selector. `selector` is a view, so its text must outlive this coroutine.
platform::Task<std::optional<Model>> Loader::load_from_providers(const LoaderState& state,
                                                                 std::string_view selector) {
  std::optional<std::string_view> provider_part;
  std::string_view model_part = selector;
  if (auto slash = selector.find('/'); slash != std::string_view::npos) {
    provider_part = selector.substr(0, slash);
    std::string_view rest = selector.substr(slash + 1);
    model_part = rest.substr(0, rest.find('/'));
  }
  for (const auto& [name, config] : state.providers) {
    if (provider_part && name != *provider_part) continue;
    for (const ModelConfig& m : config.models) {
      if (m.id != model_part) continue;
      // Ends the search instead of trying the next provider with the same id; resolve then goes on
      // to the model list.
      if (!config.apiKey || !config.baseUrl) co_return std::nullopt;
      co_await log(LogLevel::Info,
                   "Loaded model '" + std::string(model_part) + "' from provider '" + name + "'");
      co_return configured_model(name, config, m, model_part);
    }
  }
  co_return std::nullopt;
}

platform::Task<std::optional<Model>> load(std::optional<std::string> home,
                                          std::optional<std::string> workspace_root,
                                          std::optional<std::string> selector, LoaderOptions options) {
  // Creation loads the files and get_model reloads them, so one call reads the configuration
  // twice. The local pointer keeps the loader alive until the resolution ends.
  auto loader = co_await Loader::create(std::move(home), std::move(workspace_root), std::move(options));
  co_return co_await loader->get_model(std::move(selector));
}

}  // namespace model
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
