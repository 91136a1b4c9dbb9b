#include "oauth/codex/login.hpp"

#include "internal/httpx/connector.hpp"
#include "internal/httpx/router.hpp"
#include "internal/httpx/server.hpp"
#include "internal/httpx/uri.hpp"
#include "internal/jsonx/path.hpp"
#include "oauth/browser.hpp"
#include "oauth/reply.hpp"
#include "platform/digest.hpp"
#include "platform/text/shown.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/rand/rand.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace oauth::codex {

namespace json = platform::json;

namespace {

constexpr std::string_view kCallbackHost = "127.0.0.1";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

std::string form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += url_encode(k) + "=" + url_encode(v);
  }
  return out;
}

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares without an early exit, so the time taken does not tell how much of a guessed state matched.
bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string redirect_or_default(const std::optional<std::string>& redirect_uri) {
  return redirect_uri ? *redirect_uri : settings().redirect_uri;
}

}  // namespace

TokenResponse TokenResponse::from_json(const json::value& v) {
  if (!v.is_object()) throw json::DecodeError("TokenResponse: expected object");
  const auto& obj = v.get_object();
  auto text = [&](const char* key) {
    const auto* f = obj.if_contains(key);
    if (!f || !f->is_string()) throw json::DecodeError(std::string("TokenResponse: missing '") + key + "'");
    return std::string(f->get_string());
  };
  TokenResponse r;
  r.id_token = text("id_token");
  r.access_token = text("access_token");
  r.refresh_token = text("refresh_token");
  return r;
}

std::string generate_random_bytes(int count) {
  std::optional<trelmont::rand::ChaCha8> source;
  try {
    source.emplace(trelmont::rand::chacha8());
  } catch (const std::exception&) {
    throw platform::Failure("Failed to create random generator");
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out += static_cast<char>((source->uint64() >> 33) & 0xFF);
  return out;
}

std::string strip_padding(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '=') out += c;
  return out;
}

std::string generate_state() {
  return strip_padding(platform::digest::base64url_encode(generate_random_bytes(32)));
}

PkcePair generate_pkce() {
  std::string verifier = strip_padding(platform::digest::base64url_encode(generate_random_bytes(64)));
  std::string challenge =
      strip_padding(platform::digest::base64url_encode(platform::digest::sha256(verifier)));
  return {verifier, challenge};
}

std::string url_encode(std::string_view text) { return internal::httpx::percent_encode(text); }

