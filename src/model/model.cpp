#include "model/model.hpp"

#include <array>
#include <utility>

namespace model {

namespace pj = platform::json;
using Path = std::vector<pj::PathElement>;

namespace {

struct KindInfo {
  std::string_view json;
  std::string_view name;
  std::string_view word;
  std::string_view base_url;
};

constexpr std::string_view kOpenAIBase = "https://api.openai.com/v1";
constexpr std::string_view kAnthropicBase = "https://api.anthropic.com";
constexpr std::string_view kCodexBase = "https://chatgpt.com/backend-api";
constexpr std::string_view kCopilotBase = "https://api.githubcopilot.com";
constexpr std::string_view kQwenBase = "https://dashscope-intl.aliyuncs.com/compatible-mode/v1";
constexpr std::string_view kMoonshotBase = "https://api.moonshot.ai/v1";

constexpr std::array<KindInfo, 7> kKinds{{
    {"saas/openai", "OpenAI", "", kOpenAIBase},
    {"saas/anthropic", "Anthropic", "", kAnthropicBase},
    {"saas/codex_oauth", "CodexOAuth", "codex", kCodexBase},
    {"saas/copilot", "Copilot", "copilot", kCopilotBase},
    {"saas/qwen", "Qwen", "qwen", kQwenBase},
    {"saas/kimi", "Kimi", "kimi", kMoonshotBase},
    {"saas/kimi_coding", "KimiCoding", "kimi-coding", kMoonshotBase},
}};

const KindInfo& info(SaaS kind) { return kKinds[static_cast<std::size_t>(kind)]; }

constexpr std::array<std::string_view, 3> kCodexNames{"gpt-5.6-sol", "gpt-5.4", "gpt-5.3-codex"};

struct CopilotEntry {
  std::string_view name;
  std::int32_t tokens;
};
constexpr std::array<CopilotEntry, kCopilotModelCount> kCopilot{{
    {"gpt-4.1", 1000000},
    {"gpt-4o", 128000},
    {"gpt-5", 400000},
    {"gpt-5-mini", 400000},
    {"gpt-5-codex", 400000},
    {"gpt-5.1", 400000},
    {"gpt-5.1-codex", 400000},
    {"gpt-5.1-codex-max", 400000},
    {"gpt-5.1-codex-mini", 400000},
    {"gpt-5.2", 400000},
    {"o3", 200000},
    {"o3-mini", 200000},
    {"o4-mini", 200000},
    {"claude-3.5-sonnet", 200000},
    {"claude-3.7-sonnet", 200000},
    {"claude-3.7-sonnet-thought", 200000},
    {"claude-haiku-4.5", 200000},
    {"claude-opus-4", 200000},
    {"claude-opus-4.5", 200000},
    {"claude-opus-41", 200000},
    {"claude-sonnet-4", 200000},
    {"claude-sonnet-4.5", 200000},
    {"gemini-2.0-flash-001", 1000000},
    {"gemini-2.5-pro", 1000000},
    {"gemini-3-flash-preview", 1000000},
    {"gemini-3-pro-preview", 1000000},
    {"grok-code-fast-1", 256000},
}};

constexpr std::string_view kModelPrefix = "@Quorbel/tarnwick/model.Model::from_json: ";
constexpr std::string_view kTypePrefix = "@Quorbel/tarnwick/model.Type::from_json: ";

Path extended(const Path& path, std::string_view key) {
  Path p = path;
  p.emplace_back(std::string(key));
  return p;
}

std::string read_string(const pj::value& v, const Path& path) {
  if (!v.is_string()) throw pj::DecodeError(std::string(pj::kExpectedString), path);
  return std::string(v.get_string());
}

std::int32_t read_int32(const pj::value& v, const Path& path) {
  if (!pj::is_number(v)) throw pj::DecodeError("Int::from_json: expected number", path);
  double d = pj::as_double(v);
  if (v.is_int64()) {
    auto i = v.get_int64();
    if (i < INT32_MIN || i > INT32_MAX) throw pj::DecodeError("Int::from_json: overflow", path);
    return static_cast<std::int32_t>(i);
  }
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(INT32_MAX))
      throw pj::DecodeError("Int::from_json: overflow", path);
    return static_cast<std::int32_t>(v.get_uint64());
  }
  // Doubles truncate toward zero; outside the 32-bit range (or NaN) they fail.
  if (!(d > -2147483649.0 && d < 2147483648.0)) throw pj::DecodeError("Int::from_json: overflow", path);
  return static_cast<std::int32_t>(d);
}

bool read_bool(const pj::value& v, const Path& path) {
  if (!v.is_bool()) throw pj::DecodeError("Bool::from_json: expected boolean", path);
  return v.get_bool();
}

std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

std::string redact(const std::string& secret) { return secret.empty() ? "\"\"" : "<redacted>"; }
std::string redact(const std::optional<std::string>& secret) { return secret ? redact(*secret) : "none"; }
std::string show(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "none"; }

}  // namespace

std::string_view Type::json_text() const { return info(saas).json; }
std::string Type::to_string() const { return "SaaS(" + std::string(info(saas).name) + ")"; }
std::string_view Type::selector_word() const { return info(saas).word; }

