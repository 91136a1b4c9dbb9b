#pragma once
// The resolved, callable model: provider kind, base URL, credentials, provider-side model id, context budget
// and capability flags. Built by the provider loaders and read from the model list file; never written back
// (there is deliberately no JSON writer, so keys and tokens cannot leak into a file or a log).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace model {

// The provider kinds of `Type::SaaS`, in their fixed order.
enum class SaaS { OpenAI, Anthropic, CodexOAuth, Copilot, Qwen, Kimi, KimiCoding };

// The provider kind of a model. One case, SaaS, carrying the kind; the chat front door picks the transport by
// it (Anthropic, CodexOAuth and Copilot have their own; the rest speak OpenAI-compatible Chat Completions).
struct Type {
  SaaS saas = SaaS::OpenAI;

  // "saas/openai", "saas/anthropic", ...
  std::string_view json_text() const;
  // "SaaS(OpenAI)", ...
  std::string to_string() const;
  // The word a selector starts with ("codex", "copilot", "qwen", "kimi", "kimi-coding"); empty for OpenAI and
  // Anthropic, whose selector is the model's name.
  std::string_view selector_word() const;
  // Reads a kind's JSON text; raises platform::json::DecodeError with `path`.
  static Type from_json(const platform::json::value& v,
                        const std::vector<platform::json::PathElement>& path = {});

  friend bool operator==(const Type&, const Type&) = default;
};

// The default base URL of each kind (used for JSON records without "base_url" and by the built-in loaders).
std::string_view default_base_url(SaaS kind);
inline std::string_view default_base_url(Type t) { return default_base_url(t.saas); }

// The three Codex models; display text is the model id, every budget 400000.
enum class CodexModels { Gpt56Sol, Gpt54, Gpt53Codex };
std::string_view to_string(CodexModels m);
std::int32_t safe_zone_tokens(CodexModels m);
inline constexpr CodexModels kAllCodexModels[] = {CodexModels::Gpt56Sol, CodexModels::Gpt54,
                                                  CodexModels::Gpt53Codex};

// The 27 models offered through Copilot, in their fixed order.
enum class CopilotModels {
  Gpt41,
  Gpt4o,
  Gpt5,
  Gpt5Mini,
  Gpt5Codex,
  Gpt51,
  Gpt51Codex,
  Gpt51CodexMax,
  Gpt51CodexMini,
  Gpt52,
  O3,
  O3Mini,
  O4Mini,
  Claude35Sonnet,
  Claude37Sonnet,
  Claude37SonnetThought,
  ClaudeHaiku45,
  ClaudeOpus4,
  ClaudeOpus45,
  ClaudeOpus41,
  ClaudeSonnet4,
  ClaudeSonnet45,
  Gemini20Flash001,
  Gemini25Pro,
  Gemini3FlashPreview,
  Gemini3ProPreview,
  GrokCodeFast1,
};
inline constexpr int kCopilotModelCount = 27;
std::string_view to_string(CopilotModels m);
std::int32_t safe_zone_tokens(CopilotModels m);

// Whether a model name qualifies for the patch tool: its lower-cased text contains one of "gpt-5.1" ..
// "gpt-5.6".
bool derive_supports_apply_patch(std::string_view model_name);

struct Model {
  std::string name;
  std::optional<std::string> description;
  std::string model_name;
  Type model_type;
  std::string api_key;  // secret: never logged or serialised
  std::string base_url;
  std::int32_t safe_zone_tokens = 128000;
  bool supports_anthropic_prompt_caching = false;
  bool supports_apply_patch = false;
  std::optional<std::string> access_token;  // secret
  std::optional<std::string> account_id;
  std::optional<std::string> refresh_token;  // secret
  std::optional<std::string> id_token;       // secret

  // Named arguments of `make` (the record's constructor). `model_name` defaults to `name`.
  struct Args {
    std::string api_key;
    std::string base_url;
    std::string name;
    std::int32_t safe_zone_tokens = 0;
    std::optional<std::string> model_name = std::nullopt;
    Type model_type = {};
    std::optional<std::string> description = std::nullopt;
    bool supports_anthropic_prompt_caching = false;
    std::optional<std::string> access_token = std::nullopt;
    std::optional<std::string> account_id = std::nullopt;
    std::optional<std::string> refresh_token = std::nullopt;
    std::optional<std::string> id_token = std::nullopt;
  };
  // Builds a Model; `supports_apply_patch` is derived from the model name. Cannot fail.
  static Model make(Args args);

  // Reads the model list's JSON form; raises platform::json::DecodeError carrying `path`.
  static Model from_json(const platform::json::value& v,
                         const std::vector<platform::json::PathElement>& path = {});

  // The short text a user types to pick this model again ("codex/gpt-5.4", "qwen/qwen-max", or the name).
  std::string selector() const;

  // A one-line description for debugging; api_key and tokens are shown as "<redacted>" (or "" when empty).
  std::string debug_string() const;

  friend bool operator==(const Model&, const Model&) = default;
};

using ModelPtr = std::shared_ptr<const Model>;

}  // namespace model