std::string url_decode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      bytes += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_val(text[i + 1]) >= 0 &&
               hex_val(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_val(text[i + 1]) * 16 + hex_val(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return platform::utf::decode_lossy(bytes);
}

std::map<std::string, std::string> parse_query_string(std::string_view query) {
  std::map<std::string, std::string> out;
  if (query.empty()) return out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.find('=', eq + 1) == std::string_view::npos)
      out[url_decode(piece.substr(0, eq))] = url_decode(piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string build_authorize_url(const PkcePair& pkce, const std::string& state,
                                const std::optional<std::string>& redirect_uri) {
  return settings().issuer + "/oauth/authorize?" +
         form({{"response_type", "code"},
               {"client_id", settings().client_id},
               {"redirect_uri", redirect_or_default(redirect_uri)},
               {"scope", "openid profile email offline_access"},
               {"code_challenge", pkce.challenge},
               {"code_challenge_method", "S256"},
               {"state", state},
               {"id_token_add_organizations", "true"},
               {"codex_cli_simplified_flow", "true"}});
}

platform::Task<TokenResponse> exchange_code_for_tokens(std::string code, PkcePair pkce,
                                                       std::optional<std::string> redirect_uri) {
  std::string body = form({{"grant_type", "authorization_code"},
                           {"code", code},
                           {"redirect_uri", redirect_or_default(redirect_uri)},
                           {"client_id", settings().client_id},
                           {"code_verifier", pkce.verifier}});
  auto uri = internal::httpx::Uri::parse(settings().issuer + "/oauth/token");
  auto connector = settings().connector ? settings().connector : internal::httpx::default_connector();
  auto reply = co_await connector(
      {"POST", uri.origin(), {{"Content-Type", "application/x-www-form-urlencoded"}}, uri.path, body});
  std::string bytes = co_await success_body<OAuthError>(std::move(reply), "Token exchange failed");
  co_return TokenResponse::from_json(json::parse(bytes));
}

json::value parse_jwt(const std::string& token) {
  std::vector<std::string_view> parts;
  std::string_view rest = token;
  for (;;) {
    auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() != 3) throw ParseError("Invalid JWT format");
  std::string payload(parts[1]);
  while (payload.size() % 4 != 0) payload += '=';
  auto decoded = platform::digest::base64url_decode(payload);
  if (!decoded) throw ParseError("Base64 decode failed: invalid base64url text");
  try {
    return json::parse(platform::utf::decode_strict(*decoded));
  } catch (const std::exception& e) {
    // The parser's message names the syntax fault only, never the token's content.
    throw ParseError("JSON parse failed: " + platform::error_text(e));
  }
}

TokenClaims extract_token_claims(const std::string& id_token) {
  json::value payload = parse_jwt(id_token);
  if (!payload.is_object()) throw ParseError("Invalid token");
  const auto& obj = payload.get_object();
  const auto* ns = obj.if_contains(settings().claims_key);
  if (!ns || !ns->is_object()) throw ParseError("Invalid auth claims");
  auto text = [](const json::value* v, const char* message) {
    if (!v || !v->is_string()) throw ParseError(message);
    return std::string(v->get_string());
  };
  TokenClaims c;
  c.email = text(obj.if_contains("email"), "No email found in token claims");
  c.chatgpt_account_id =
      text(ns->get_object().if_contains("chatgpt_account_id"), "No chatgpt account id found in auth claims");
  c.chatgpt_plan_type =
      text(ns->get_object().if_contains("chatgpt_plan_type"), "No chatgpt plan type found in auth claims");
  return c;
}

std::string account_id_from_id_token(const std::string& id_token) {
  return extract_token_claims(id_token).chatgpt_account_id;
}

namespace {

constexpr std::string_view kSuccessPage =
    "<!DOCTYPE html>\n<html>\n<head><title>Login Successful</title></head>\n"
    "<body style=\"font-family: system-ui; text-align: center; padding: 50px;\">\n"
    "  <h1>Login Successful!</h1>\n  <p>You can close this window now.</p>\n</body>\n</html>";

// The cells a sign-in shares with its callback handler runs.
struct SignIn {
  std::string workspace_root;
  PkcePair pkce;
  std::string state;
  std::optional<Credentials> result;
  std::exception_ptr failure;
  bool done = false;
};

std::string message_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const OAuthError& x) {
    return x.message();
  } catch (const ParseError& x) {
    return x.message();
  } catch (const json::DecodeError& x) {
    return x.message();
  } catch (const std::exception& x) {
    return platform::error_text(x);
  }
  return {};
}

platform::Task<void> page(internal::httpx::ResponseWriter& w, int status, std::string_view body) {
  w.header.set("Content-Type", kHtml);
  w.write_header(status);
  co_await w.write(body);
  co_await w.flush();
}

platform::Task<void> handle_callback(std::shared_ptr<SignIn> s, internal::httpx::Request& request,
                                     internal::httpx::ResponseWriter& w) {
  std::string_view target = request.path;
  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    if (auto q2 = query.find('?'); q2 != std::string_view::npos) query = query.substr(0, q2);
  }
  auto params = parse_query_string(query);
  if (auto error = params.find("error"); error != params.end()) {
    co_await page(w, 400, "<h1>Login failed</h1><p>" + html_escape(error->second) + "</p>");
    s->failure = std::make_exception_ptr(OAuthError("OAuth error: " + error->second));
    s->done = true;
    co_return;
  }
  auto state = params.find("state");
  if (state == params.end() || !equal_constant_time(state->second, s->state)) {
    co_await page(w, 400, "<h1>State mismatch</h1>");
    s->failure = std::make_exception_ptr(OAuthError("State mismatch"));
    s->done = true;
    co_return;
  }
  auto code = params.find("code");
  if (code == params.end()) {
    co_await page(w, 400, "<h1>Missing authorization code</h1>");
    s->failure = std::make_exception_ptr(OAuthError("Missing authorization code"));
    s->done = true;
    co_return;
  }
  platform::terminal::say(stdout, "Received authorization code, exchanging for tokens...");
  auto failure = co_await platform::failure_of([&]() -> platform::Task<void> {
    TokenResponse tokens = co_await exchange_code_for_tokens(code->second, s->pkce);
    TokenClaims claims = extract_token_claims(tokens.id_token);
    platform::terminal::say(stdout, std::string("Email: ") + claims.email);
    platform::terminal::say(stdout, std::string("Plan: ") + claims.chatgpt_plan_type);
    Credentials creds{tokens.id_token, tokens.access_token, tokens.refresh_token, claims.chatgpt_account_id};
    co_await save_credentials_for_workspace_root(creds, s->workspace_root);
    co_await page(w, 200, kSuccessPage);
    s->result = creds;
    s->done = true;
  });
  if (!failure) co_return;
  if (!w.header_written()) {
    co_await page(w, 500, "<h1>Token exchange failed</h1><p>" + html_escape(message_of(failure)) + "</p>");
  }
  s->failure = failure;
  s->done = true;
}

}  // namespace

