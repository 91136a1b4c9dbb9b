// Provider sign-ins through the daemon. A client asks for a sign-in and shows the user the page or code;
// the daemon never opens a browser itself. The Codex sign-in waits for the browser's redirect on a loopback
// callback listener; the Copilot sign-in polls GitHub in the background. Outcomes reach clients as notices
// on the daemon's change feed. Tokens are never logged or returned.

#include <cstdio>

#include "internal/httpx/router.hpp"
#include "oauth/codex/credentials.hpp"
#include "oauth/codex/login.hpp"
#include "oauth/copilot/credentials.hpp"
#include "oauth/copilot/device_login.hpp"
#include "platform/digest.hpp"
#include "platform/text/shown.hpp"
#include "scrivel/http/daemon.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/tasks/records.hpp"

// Coroutines here take references only to what their caller keeps alive until they end: the writer the
// server owns while it awaits its handler, and the daemon, which outlives its serving group and every task
// in it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace scrivel {

namespace json = platform::json;
using internal::httpx::Request;
using internal::httpx::ResponseWriter;

namespace {

// At most this many Codex sign-ins wait for their callback; a newer one pushes out the oldest.
constexpr std::size_t kMaxPendingCodex = 16;
constexpr std::string_view kSuccessBody = R"({"success": true})";

void print_line(const std::string& text) { platform::terminal::say_lines(stdout, text); }

platform::Task<void> write_page(ResponseWriter& writer, int status, std::string reason, std::string page) {
  writer.header.set("Content-Type", "text/html; charset=utf-8");
  writer.write_header(status, reason);
  co_await writer.write(page);
}

// The text after the first "?" of the target, up to a second "?".
std::string_view query_of(std::string_view target) {
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  auto query = target.substr(mark + 1);
  return query.substr(0, query.find('?'));
}

// The pending sign-in with this state, compared in constant time; removed from the list when found.
std::optional<PendingCodexAuth> take_pending(std::vector<PendingCodexAuth>& pending,
                                             const std::string& state) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < pending.size(); ++i)
    if (platform::digest::equal_constant_time(pending[i].state, state)) found = i;
  if (!found) return std::nullopt;
  PendingCodexAuth entry = pending[*found];
  pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*found));
  return entry;
}

struct Callback {
  Daemon* daemon;
  std::shared_ptr<bool> done;

  platform::Task<void> failed(ResponseWriter& writer, const std::string& event_message,
                              const std::string& page_message) const {
    daemon->event_log.put(LoginFailed{"codex", event_message});
    co_await write_page(writer, 400, "Bad Request", login_failed_page(page_message));
    *done = true;
  }

  platform::Task<void> operator()(Request& request, ResponseWriter& writer) const {
    auto query = oauth::codex::parse_query_string(query_of(request.path));
    if (auto error = query.find("error"); error != query.end()) {
      auto description =
          query.contains("error_description") ? query.at("error_description") : "Unknown error";
      co_return co_await failed(writer, description, "Login failed: " + error->second + " - " + description);
    }
    if (!query.contains("code"))
      co_return co_await failed(writer, "Missing authorization code", "Missing authorization code");
    if (!query.contains("state"))
      co_return co_await failed(writer, "Missing state parameter", "Missing state parameter");
    // The state is a one-time secret of the sign-in: its value stays out of the output.
    print_line("[DEBUG] Received OAuth callback.");
    auto pending = take_pending(daemon->pending_codex, query.at("state"));
    if (!pending)
      co_return co_await failed(writer, "Invalid or expired state",
                                "Invalid or expired state. Please try logging in again.");
    std::string email;
    auto error = co_await platform::failure_of([&]() -> platform::Task<void> {
      auto tokens = co_await oauth::codex::exchange_code_for_tokens(query.at("code"),
                                                                    {pending->verifier, pending->challenge});
      auto claims = oauth::codex::extract_token_claims(tokens.id_token);
      email = claims.email;
      oauth::codex::Credentials credentials{tokens.id_token, tokens.access_token, tokens.refresh_token,
                                            claims.chatgpt_account_id};
      co_await oauth::codex::save_credentials_for_workspace_root(std::move(credentials), daemon->home);
    });
    if (error) {
      auto text = platform::error_text(error);
      co_return co_await failed(writer, text, "Token exchange failed: " + text);
    }
    daemon->event_log.put(LoginCompleted{"codex"});
    daemon->event_log.put(AuthStatusChanged{"codex", true});
    co_await write_page(writer, 200, "OK", login_success_page("codex", email));
    *done = true;
  }
};

platform::Task<void> wait_until_done(std::shared_ptr<bool> done) {
  while (!*done) co_await platform::sleep_ms(100);
}

// Serves the callback until one page was answered or the sign-in's time runs out; the sign-in's state
// expires with its listener.
platform::Task<void> run_codex_listener(Daemon* daemon, std::shared_ptr<internal::httpx::Server> server,
                                        std::string state) {
  auto done = std::make_shared<bool>(false);
  internal::httpx::Router router;
  router.add_handler(internal::httpx::Method::Get, "/auth/callback", Callback{daemon, done});
  print_line("[DEBUG] Started OAuth callback server on port " + std::to_string(server->port()));
  {
    platform::TaskGroup group;
    group.spawn_background(server->serve(router.handler()));
    bool timed_out = false;
    try {
      co_await platform::with_timeout_void(oauth::codex::settings().login_timeout_ms,
                                           [done]() { return wait_until_done(done); });
    } catch (const platform::TimeoutError&) {
      timed_out = true;
    } catch (const std::exception&) {
      // Any other end of the wait stops the listener without a notice.
      timed_out = false;
    }
    if (timed_out) daemon->event_log.put(LoginFailed{"codex", "Login timeout"});
    group.cancel();
    co_await group.wait();
  }
  server->close();
  std::erase_if(daemon->pending_codex, [&state](const PendingCodexAuth& p) { return p.state == state; });
  print_line("[DEBUG] OAuth callback server stopped");
}

