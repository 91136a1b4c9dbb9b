/*
 * Gathers the state of an installation into one OnboardingStatus and renders it as JSON or as
 * text. collect_status loads the config, workspace, plugins, providers, models and logins, fills
 * the fields, and only then derives the issues from them. The small config readers all go through
 * at(), so a missing config and a missing or misshapen parent object both read as "not set" rather
 * than as an error. Rendering works from the finished struct alone and loads nothing.
 */
#include "onboarding/status.hpp"

#include <algorithm>
#include <cmath>

#include "onboarding/models.hpp"
#include "onboarding/report_line.hpp"
#include "plugin/registry.hpp"
#include "security/security.hpp"
#include "workspace/workspace.hpp"

namespace onboarding {

namespace json = platform::json;
using platform::Task;

namespace {

// The value at the key path when every step is an object member; nullptr otherwise.
const Json* at(const std::optional<Json>& config, std::initializer_list<const char*> path) {
  if (!config) return nullptr;
  const Json* cur = &*config;
  for (const char* key : path) {
    // Checked before each step, not after the last: with {"gateway":5}, the path gateway, port
    // finds 5 and then stops here, while the path gateway alone would return the 5. Callers must
    // therefore test the type of what they get.
    if (!cur->is_object()) return nullptr;
    cur = cur->get_object().if_contains(key);
    if (!cur) return nullptr;
  }
  // Points into config, so it is valid only as long as config lives and is not changed. A member
  // holding JSON null gives a pointer to that null, not nullptr.
  return cur;
}

// An empty vector becomes an empty array, so the list keys of the JSON form are present even when
// there is nothing to list.
json::array strings(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

}  // namespace

std::optional<std::string> find_primary_model(const std::optional<Json>& config) {
  const Json* model = at(config, {"agents", "defaults", "model"});
  return model ? json_string_field(*model, "primary") : std::nullopt;
}

// Counts the members of models.providers without looking inside them; anything but an object
// counts as 0.
std::int64_t provider_count(const std::optional<Json>& config) {
  const Json* p = at(config, {"models", "providers"});
  return p && p->is_object() ? static_cast<std::int64_t>(p->get_object().size()) : 0;
}

// Turns any JSON number into an int32 by dropping the fraction and clamping: 4100.9 gives 4100 and
// 1e12 gives 2147483647. It does not check for a valid port, so 70000 comes back as it is.
std::optional<std::int32_t> gateway_port(const std::optional<Json>& config) {
  const Json* p = at(config, {"gateway", "port"});
  if (!p || !json::is_number(*p)) return std::nullopt;
  double d = json::as_double(*p);
  // NaN compares false with both limits below and would reach the cast. Converting NaN or an
  // out-of-range double to an integer is undefined in C++, so these three tests must come before
  // it.
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return 2147483647;
  if (d <= -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(std::trunc(d));
}

bool has_gateway_token(const std::optional<Json>& config) {
  const Json* auth = at(config, {"gateway", "auth"});
  return auth && json_string_field(*auth, "token");
}

bool feishu_enabled(const std::optional<Json>& config) {
  const Json* feishu = at(config, {"channels", "feishu"});
  if (!feishu) return false;
  // A feishu entry that is no object counts as enabled but can never be ready, since feishu_ready
  // requires an object; collect_status then reports it as incomplete.
  if (!feishu->is_object()) return true;
  const auto* enabled = feishu->get_object().if_contains("enabled");
  // Enabled unless told otherwise: only a boolean false turns it off. A missing "enabled" or a
  // string such as "no" leaves it on.
  return !(enabled && enabled->is_bool() && !enabled->get_bool());
}

bool feishu_ready(const std::optional<Json>& config) {
  const Json* feishu = at(config, {"channels", "feishu"});
  return feishu && feishu->is_object() && json_string_field(*feishu, "appId") &&
         json_string_field(*feishu, "appSecret");
}

// The optional fields config_error, primary_model and gateway_port are left out when unset, not
// written as null, so a consumer must test for the key. Of the gateway token only its presence is
// given.
json::value OnboardingStatus::to_json() const {
  json::object o;
  o["home"] = home;
  o["cwd"] = cwd;
  o["config_path"] = config_path;
  o["config_exists"] = config_exists;
  if (config_error) o["config_error"] = *config_error;
  o["workspace_root"] = workspace_root;
  o["workspace_configured_from"] = workspace_configured_from;
  o["workspace_files"] = strings(workspace_files);
  if (primary_model) o["primary_model"] = *primary_model;
  o["provider_count"] = provider_count;
  if (gateway_port) o["gateway_port"] = *gateway_port;
  o["has_gateway_token"] = has_gateway_token;
  o["feishu_enabled"] = feishu_enabled;
  o["feishu_ready"] = feishu_ready;
  o["available_models"] = strings(available_models);
  o["auth"] = auth.to_json();
  o["plugin_count"] = plugin_count;
  o["issues"] = strings(issues);
  o["next_steps"] = strings(next_steps);
  return o;
}

Task<OnboardingStatus> collect_status(std::string home, std::string cwd) {
  OnboardingStatus s;
  s.home = home;
  s.cwd = cwd;
  auto loaded = co_await load_config(home, cwd);
  auto ws = co_await workspace::WorkspaceRuntime::create(home, cwd);
  auto plugins = co_await plugin::PluginRuntime::create(home, cwd);
  co_await security::SecurityRuntime::create(home, cwd);
  // A reference into loaded, which stays alive in the coroutine's frame across the awaits below.
  const auto& config = loaded.value;
  s.config_path = loaded.path;
  s.config_exists = config.has_value();
  // A file that exists but cannot be used is there all the same: said with what is wrong, not as missing.
  for (const auto& fault : loaded.faults)
    if (fault.path == s.config_path) {
      s.config_exists = true;
      s.config_error = fault.text;
    }
  s.workspace_root = ws->snapshot().root;
  s.workspace_configured_from = ws->snapshot().configured_from;
  for (const auto& f : ws->snapshot().files) s.workspace_files.push_back(f.name);
  s.primary_model = find_primary_model(config);
  // Counted as the chats load them: the providers files as well as tarnwick.json's models.providers.
  auto providers = co_await load_providers(home, cwd);
  // The larger of the two, not the sum, because both counts can include the same providers: 3
  // loaded and 1 in the config gives 3.
  s.provider_count = std::max(providers.provider_count, provider_count(config));
  s.available_models = co_await discover_models(home, cwd);
  s.has_gateway_token = has_gateway_token(config);
  s.feishu_enabled = feishu_enabled(config);
  s.feishu_ready = feishu_ready(config);
  s.auth = co_await collect_auth_status(home);
  s.gateway_port = gateway_port(config);
  // Adds to both lists together, so issues[i] and next_steps[i] belong to each other. Pushing to
  // one list alone would break that pairing.
  auto add = [&](std::string issue, std::string step) {
    s.issues.push_back(std::move(issue));
    s.next_steps.push_back(std::move(step));
  };
  // A file that cannot be used was named once on standard error with its fault and fix, by whichever reader
  // met it first (report_config_fault): the report says which one is not used, not again its path and why.
  for (const auto& fault : loaded.faults) {
    const std::string whose = fault.path == preferred_config_path(home) ? "home's" : "working folder's";
    add("The " + whose + " tarnwick.json is not used until it is fixed (said above)",
        "Fix or move the " + whose +
            " tarnwick.json as said above, then run `tarnwick onboard status` again");
  }
  // A broken file at config_path has set config_exists by now, so it is reported as unusable and
  // not also as missing.
  if (!s.config_exists)
    add("Missing tarnwick.json configuration", "Run `tarnwick onboard init` to create a baseline config");
  if (s.provider_count == 0)
    add("No model providers configured", "Add at least one provider under `models.providers`");
  if (!s.primary_model)
    add("No primary model configured",
        "Run `tarnwick onboard models` and choose one with `tarnwick onboard init --model <provider/model>`");
  if (!s.has_gateway_token)
    add("Gateway auth token is missing", "Run `tarnwick onboard init` or add `gateway.auth.token`");
  if (s.feishu_enabled && !s.feishu_ready)
    add("Feishu is enabled but appId/appSecret are incomplete",
        "Fill `channels.feishu.appId` and `channels.feishu.appSecret`");
  auto records = plugins->list();
  for (const auto& p : records)
    if (p.enabled && p.status == "missing_install")
      add("Plugin `" + p.id + "` is enabled but not installed", "Install or disable plugin `" + p.id + "`");
  if (s.workspace_files.empty())
    add("Workspace files are missing", "Run `tarnwick onboard init` to bootstrap workspace files");
  // Counts all plugins listed, disabled and uninstalled ones included.
  s.plugin_count = static_cast<std::int64_t>(records.size());
  co_return s;
}

// Builds the text form line by line and joins it without a final line feed. It is narrower than
// the JSON form: config_error and gateway_port are not shown.
std::string render_status(const OnboardingStatus& s) {
  // Every name is one_line's: a line feed in a folder's name stays on the folder's line.
  std::vector<std::string> lines = {
      "Tarnwick onboarding status",
      "",
      "Config: " + one_line(s.config_path),
      std::string("Config exists: ") + (s.config_exists ? "true" : "false"),
      "Workspace: " + one_line(s.workspace_root),
      "Workspace source: " + one_line(s.workspace_configured_from),
      "Primary model: " + one_line(s.primary_model.value_or("<missing>")),
      "Providers: " + std::to_string(s.provider_count),
      std::string("Gateway auth token: ") + (s.has_gateway_token ? "configured" : "missing"),
      std::string("Feishu: ") +
          (s.feishu_enabled ? (s.feishu_ready ? "enabled+ready" : "enabled+incomplete") : "disabled"),
      "Plugins discovered: " + std::to_string(s.plugin_count)};
  for (const auto& p : s.auth.providers)
    lines.push_back("OAuth " + one_line(p.provider) + ": " +
                    (p.authenticated ? "connected" : "not connected") +
                    render_provider_suffix(p.account_label, p.detail));
  // The two list lines are dropped when their list is empty, rather than printed without a value.
  if (!s.available_models.empty())
    lines.push_back("Available models: " + one_line(join(s.available_models, ", ")));
  if (!s.workspace_files.empty())
    lines.push_back("Workspace files: " + one_line(join(s.workspace_files, ", ")));
  if (!s.issues.empty()) {
    lines.push_back("");
    lines.push_back("Issues:");
    for (const auto& i : s.issues) lines.push_back("- " + one_line(i));
    if (!s.next_steps.empty()) {
      lines.push_back("");
      lines.push_back("Next steps:");
      for (const auto& n : s.next_steps) lines.push_back("- " + one_line(n));
    }
  } else {
    // "Ready" means no more than that collect_status found no issue. A login that is not connected
    // shows in its OAuth line but does not prevent it.
    lines.push_back("");
    lines.push_back("Status: ready");
  }
  return join(lines, "\n");
}

}  // namespace onboarding