Type Type::from_json(const pj::value& v, const Path& path) {
  if (!v.is_string()) throw pj::DecodeError(std::string(kTypePrefix) + "expected string", path);
  std::string_view text = v.get_string();
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i].json == text) return Type{static_cast<SaaS>(i)};
  if (text.starts_with("saas/"))
    throw pj::DecodeError(
        std::string(kTypePrefix) + "unsupported SaaS provider '" + std::string(text.substr(5)) + "'", path);
  throw pj::DecodeError(std::string(kTypePrefix) + "unknown model type '" + std::string(text) + "'", path);
}

std::string_view default_base_url(SaaS kind) { return info(kind).base_url; }

std::string_view to_string(CodexModels m) { return kCodexNames[static_cast<std::size_t>(m)]; }
std::int32_t safe_zone_tokens(CodexModels) { return 400000; }
std::string_view to_string(CopilotModels m) { return kCopilot[static_cast<std::size_t>(m)].name; }
std::int32_t safe_zone_tokens(CopilotModels m) { return kCopilot[static_cast<std::size_t>(m)].tokens; }

bool derive_supports_apply_patch(std::string_view model_name) {
  std::string lower(model_name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view needle : {"gpt-5.1", "gpt-5.2", "gpt-5.3", "gpt-5.4", "gpt-5.5", "gpt-5.6"})
    if (lower.find(needle) != std::string::npos) return true;
  return false;
}

Model Model::make(Args a) {
  Model m;
  m.name = std::move(a.name);
  m.description = std::move(a.description);
  m.model_name = a.model_name ? std::move(*a.model_name) : m.name;
  m.model_type = a.model_type;
  m.api_key = std::move(a.api_key);
  m.base_url = std::move(a.base_url);
  m.safe_zone_tokens = a.safe_zone_tokens;
  m.supports_anthropic_prompt_caching = a.supports_anthropic_prompt_caching;
  m.supports_apply_patch = derive_supports_apply_patch(m.model_name);
  m.access_token = std::move(a.access_token);
  m.account_id = std::move(a.account_id);
  m.refresh_token = std::move(a.refresh_token);
  m.id_token = std::move(a.id_token);
  return m;
}

Model Model::from_json(const pj::value& v, const Path& path) {
  if (!v.is_object()) throw pj::DecodeError(std::string(kModelPrefix) + "expected object", path);
  const auto& obj = v.get_object();
  auto required = [&](std::string_view key) -> const pj::value& {
    auto* p = obj.if_contains(key);
    if (!p)
      throw pj::DecodeError(std::string(kModelPrefix) + "missing '" + std::string(key) + "' field", path);
    return *p;
  };
  Model m;
  m.name = read_string(required("name"), extended(path, "name"));
  m.model_name = read_string(required("model_name"), extended(path, "model_name"));
  m.model_type = Type::from_json(required("model_type"), extended(path, "model_type"));

  auto opt_string = [&](std::string_view key) -> std::optional<std::string> {
    if (auto* p = obj.if_contains(key)) return read_string(*p, extended(path, key));
    return std::nullopt;
  };
  auto api_key = opt_string("api_key");
  auto base_url = opt_string("base_url");
  m.description = opt_string("description");
  std::optional<std::int32_t> tokens;
  if (auto* p = obj.if_contains("safe_zone_tokens"))
    tokens = read_int32(*p, extended(path, "safe_zone_tokens"));
  std::optional<bool> caching, apply_patch;
  if (auto* p = obj.if_contains("supports_anthropic_prompt_caching"))
    caching = read_bool(*p, extended(path, "supports_anthropic_prompt_caching"));
  if (auto* p = obj.if_contains("supports_apply_patch"))
    apply_patch = read_bool(*p, extended(path, "supports_apply_patch"));
  m.access_token = opt_string("access_token");
  m.account_id = opt_string("account_id");
  m.refresh_token = opt_string("refresh_token");
  m.id_token = opt_string("id_token");

  m.api_key = api_key.value_or("");
  m.base_url = base_url ? *base_url : std::string(default_base_url(m.model_type));
  m.safe_zone_tokens = tokens.value_or(128000);
  m.supports_anthropic_prompt_caching = caching.value_or(false);
  m.supports_apply_patch = apply_patch ? *apply_patch : derive_supports_apply_patch(m.model_name);
  return m;
}

std::string Model::selector() const {
  std::string_view word = model_type.selector_word();
  if (word.empty()) return name;
  std::string trimmed(trim_blanks(model_name));
  std::string prefix = std::string(word) + "/";
  if (trimmed.starts_with(prefix)) return trimmed;
  return prefix + trimmed;
}

std::string Model::debug_string() const {
  return "Model{name: \"" + name + "\", description: " + show(description) + ", model_name: \"" + model_name +
         "\", model_type: " + model_type.to_string() + ", api_key: " + redact(api_key) + ", base_url: \"" +
         base_url + "\", safe_zone_tokens: " + std::to_string(safe_zone_tokens) +
         ", supports_anthropic_prompt_caching: " + (supports_anthropic_prompt_caching ? "true" : "false") +
         ", supports_apply_patch: " + (supports_apply_patch ? "true" : "false") +
         ", access_token: " + redact(access_token) + ", account_id: " + show(account_id) +
         ", refresh_token: " + redact(refresh_token) + ", id_token: " + redact(id_token) + "}";
}

}  // namespace model
