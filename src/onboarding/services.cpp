#include "onboarding/services.hpp"

#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>

#include "model/file_fault.hpp"
#include "oauth/codex/credentials.hpp"
#include "oauth/copilot/credentials.hpp"
#include "onboarding/config.hpp"
#include "platform/http/url.hpp"
#include "platform/text/shown.hpp"
#include "tools/unlimited_ocr/unlimited_ocr.hpp"
#include "tools/web/settings.hpp"

namespace onboarding {

namespace json = platform::json;
using platform::Task;

namespace {

// Reads the members of one group; each reader sets its target only when the value is usable.
class Group {
 public:
  Group(const json::value& services, std::string name, std::vector<std::string>& warnings)
      : name_(std::move(name)), warnings_(warnings) {
    const auto* o = services.if_object();
    const auto* g = o ? o->if_contains(name_) : nullptr;
    if (g && g->is_object()) {
      members_ = &g->get_object();
    } else if (g) {
      warnings_.push_back("services." + name_ + ": expected an object");
    }
  }

  void origin(const char* key, std::string& target) {
    read(key, "expected an http or https origin (scheme, host, optional port; no path)",
         [&](const json::value& v) {
           if (!v.is_string()) return false;
           std::string text(v.get_string());
           try {
             platform::Url url = platform::parse_url(text);
             if (url.target != "/" || text.ends_with("/") || text.find_first_of("?#") != std::string::npos)
               return false;
           } catch (const platform::UrlError&) {
             return false;
           }
           target = text;
           return true;
         });
  }
  void text(const char* key, std::string& target) {
    read(key, "expected a non-blank string", [&](const json::value& v) {
      if (!v.is_string() || trim(std::string(v.get_string())).empty()) return false;
      target = std::string(v.get_string());
      return true;
    });
  }
  void flag(const char* key, bool& target) {
    read(key, "expected true or false", [&](const json::value& v) {
      if (!v.is_bool()) return false;
      target = v.get_bool();
      return true;
    });
  }
  // A whole number from `min` to `max`.
  std::optional<std::int64_t> whole(const char* key, std::int64_t min, std::int64_t max) {
    std::optional<std::int64_t> out;
    read(key, "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max),
         [&](const json::value& v) {
           if (!json::is_number(v)) return false;
           double d = json::as_double(v);
           if (std::trunc(d) != d || d < static_cast<double>(min) || d > static_cast<double>(max))
             return false;
           out = static_cast<std::int64_t>(d);
           return true;
         });
    return out;
  }
  void absolute_path(const char* key, std::optional<std::string>& target) {
    read(key, "expected an absolute path", [&](const json::value& v) {
      if (!v.is_string() || !v.get_string().starts_with("/")) return false;
      target = std::string(v.get_string());
      return true;
    });
  }

 private:
  void read(const char* key, const std::string& expected,
            const std::function<bool(const json::value&)>& use) {
    const json::value* v = members_ ? members_->if_contains(key) : nullptr;
    if (v && !use(*v)) warnings_.push_back("services." + name_ + "." + key + ": " + expected);
  }

