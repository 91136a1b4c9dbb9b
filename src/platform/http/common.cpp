/*
 * Checks and splits the text parts of HTTP messages, and gives body readers their buffered reads.
 * The text helpers keep no state, and several of them return views into the caller's text, so that
 * text must outlive the result. An absolute target has its authority checked by the same host
 * splitter that serves a Host field. The public reads of a body first hand out bytes left over
 * from an earlier separator search, then ask the source through one reused scratch buffer until an
 * empty read marks the end. Leftover, end flag and buffer are shared by these reads, so one must
 * finish before the next starts.
 */
#include "platform/http/common.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace platform::http {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds ASCII letters only, whatever the locale; bytes outside A-Z must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// With a repeated name the first field wins. The view points into `headers` and dies when that
// entry is changed or removed.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

// Indexed by the value of Method, and parse_method casts the index back, so the order must match
// the enum.
static constexpr std::array<std::string_view, 9> kMethodTexts = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

std::string_view method_text(Method m) { return kMethodTexts[static_cast<std::size_t>(m)]; }

std::optional<Method> parse_method(std::string_view text) {
  // Case counts here: "GET" matches, "get" gives nothing.
  for (std::size_t i = 0; i < kMethodTexts.size(); ++i)
    if (kMethodTexts[i] == text) return static_cast<Method>(i);
  return std::nullopt;
}

bool valid_field_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool valid_field_value(std::string_view value) {
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

static bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static bool valid_reg_name(std::string_view h) {
  if (h.empty()) return false;
  for (std::size_t i = 0; i < h.size(); ++i) {
    char c = h[i];
    if (c == '%') {
      // The length test comes first, so the two lookups stay inside `h`: "%41" passes (0 + 2 < 3),
      // "%4" is refused (0 + 2 >= 2).
      if (i + 2 >= h.size() || !is_hex(h[i + 1]) || !is_hex(h[i + 2])) return false;
      i += 2;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

static bool valid_ip_literal(std::string_view h) {
  if (h.size() < 4 || h.front() != '[' || h.back() != ']') return false;
  for (char c : h.substr(1, h.size() - 2))
    if (!is_hex(c) && c != ':' && c != '.') return false;
  return true;
}

std::optional<HostPort> split_host(std::string_view text) {
  HostPort out;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = text.substr(0, close + 1);
    if (!valid_ip_literal(out.host)) return std::nullopt;
    rest = text.substr(close + 1);
  } else {
    auto colon = text.find(':');
    // Without a colon, `colon` is npos and the whole text becomes the host.
    out.host = text.substr(0, colon);
    if (!valid_reg_name(out.host)) return std::nullopt;
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (!rest.empty()) {
    // At most a colon and five digits. A lone colon passes, so "h:" gives a port that is present
    // but empty.
    if (rest.front() != ':' || rest.size() > 6) return std::nullopt;
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
    out.port = rest.substr(1);
  } else if (text.size() > out.host.size()) {
    return std::nullopt;
  }
  return out;
}

std::optional<AbsoluteTarget> split_absolute_target(std::string_view target) {
  auto sep = target.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = target.substr(0, sep);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return std::nullopt;
  std::string_view rest = target.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  AbsoluteTarget out;
  out.authority = rest.substr(0, end);
  if (!split_host(out.authority)) return std::nullopt;  // user information ("@") included
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (rest.find('#') != std::string_view::npos) return std::nullopt;  // no fragment in a request target
  if (!rest.starts_with('/')) out.origin_form = "/";
  out.origin_form.append(rest);
  return out;
}

BodyTooLarge::BodyTooLarge(std::size_t limit)
    : HttpError("HTTP body exceeds the limit of " + std::to_string(limit) + " bytes") {}

namespace {
constexpr std::size_t kScratchBytes = 256u << 10;
}

Task<std::size_t> BodyReader::read_raw_into(char* dst, std::size_t max) {
  std::string piece = co_await read_raw(max);
  // Clamped so that the copy cannot run past `dst`, whatever size read_raw returns.
  std::size_t n = std::min(piece.size(), max);
  std::memcpy(dst, piece.data(), n);  // NOLINT(bugprone-not-null-terminated-result): bytes, not a C string
  co_return n;
}

Task<std::size_t> BodyReader::read_scratch() {
  if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(kScratchBytes);
  std::size_t n = co_await read_raw_into(scratch_.get(), kScratchBytes);
  // Remembered, so later reads do not ask the source again after its end.
  if (n == 0) ended_ = true;
  co_return n;
}

Task<std::string> BodyReader::next_piece() {
  if (!pending_.empty()) co_return std::exchange(pending_, {});
  if (ended_) co_return std::string();
  std::size_t n = co_await read_scratch();
  co_return std::string(scratch_.get(), n);
}

Task<std::string> BodyReader::read_some(std::size_t max) {
  // An empty result means the end, so a request for 0 bytes is raised to 1.
  if (max == 0) max = 1;
  if (pending_.size() > max) {
    std::string head = pending_.substr(0, max);
    pending_.erase(0, max);
    co_return head;
  }
  if (!pending_.empty()) co_return std::exchange(pending_, {});
  if (ended_) co_return std::string();
  if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(kScratchBytes);
  // Does not use read_scratch, which asks for a full buffer and could return more than `max`.
  std::size_t n = co_await read_raw_into(scratch_.get(), std::min(max, kScratchBytes));
  if (n == 0) ended_ = true;
  co_return std::string(scratch_.get(), n);
}

Task<std::string> BodyReader::read_all(std::size_t limit) {
  std::string out = std::exchange(pending_, {});
  if (out.size() > limit) throw BodyTooLarge(limit);
  if (out.empty() && !ended_) expect_at_most(limit);
  auto hint = length_hint();
  if (hint && *hint > limit) throw BodyTooLarge(limit);  // announced past the limit: refused unread
  // The check above ran on the 64-bit value, so this cast cannot cut it short.
  if (hint) out.reserve(static_cast<std::size_t>(*hint));
  while (!ended_) {
    std::size_t n = co_await read_scratch();
    if (n == 0) break;
    // Tested before appending, so `out` never grows past the limit; exactly `limit` bytes still
    // pass.
    if (out.size() + n > limit) throw BodyTooLarge(limit);
    out.append(scratch_.get(), n);
  }
  co_return out;
}

// `separator` is a view used across suspensions, so its characters must live until the task ends.
// Two separators in a row give an empty string, which differs from the nullopt at the end.
Task<std::optional<std::string>> BodyReader::read_until(std::string_view separator, std::size_t limit) {
  std::string line;
  std::size_t searched = 0;
  for (;;) {
    std::string piece = co_await next_piece();
    if (piece.empty()) {
      if (line.empty()) co_return std::nullopt;
      co_return line;
    }
    line += piece;
    // Steps back by one less than the separator's length, to find one split between pieces. With
    // "\r\n", "ab\r" then "\ncd": searched is 3, from is 2, the match is at 2, and "cd" is left
    // for the next read.
    std::size_t from = searched >= separator.size() ? searched - separator.size() + 1 : 0;
    std::size_t at = line.find(separator, from);
    if (at != std::string::npos) {
      // Must come before the resize, which cuts these bytes off `line`.
      pending_ = line.substr(at + separator.size());
      line.resize(at);
      if (line.size() > limit) throw BodyTooLarge(limit);
      co_return line;
    }
    searched = line.size();
    // Stops a body that never sends the separator from growing `line` without bound.
    if (line.size() > limit) throw BodyTooLarge(limit);
  }
}

}  // namespace platform::http
