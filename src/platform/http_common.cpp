/*
 * Compares header names, maps request methods to and from text, and turns a source's raw reads
 * into whole bodies or separated pieces. The body calls share one buffer of leftover bytes and one
 * end flag: leftovers go out before the source is read again, so piecewise, whole and separator
 * reads can be mixed on one body without losing bytes.
 */
#include "platform/http_common.hpp"

#include <array>

namespace platform::http {

// Folds only A to Z by adding 32 ('A' 65 becomes 'a' 97), so no locale is involved and bytes above
// 127 must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The first match wins when a name repeats. The view points into `headers`, so it is valid only
// while that entry stays unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

// Indexed by the value of `Method`, so the order here must follow the enum.
static constexpr std::array<std::string_view, 9> kMethodTexts = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

std::string_view method_text(Method m) { return kMethodTexts[static_cast<std::size_t>(m)]; }

// Matching is exact, so "get" gives nothing.
std::optional<Method> parse_method(std::string_view text) {
  for (std::size_t i = 0; i < kMethodTexts.size(); ++i)
    if (kMethodTexts[i] == text) return static_cast<Method>(i);
  return std::nullopt;
}

BodyTooLarge::BodyTooLarge(std::size_t limit)
    : HttpError("HTTP body exceeds the limit of " + std::to_string(limit) + " bytes") {}

Task<std::string> BodyReader::next_piece() {
  if (!pending_.empty()) co_return std::exchange(pending_, {});
  if (ended_) co_return std::string();
  std::string piece = co_await read_raw(65536);
  if (piece.empty()) ended_ = true;
  co_return piece;
}

Task<std::string> BodyReader::read_some(std::size_t max) {
  // An empty result means the end, so a request for zero bytes is raised to one.
  if (max == 0) max = 1;
  if (pending_.size() > max) {
    std::string head = pending_.substr(0, max);
    pending_.erase(0, max);
    co_return head;
  }
  if (!pending_.empty()) co_return std::exchange(pending_, {});
  if (ended_) co_return std::string();
  std::string piece = co_await read_raw(max);
  if (piece.empty()) ended_ = true;
  co_return piece;
}

Task<std::string> BodyReader::read_all(std::size_t limit) {
  std::string out;
  for (;;) {
    std::string piece = co_await next_piece();
    if (piece.empty()) break;
    // Checked before appending: with a limit of 10 and 8 bytes held, 2 more pass and 3 throw.
    if (out.size() + piece.size() > limit) throw BodyTooLarge(limit);
    out += piece;
  }
  co_return out;
}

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
    // Backs up by one byte less than the separator, so one split across pieces is found: with 10
    // bytes searched and a two-byte separator, the search restarts at 9.
    std::size_t from = searched >= separator.size() ? searched - separator.size() + 1 : 0;
    std::size_t at = line.find(separator, from);
    if (at != std::string::npos) {
      // `next_piece` has emptied `pending_` by now, so this assignment overwrites nothing.
      pending_ = line.substr(at + separator.size());
      line.resize(at);
      if (line.size() > limit) throw BodyTooLarge(limit);
      co_return line;
    }
    searched = line.size();
    if (line.size() > limit) throw BodyTooLarge(limit);
  }
}

}  // namespace platform::http