platform::Task<Credentials> start_oauth_flow_for_workspace_root(std::string workspace_root) {
  auto s = std::make_shared<SignIn>();
  s->workspace_root = workspace_root;
  s->pkce = generate_pkce();
  s->state = generate_state();
  std::string url = build_authorize_url(s->pkce, s->state);
  platform::terminal::say_lines(stdout, "\nOpen this URL in your browser to login:\n\n");
  platform::terminal::say_lines(stdout, "   " + url + "\n\n");
  co_await browser_opener()(url);

  internal::httpx::Router router;
  router.add_handler(internal::httpx::Method::Get, "/auth/callback",
                     [s](internal::httpx::Request& r, internal::httpx::ResponseWriter& w) {
                       return handle_callback(s, r, w);
                     });
  std::optional<internal::httpx::Server> server;
  try {
    internal::httpx::ServerOptions options;
    options.dual_stack = false;
    server.emplace(kCallbackHost, settings().callback_port, options);
  } catch (const std::exception& e) {
    throw platform::Failure(
        "Cannot listen on 127.0.0.1:" + std::to_string(settings().callback_port) +
        " for the login callback (is another login running?): " + platform::error_text(e));
  }
  {
    platform::TaskGroup group;
    group.spawn(server->serve(router.handler()));
    std::exception_ptr waited;
    try {
      // Ends when a callback finished the sign-in, or when the listener's loop ended (its failure is raised
      // by the group below).
      co_await platform::with_timeout_void(settings().login_timeout_ms,
                                           [s, &group]() -> platform::Task<void> {
                                             while (!s->done && group.size() > 0)
                                               co_await platform::sleep_ms(100);
                                           });
    } catch (const platform::TimeoutError&) {
      waited = std::make_exception_ptr(OAuthError("Login timeout"));
    }
    group.cancel();
    co_await group.wait();
    server->close();
    if (waited) std::rethrow_exception(waited);
  }
  if (s->failure) std::rethrow_exception(s->failure);
  if (s->result) co_return *s->result;
  throw OAuthError("No credentials received");
}

platform::Task<Credentials> start_oauth_flow() {
  co_return co_await start_oauth_flow_for_workspace_root(get_home());
}

}  // namespace oauth::codex
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
