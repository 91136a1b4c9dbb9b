/*
 * Wraps OpenSSL's hashes and a hand-written base64 codec behind functions that take and return
 * byte strings. Digests come back as raw bytes, so a caller that wants text passes them on to hex
 * or one of the base64 encoders. Both base64 variants share one encoder and one decoder and differ
 * only in the alphabet handed in.
 */
#include "platform/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>

namespace platform::digest {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Through unsigned char, since a signed char of 0xFF would become -1 and set every higher bit of
  // the group it is combined into.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes make 24 bits, read out as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
    // 5, 46 and so "TWFu".
    unsigned n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  std::size_t rest = in.size() - i;
  // A tail of one byte needs two characters and one of two bytes needs three, the missing low bits
  // being zero: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (rest == 1) {
    unsigned n = byte(i) << 16;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned n = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view in, std::string_view alphabet) {
  std::array<int, 256> value{};
  // -1 marks bytes outside the alphabet. Spaces, line feeds, an "=" inside the text and the other
  // variant's two special characters thus all fail the decoding.
  value.fill(-1);
  for (std::size_t k = 0; k < alphabet.size(); ++k) value[static_cast<unsigned char>(alphabet[k])] = int(k);
  std::size_t end = in.size();
  while (end > 0 && in.size() - end < 2 && in[end - 1] == '=') --end;
  // Padding is optional, but if present it must fill the text to a multiple of four: "TQ" and
  // "TQ==" decode, "TQ=" does not.
  if (end != in.size() && in.size() % 4 != 0) return std::nullopt;
  std::string_view body = in.substr(0, end);
  // A single leftover character carries 6 bits, too few for a byte.
  if (body.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  unsigned acc = 0;
  int bits = 0;
  for (char c : body) {
    int v = value[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // The mask keeps acc from growing; at most 12 low bits are still needed. For "TQ", 19 and 16
    // make 1232 with 12 bits held; shifted right by 4 that is 77, "M", and the 4 bits left are
    // dropped.
    acc = (acc << 6 | unsigned(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return out;
}

// The algorithm fetched from the default provider once for the process: EVP_sha256() and the like are
// looked up again by name on every digest, which cost more than hashing a short text.
const EVP_MD* fetched(const char* name, const EVP_MD* fallback) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md ? md : fallback;
}

const EVP_MD* sha256_md() {
  // Initialised on first use, once even with several threads, and kept until the process ends, so
  // callers must not free it.
  static const EVP_MD* md = fetched("SHA256", EVP_sha256());
  return md;
}

const EVP_MD* sha1_md() {
  static const EVP_MD* md = fetched("SHA1", EVP_sha1());
  return md;
}

std::string evp_digest(const EVP_MD* md, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr);
  // Built with the length because a digest may contain zero bytes: 32 bytes for SHA-256, 20 for
  // SHA-1.
  return std::string(reinterpret_cast<char*>(buf), len);
}

}  // namespace

std::string sha256(std::string_view data) { return evp_digest(sha256_md(), data); }
std::string sha1(std::string_view data) { return evp_digest(sha1_md(), data); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(sha256_md(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), buf, &len);
  return std::string(reinterpret_cast<char*>(buf), len);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // Different lengths are refused at once; for equal lengths the time does not depend on where the
  // contents differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that c >> 4 stays within 0 to 15: 0xAF gives "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string base64url_encode(std::string_view bytes, bool pad) { return encode(bytes, kUrl, pad); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, kStd); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, kUrl); }

}  // namespace platform::digest
