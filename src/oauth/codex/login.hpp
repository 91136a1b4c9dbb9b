#pragma once
// The ChatGPT (Codex) browser sign-in: an OAuth 2.0 authorization-code login with PKCE (RFC 7636, S256)
// whose redirect is received by a short-lived listener on 127.0.0.1:1455, and the pieces it is made of (the
// PKCE pair and state value, URL encoding, the authorize URL, the code exchange, the callback's query, the
// ID token's claims).

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/httpx/html.hpp"
#include "oauth/codex/credentials.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace oauth::codex {

struct PkcePair {
  std::string verifier;   // 86 base64url characters
  std::string challenge;  // 43 base64url characters: the SHA-256 of the verifier
};

struct TokenResponse {
  std::string id_token, access_token, refresh_token;
  // Raises platform::json::DecodeError: "TokenResponse: expected object", then "TokenResponse: missing
  // 'id_token'" (and so on) for the first of the three strings that is absent or not a string.
  static TokenResponse from_json(const platform::json::value& v);
};

struct TokenClaims {
  std::string email, chatgpt_account_id, chatgpt_plan_type;
};

// `count` random bytes, each the bits 33 to 40 of one 64-bit draw of a freshly seeded ChaCha8 generator.
// Raises platform::Failure "Failed to create random generator" when the entropy source fails.
std::string generate_random_bytes(int count);
std::string strip_padding(std::string_view text);
std::string generate_state();
PkcePair generate_pkce();

// Percent-encoding with the RFC 3986 unreserved set (letters, digits, "-", ".", "_", "~" stay), upper-case
// hexadecimal per UTF-8 byte.
std::string url_encode(std::string_view text);
// Form decoding: "+" is a space, "%XY" a byte; a "%" without two hex digits stays; ill-formed UTF-8 in the
// result becomes U+FFFD.
std::string url_decode(std::string_view text);
// Pieces split at "&", each at "="; exactly two parts give an entry (decoded), others are skipped; a later
// key replaces an earlier one.
std::map<std::string, std::string> parse_query_string(std::string_view query);

std::string build_authorize_url(const PkcePair& pkce, const std::string& state,
                                const std::optional<std::string>& redirect_uri = std::nullopt);
// POSTs the form exchange to the token endpoint. Raises OAuthError "Token exchange failed: <status> -
// <body>", the JSON parse error, the TokenResponse decoding errors, or the HTTP client's error.
platform::Task<TokenResponse> exchange_code_for_tokens(
    std::string code, PkcePair pkce, std::optional<std::string> redirect_uri = std::nullopt);

// The payload of a JWT (unverified). Raises ParseError "Invalid JWT format", "Base64 decode failed: ...",
// "JSON parse failed: ...".
platform::json::value parse_jwt(const std::string& token);
// Raises ParseError: "Invalid token", "Invalid auth claims", "No email found in token claims", "No chatgpt
// account id found in auth claims", "No chatgpt plan type found in auth claims".
TokenClaims extract_token_claims(const std::string& id_token);

// The escaped form of text placed in an HTML page (&, <, >, ", ').
using internal::httpx::html_escape;

}  // namespace oauth::codex
