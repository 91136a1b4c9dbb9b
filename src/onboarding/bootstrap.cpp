#include "onboarding/bootstrap.hpp"

#include "onboarding/report_line.hpp"
#include "trelmont/pathx/pathx.hpp"
#include "workspace/workspace.hpp"

namespace onboarding {

namespace json = platform::json;
using platform::Task;

namespace {

json::array strings(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

OnboardingOptions onboarding_options(std::optional<std::string> model, std::optional<std::string> agent_cwd,
                                     std::optional<std::string> workspace,
                                     std::optional<std::int32_t> gateway_port,
                                     std::optional<std::string> gateway_token,
                                     std::optional<bool> feishu_enabled,
                                     std::optional<std::string> feishu_app_id,
                                     std::optional<std::string> feishu_app_secret) {
  return {
      std::move(model),         std::move(agent_cwd), std::move(workspace),     gateway_port,
      std::move(gateway_token), feishu_enabled,       std::move(feishu_app_id), std::move(feishu_app_secret)};
}

json::value OnboardingApplyResult::to_json() const {
  json::object o;
  o["status"] = status;
  o["config_path"] = config_path;
  o["workspace_root"] = workspace_root;
  o["created"] = strings(created);
  o["preserved"] = strings(preserved);
  o["onboarding"] = onboarding.to_json();
  return o;
}

Json apply_options(const Json& config, const OnboardingOptions& o) {
  Json c = config;
  if (auto v = trimmed(o.model))
    c = json_set_path(c, {"agents", "defaults", "model", "primary"}, json::value(*v));
  if (auto v = trimmed(o.agent_cwd)) c = json_set_path(c, {"agents", "defaults", "cwd"}, json::value(*v));
  if (auto v = trimmed(o.workspace))
    c = json_set_path(c, {"agents", "defaults", "workspace"}, json::value(*v));
  if (o.gateway_port) c = json_set_path(c, {"gateway", "port"}, json::value(*o.gateway_port));
  if (auto v = trimmed(o.gateway_token)) c = json_set_path(c, {"gateway", "auth", "token"}, json::value(*v));
  if (o.feishu_enabled)
    c = json_set_path(c, {"channels", "feishu", "enabled"}, json::value(*o.feishu_enabled));
  for (const auto& [value, key] :
       {std::pair{&o.feishu_app_id, "appId"}, std::pair{&o.feishu_app_secret, "appSecret"}}) {
    if (auto v = trimmed(*value)) {
      c = json_set_path(c, {"channels", "feishu", key}, json::value(*v));
      if (!o.feishu_enabled) c = json_set_path(c, {"channels", "feishu", "enabled"}, json::value(true));
    }
  }
  return c;
}

std::string config_dir(const std::string& config_path) { return trelmont::pathx::dirname(config_path); }

namespace {

// What the configuration written takes from the template: every key missing from the file, or, for a command
// that sets keys of its own (switch), none, so only the keys it sets change in a file that exists.
enum class Fill { Missing, Nothing };

Task<OnboardingApplyResult> apply_with(std::string home, std::string cwd, OnboardingOptions options,
                                       Fill fill) {
  auto loaded = co_await load_config(home, cwd);
  Json templ = default_config(home, cwd);
  Json config = !loaded.value           ? templ
                : fill == Fill::Missing ? merge_missing(*loaded.value, templ)
                                        : *loaded.value;
  config = apply_options(config, options);
  co_await write_config(loaded.path, config);
  auto ws = co_await workspace::WorkspaceRuntime::create(home, cwd);
  co_await ws->load();
  OnboardingApplyResult r;
  r.status = loaded.value ? "updated" : "created";
  r.config_path = loaded.path;
  r.workspace_root = ws->snapshot().root;
  if (!loaded.value) r.created.push_back(loaded.path);
  if (r.workspace_root.rfind(home, 0) == 0) r.created.push_back(r.workspace_root);
  if (loaded.value) r.preserved = collect_preserved_keys(*loaded.value, templ, "");
  r.onboarding = co_await collect_status(home, cwd);
  co_return r;
}

}  // namespace

Task<OnboardingApplyResult> bootstrap_with_options(std::string home, std::string cwd,
                                                   OnboardingOptions options) {
  co_return co_await apply_with(std::move(home), std::move(cwd), std::move(options), Fill::Missing);
}

Task<OnboardingApplyResult> set_config_options(std::string home, std::string cwd, OnboardingOptions options) {
  co_return co_await apply_with(std::move(home), std::move(cwd), std::move(options), Fill::Nothing);
}

std::string render_bootstrap_result(const OnboardingApplyResult& r) {
  std::string out = "Onboarding " + r.status + "\nConfig: " + one_line(r.config_path) +
                    "\nWorkspace: " + one_line(r.workspace_root);
  if (!r.created.empty()) {
    out += "\nCreated:";
    for (const auto& c : r.created) out += "\n- " + one_line(c);
  }
  if (!r.preserved.empty()) {
    out += "\nPreserved existing settings:";
    for (const auto& p : r.preserved) out += "\n- " + one_line(p);
  }
  return out + "\n\n" + render_status(r.onboarding);
}

std::string render_config_with_options(const std::string& home, const OnboardingOptions& options) {
  return json::write_pretty(apply_options(default_config(home, home), options));
}

}  // namespace onboarding
