// API-key lookup: the project's tarnwick.json, then the user's, then the environment. Keys are returned
// exactly as stored and never logged; the messages name only the file's kind.

#include <vector>

#include "model/file_fault.hpp"
#include "model/loader.hpp"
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

struct KeyFamily {
  std::string_view member;
  std::vector<std::string_view> env_names;
  std::vector<std::string_view> env_vars;
  std::string_view label;  // "Qwen API key", ...
};

const KeyFamily kQwen{"qwen_api_key",
                      {"QWEN_API_KEY", "DASHSCOPE_API_KEY"},
                      {"QWEN_API_KEY", "DASHSCOPE_API_KEY"},
                      "Qwen API key"};
const KeyFamily kKimi{"kimi_api_key",
                      {"KIMI_API_KEY", "MOONSHOT_API_KEY"},
                      {"KIMI_API_KEY", "MOONSHOT_API_KEY"},
                      "Kimi API key"};
const KeyFamily kKimiCoding{
    "kimi_coding_api_key", {"KIMI_CODING_API_KEY"}, {"KIMI_CODING_API_KEY"}, "Kimi Coding API key"};
const KeyFamily kGeneral{
    "api_key", {"OPEN_ROUTER_API_KEY", "OPENROUTER_API_KEY", "QWEN_API_KEY"}, {}, "API key"};

// The key one configuration file gives, or none.
std::optional<std::string> key_in_document(const pj::value& doc, const KeyFamily& family) {
  if (!doc.is_object()) return std::nullopt;
  const auto& obj = doc.get_object();
  if (auto* member = obj.if_contains(family.member)) {
    if (member->is_string()) return std::string(member->get_string());
    return std::nullopt;
  }
  auto* env = obj.if_contains("env");
  if (!env || !env->is_object()) return std::nullopt;
  for (std::string_view name : family.env_names) {
    if (auto* v = env->get_object().if_contains(name)) {
      if (v->is_string()) return std::string(v->get_string());
      return std::nullopt;
    }
  }
  return std::nullopt;
}

platform::Task<std::optional<std::string>> key_in_file(const std::string& path, const KeyFamily& family) {
  // A file that cannot be used is said once (read_config_json) and passed over.
  auto doc = co_await read_config_json(path);
  if (!doc) co_return std::nullopt;
  co_return key_in_document(*doc, family);
}

platform::Task<std::optional<std::string>> lookup(const Loader& loader, const KeyFamily& family) {
  for (const std::string& path : tarnwick_config_paths(loader.workspace_root())) {
    if (auto key = co_await key_in_file(path, family)) {
      co_await log(LogLevel::Info, "Loaded " + std::string(family.label) + " from project Tarnwick config");
      co_return key;
    }
  }
  for (const std::string& path : tarnwick_config_paths(loader.home())) {
    if (auto key = co_await key_in_file(path, family)) {
      co_await log(LogLevel::Info, "Loaded " + std::string(family.label) + " from user Tarnwick config");
      co_return key;
    }
  }
  for (std::string_view var : family.env_vars)
    if (auto value = trelmont::os::getenv_text(var)) co_return value;
  co_return std::nullopt;
}

}  // namespace

platform::Task<std::optional<std::string>> Loader::load_qwen_api_key() { return lookup(*this, kQwen); }
platform::Task<std::optional<std::string>> Loader::load_kimi_api_key() { return lookup(*this, kKimi); }
platform::Task<std::optional<std::string>> Loader::load_kimi_coding_api_key() {
  return lookup(*this, kKimiCoding);
}
platform::Task<std::optional<std::string>> Loader::load_tarnwick_api_key() { return lookup(*this, kGeneral); }

}  // namespace model
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