// Polls GitHub until the user approves, then stores the tokens; every failure becomes a notice.
platform::Task<void> complete_copilot(Daemon* daemon, oauth::copilot::DeviceCodeResponse code) {
  auto error = co_await platform::failure_of([&]() -> platform::Task<void> {
    auto github =
        co_await oauth::copilot::poll_for_access_token(code.device_code, code.interval, code.expires_in);
    auto copilot = co_await oauth::copilot::get_copilot_token(github);
    oauth::copilot::Credentials credentials;
    credentials.github_token = github;
    credentials.copilot_token = copilot.token;
    credentials.copilot_token_expires_at = copilot.expires_at;
    co_await oauth::copilot::save_credentials_for_workspace_root(std::move(credentials), daemon->home);
  });
  if (error) {
    daemon->event_log.put(LoginFailed{"copilot", platform::error_text(error)});
    co_return;
  }
  daemon->event_log.put(LoginCompleted{"copilot"});
  daemon->event_log.put(AuthStatusChanged{"copilot", true});
}

// One Copilot polling in a group of its own, which a later start cancels.
platform::Task<void> run_copilot_login(Daemon* daemon, std::shared_ptr<platform::TaskGroup> group,
                                       oauth::copilot::DeviceCodeResponse code) {
  group->spawn(complete_copilot(daemon, std::move(code)));
  co_await group->wait();
}

platform::Task<ProviderAuthStatus> codex_status(std::string home) {
  if (!co_await oauth::codex::credentials_exist_for_workspace_root(home)) co_return ProviderAuthStatus{};
  std::optional<ProviderAuthStatus> status;
  try {
    auto credentials = co_await oauth::codex::load_credentials_for_workspace_root(home);
    auto claims = oauth::codex::extract_token_claims(credentials.idToken);
    status = ProviderAuthStatus{true, claims.email, claims.chatgpt_plan_type};
  } catch (const std::exception&) {
    // Unreadable credentials or claims count as signed out.
    status.reset();
  }
  co_return status.value_or(ProviderAuthStatus{});
}

}  // namespace

platform::Task<void> Daemon::get_auth_status(ResponseWriter& writer) {
  auto codex = co_await codex_status(home);
  ProviderAuthStatus copilot{co_await oauth::copilot::credentials_exist_for_workspace_root(home), {}, {}};
  co_await write_json_answer(
      writer, json::write(json::object{{"codex", codex.to_json()}, {"copilot", copilot.to_json()}}));
}

platform::Task<void> Daemon::start_codex_auth(ResponseWriter& writer) {
  auto* serving = group();
  if (!serving) throw task_error(503, "Service Unavailable", "The daemon is shutting down");
  const int callback_port = oauth::codex::settings().callback_port;
  std::shared_ptr<internal::httpx::Server> listener;
  try {
    listener = std::make_shared<internal::httpx::Server>("127.0.0.1", callback_port, false, true);
  } catch (const std::exception&) {
    throw task_error(409, "Conflict",
                     "Codex login callback port " + std::to_string(callback_port) + " is in use");
  }
  auto pkce = oauth::codex::generate_pkce();
  auto state = oauth::codex::generate_state();
  auto url = oauth::codex::build_authorize_url(pkce, state);
  pending_codex.push_back(PendingCodexAuth{state, pkce.verifier, pkce.challenge});
  if (pending_codex.size() > kMaxPendingCodex) pending_codex.erase(pending_codex.begin());
  serving->spawn_background(run_codex_listener(this, listener, state));
  co_await write_json_answer(writer, json::write(json::object{{"auth_url", url}, {"state", state}}));
}

platform::Task<void> Daemon::logout_codex(ResponseWriter& writer) {
  co_await oauth::codex::delete_credentials_for_workspace_root(home);
  event_log.put(AuthStatusChanged{"codex", false});
  co_await write_json_answer(writer, std::string(kSuccessBody));
}

platform::Task<void> Daemon::start_copilot_auth(ResponseWriter& writer) {
  auto* serving = group();
  if (!serving) throw task_error(503, "Service Unavailable", "The daemon is shutting down");
  std::optional<oauth::copilot::DeviceCodeResponse> code;
  if (auto error = co_await platform::failure_of(oauth::copilot::request_device_code(), code)) {
    throw json_error(500, "DeviceCodeError",
                     json::object{{"error", json::object{{"message", platform::error_text(error)}}}});
  }
  // A new sign-in replaces one still polling, so polls never multiply.
  if (auto previous = copilot_login.lock()) previous->cancel();
  auto polling = std::make_shared<platform::TaskGroup>();
  copilot_login = polling;
  json::object answer{{"user_code", code->user_code},
                      {"verification_uri", code->verification_uri},
                      {"expires_in", code->expires_in},
                      {"interval", code->interval}};
  serving->spawn_background(run_copilot_login(this, polling, std::move(*code)));
  co_await write_json_answer(writer, json::write(answer));
}

platform::Task<void> Daemon::logout_copilot(ResponseWriter& writer) {
  co_await oauth::copilot::delete_credentials_for_workspace_root(home);
  event_log.put(AuthStatusChanged{"copilot", false});
  co_await write_json_answer(writer, std::string(kSuccessBody));
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
