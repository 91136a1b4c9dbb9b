#include "onboarding/auth.hpp"

#include <chrono>

#include "oauth/codex/credentials.hpp"
#include "oauth/copilot/credentials.hpp"
#include "onboarding/report_line.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/private_folder.hpp"

namespace onboarding {

namespace json = platform::json;
using platform::Task;

namespace {

const std::vector<std::string> kCodexModels = {"codex/gpt-5.6-sol", "codex/gpt-5.3-codex"};
const std::vector<std::string> kCopilotModels = {"copilot/gpt-5.2", "copilot/gpt-5-codex",
                                                 "copilot/claude-sonnet-4.5", "copilot/gemini-2.5-pro",
                                                 "copilot/grok-code-fast-1"};

template <class F>
Task<bool> answer_or_no(F ask) {
  std::optional<bool> answer;
  (void)co_await platform::failure_of(ask(), answer);
  co_return answer.value_or(false);
}

// The path and fix a failed read names, for a file left alone or one that cannot be opened; none for another
// failure (a file that does not parse), which is said as it was.
std::optional<std::string> named_fault(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const trelmont::fsx::RefusedEntry& e) {
    return e.text();
  } catch (const platform::OsError& e) {
    return e.text();
  } catch (...) {
    return std::nullopt;
  }
}

// What `read` reads, or none when the read fails; `*unread` then says why: "credentials unreadable", and for
// a file left alone or one that cannot be opened, its path and what fixes it.
template <class T, class F>
Task<std::optional<T>> read_or_none(F read, std::string* unread) {
  std::optional<T> value;
  auto failure = co_await platform::failure_of([&]() -> Task<void> { value = co_await read(); });
  if (failure) {
    *unread = "credentials unreadable";
    if (auto fault = named_fault(failure)) *unread += ": " + *fault;
  }
  co_return value;
}

std::string unknown(const std::string& provider) { return "Unknown auth provider `" + provider + "`"; }

json::array strings(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace

json::value OnboardingAuthProviderStatus::to_json() const {
  json::object o;
  o["provider"] = provider;
  o["authenticated"] = authenticated;
  if (account_label) o["account_label"] = *account_label;
  if (detail) o["detail"] = *detail;
  if (default_model) o["default_model"] = *default_model;
  o["available_models"] = strings(available_models);
  return o;
}

json::value OnboardingAuthStatus::to_json() const {
  json::object o;
  json::array p;
  for (const auto& r : providers) p.push_back(r.to_json());
  o["providers"] = std::move(p);
  o["issues"] = strings(issues);
  o["next_steps"] = strings(next_steps);
  return o;
}

std::optional<oauth::codex::TokenClaims> codex_claims(const std::string& id_token) {
  try {
    return oauth::codex::extract_token_claims(id_token);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Task<OnboardingAuthProviderStatus> codex_auth_provider_status(std::string home) {
  OnboardingAuthProviderStatus r{"codex", false, std::nullopt, std::nullopt, kCodexModels[0], kCodexModels};
  std::string unread;
  auto creds = co_await read_or_none<oauth::codex::Credentials>(
      [&] { return oauth::codex::load_credentials_for_workspace_root(home); }, &unread);
  if (!creds) {
    r.detail = unread;
    co_return r;
  }
  r.authenticated = true;
  if (auto claims = codex_claims(creds->idToken)) {
    r.account_label = claims->email;
    r.detail = "plan=" + claims->chatgpt_plan_type;
  } else {
    r.detail = "credentials detected";
  }
  co_return r;
}

Task<OnboardingAuthProviderStatus> copilot_auth_provider_status(std::string home,
                                                                std::vector<std::string> models) {
  OnboardingAuthProviderStatus r{"copilot", false, std::nullopt, std::nullopt, "copilot/gpt-5.2", models};
  std::string unread;
  auto creds = co_await read_or_none<oauth::copilot::Credentials>(
      [&] { return oauth::copilot::load_credentials_for_workspace_root(home); }, &unread);
  if (!creds) {
    r.detail = unread;
    co_return r;
  }
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  r.authenticated = now < creds->copilot_token_expires_at - 60;
  r.detail = r.authenticated ? "token valid" : "token expired";
  co_return r;
}

Task<OnboardingAuthStatus> collect_auth_status(std::string home) {
  OnboardingAuthStatus s;
  if (co_await answer_or_no([&] { return oauth::codex::credentials_exist_for_workspace_root(home); })) {
    s.providers.push_back(co_await codex_auth_provider_status(home));
  } else {
    s.providers.push_back({"codex", false, std::nullopt, "not logged in", kCodexModels[0], kCodexModels});
    s.issues.push_back("Codex OAuth is not connected");
    s.next_steps.push_back("Run `tarnwick onboard auth codex`, then `tarnwick onboard switch codex`");
  }
  if (co_await answer_or_no([&] { return oauth::copilot::credentials_exist_for_workspace_root(home); })) {
    s.providers.push_back(co_await copilot_auth_provider_status(home, kCopilotModels));
  } else {
    s.providers.push_back(
        {"copilot", false, std::nullopt, "not logged in", kCopilotModels[0], kCopilotModels});
  }
  co_return s;
}

std::string render_provider_suffix(const std::optional<std::string>& label,
                                   const std::optional<std::string>& detail) {
  if (label && detail) return " (" + one_line(*label) + "; " + one_line(*detail) + ")";
  if (label) return " (" + one_line(*label) + ")";
  if (detail) return " (" + one_line(*detail) + ")";
  return "";
}

std::string render_auth_status(const OnboardingAuthStatus& status) {
  std::string out = "Tarnwick OAuth status\n";
  for (const auto& p : status.providers) {
    out += "\n- " + one_line(p.provider) + ": " + (p.authenticated ? "connected" : "not connected") +
           render_provider_suffix(p.account_label, p.detail);
    if (p.default_model) out += "\n  default model: " + one_line(*p.default_model);
  }
  if (!status.next_steps.empty()) {
    out += "\n\nNext steps:";
    for (const auto& s : status.next_steps) out += "\n- " + one_line(s);
  }
  return out;
}

Task<std::string> start_auth_flow(std::string provider, std::string home) {
  if (provider == "codex") {
    auto creds = co_await oauth::codex::start_oauth_flow_for_workspace_root(home);
    if (auto claims = codex_claims(creds.idToken))
      co_return "Connected Codex OAuth for " + claims->email + " (" + claims->chatgpt_plan_type + ")";
    co_return std::string("Connected Codex OAuth");
  }
  if (provider == "copilot") {
    co_await oauth::copilot::start_oauth_flow_for_workspace_root(home);
    co_return std::string("Connected Copilot OAuth");
  }
  co_return unknown(provider);
}

Task<std::string> clear_auth(std::string provider, std::string home) {
  if (provider == "codex") {
    std::string message = co_await oauth::codex::delete_credentials_for_workspace_root(home)
                              ? "Disconnected Codex OAuth"
                              : "No Codex OAuth login is stored; nothing was removed";
    // The Codex command-line tool's own login is imported again on the next load; say so.
    std::string cli = oauth::codex::get_codex_auth_path_for_workspace_root(home);
    std::optional<bool> cli_left;
    (void)co_await platform::failure_of(trelmont::fsx::exists_as_file(cli), cli_left);
    if (cli_left.value_or(false))
      message +=
          "\nThe Codex command-line login " + cli +
          " still exists and will be imported again; sign out of the Codex command-line tool to remove it";
    co_return message;
  }
  if (provider == "copilot") {
    co_return std::string(co_await oauth::copilot::delete_credentials_for_workspace_root(home)
                              ? "Disconnected Copilot OAuth"
                              : "No Copilot OAuth login is stored; nothing was removed");
  }
  co_return unknown(provider);
}

}  // namespace onboarding
