#pragma once
// Digests and base64 over OpenSSL. Digests are returned as raw bytes; `hex` turns bytes into lower-case hex.

#include <optional>
#include <string>
#include <string_view>

namespace platform::digest {

// SHA-256 and SHA-1 of `data` (32 and 20 raw bytes).
std::string sha256(std::string_view data);
std::string sha1(std::string_view data);
// HMAC-SHA256 of `data` under `key` (32 raw bytes).
std::string hmac_sha256(std::string_view key, std::string_view data);
// Lower-case hexadecimal form of raw bytes.
std::string hex(std::string_view bytes);

// Whether two secrets (tokens, signatures) are equal, in time that depends only on their lengths.
bool equal_constant_time(std::string_view a, std::string_view b);

// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string base64_encode(std::string_view bytes);
// URL-safe base64 (RFC 4648 section 5); padding is written only when `pad` is true.
std::string base64url_encode(std::string_view bytes, bool pad = false);
// Decoders accept input with or without padding and refuse any other character (nullopt), including
// characters of the other alphabet and whitespace.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace platform::digest