  std::string name_;
  std::vector<std::string>& warnings_;
  const json::object* members_ = nullptr;
};

constexpr std::int64_t kMaxWhole = std::int64_t{1} << 53;

}  // namespace

std::vector<std::string> apply_service_settings(const json::value& config) {
  std::vector<std::string> warnings;
  const auto* root = config.if_object();
  const json::value* services = root ? root->if_contains("services") : nullptr;
  if (!services) return warnings;
  if (!services->is_object()) {
    warnings.emplace_back("services: expected an object");
    return warnings;
  }

  auto& web = tools::web::settings();
  Group w(*services, "web", warnings);
  w.origin("duckduckgoApiBase", web.duckduckgo_api_base);
  w.origin("duckduckgoPageBase", web.duckduckgo_page_base);
  w.origin("bingBase", web.bing_base);
  w.flag("allowInternalHosts", web.allow_internal_addresses);
  if (auto ms = w.whole("fetchTimeoutMs", 1, kMaxWhole)) web.fetch_timeout_ms = *ms;
  if (auto n = w.whole("maxBodyBytes", 1, kMaxWhole)) web.max_body_bytes = static_cast<std::size_t>(*n);

  auto& codex = oauth::codex::settings();
  Group c(*services, "codexLogin", warnings);
  c.origin("issuer", codex.issuer);
  c.text("clientId", codex.client_id);
  if (auto port = c.whole("callbackPort", 1, 65535)) {
    codex.callback_port = static_cast<int>(*port);
    // The redirect the browser is sent to must name the listener's port.
    codex.redirect_uri = "http://localhost:" + std::to_string(*port) + "/auth/callback";
  }
  if (auto ms = c.whole("loginTimeoutMs", 1, kMaxWhole)) codex.login_timeout_ms = *ms;

  auto& copilot = oauth::copilot::settings();
  Group g(*services, "copilotLogin", warnings);
  g.origin("githubApiBase", copilot.github_api_base);
  g.origin("githubWebBase", copilot.github_web_base);
  g.text("clientId", copilot.client_id);

  Group o(*services, "unlimitedOcr", warnings);
  o.absolute_path("python", tools::unlimited_ocr::settings().python);
  return warnings;
}

platform::Task<void> load_service_settings(std::string home) {
  const std::string path = preferred_config_path(home);
  // Read on the calling thread (the file is small, and a command then starts no worker threads for it), by
  // the door every reader of the home's tarnwick.json takes: the home chain checked, then the file's owner
  // and writers. A file that cannot be used, another user's or one others may write among them, is named
  // once, as the other readers of tarnwick.json name it, and nothing of it is applied.
  model::ConfigDocument read = model::read_config_document_now(path);
  if (read.fault) report_config_fault({path, *read.fault});
  if (!read.doc) co_return;
  for (const auto& warning : apply_service_settings(*read.doc)) {
    platform::terminal::say(stderr, "tarnwick.json: " + warning + "; the default stays");
  }
}

namespace {

std::vector<std::string> text_list(const json::value* list) {
  std::vector<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const auto& item : list->get_array())
    if (item.is_string() && !trim(std::string(item.get_string())).empty())
      out.push_back(trim(std::string(item.get_string())));
  return out;
}

// Each trust key as its path of members.
const std::vector<std::vector<std::string_view>>& trust_paths() {
  static const std::vector<std::vector<std::string_view>> paths = {
      {"gateway", "port"},          {"gateway", "auth", "token"},  {"gateway", "allowed_origins"},
      {"gateway", "allowed_hosts"}, {"daemon", "allowed_origins"}, {"daemon", "allow_other_users"},
  };
  return paths;
}

const json::value* at_path(const json::value& root, const std::vector<std::string_view>& path) {
  const json::value* v = &root;
  for (auto key : path) {
    const auto* o = v->if_object();
    v = o ? o->if_contains(key) : nullptr;
    if (!v) return nullptr;
  }
  return v;
}

// An unreadable or invalid file is said once (read_config_file) and passed over, as by the other readers of
// tarnwick.json.
Task<std::optional<json::value>> read_config_quietly(std::string path) {
  return read_config_file(std::move(path));
}

}  // namespace

const std::vector<std::string>& trust_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& path : trust_paths()) {
      std::string key;
      for (auto part : path) key += (key.empty() ? "" : ".") + std::string(part);
      out.push_back(std::move(key));
    }
    return out;
  }();
  return keys;
}

TrustSettings trust_settings_of(const json::value& config) {
  TrustSettings out;
  if (const auto* port = at_path(config, {"gateway", "port"}); port && json::is_number(*port)) {
    double d = json::as_double(*port);
    if (std::trunc(d) == d && d >= 0 && d <= 65535) out.gateway_port = static_cast<std::int32_t>(d);
  }
  if (const auto* auth = at_path(config, {"gateway", "auth"}))
    out.gateway_token = json_string_field(*auth, "token");
  out.gateway_allowed_origins = text_list(at_path(config, {"gateway", "allowed_origins"}));
  out.gateway_allowed_hosts = text_list(at_path(config, {"gateway", "allowed_hosts"}));
  out.daemon_allowed_origins = text_list(at_path(config, {"daemon", "allowed_origins"}));
  if (const auto* allow = at_path(config, {"daemon", "allow_other_users"}); allow && allow->is_bool())
    out.daemon_allow_other_users = allow->get_bool();
  return out;
}

std::vector<std::string> trust_keys_set(const json::value& config) {
  std::vector<std::string> out;
  const auto& paths = trust_paths();
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (at_path(config, paths[i])) out.push_back(trust_keys()[i]);
  return out;
}

Task<TrustSettings> load_trust_settings(std::string home, std::string cwd) {
  const std::string home_path = preferred_config_path(home);
  const std::string project_path = preferred_config_path(cwd);
  if (project_path != home_path) {
    if (auto project = co_await read_config_quietly(project_path)) {
      for (const auto& key : trust_keys_set(*project)) {
        std::string line = "tarnwick.json: " + project_path + " sets " + key + ", which is read only from " +
                           home_path + "; the project's value is ignored";
        platform::terminal::say(stderr, line);
      }
    }
  }
  auto config = co_await read_config_quietly(home_path);
  co_return config ? trust_settings_of(*config) : TrustSettings{};
}

}  // namespace onboarding
