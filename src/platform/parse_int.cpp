/*
 * Turns a whole text into a signed integer in one left-to-right pass: the sign, then the base
 * prefix, then the digits gathered into an unsigned magnitude, with the sign applied last. Each
 * rejection leaves as an IntParseError, for syntax or for range. The 32-bit form runs the 64-bit
 * one and narrows its result, so both accept the same spellings.
 */
#include "platform/parse_int.hpp"

#include <limits>
#include <string>

namespace platform {

namespace {

[[noreturn]] void syntax_error() { throw IntParseError(std::string(kInvalidSyntax)); }
[[noreturn]] void range_error() { throw IntParseError(std::string(kOutOfRange)); }

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Above every base used here, so the caller's `d >= base` test rejects the character.
  return 99;
}

}  // namespace

std::int64_t parse_int64(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) {
      prefixed = true;
      s.remove_prefix(2);
    }
  }
  if (s.empty()) syntax_error();

  // Accumulate the magnitude as unsigned so that the most negative value fits.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63
                                       : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  bool overflow = false;
  // An underscore must sit between two digits, or between the prefix and a digit.
  bool after_digit = prefixed;
  bool seen_digit = false;
  for (char c : s) {
    if (c == '_') {
      if (!after_digit) syntax_error();
      after_digit = false;
      continue;
    }
    int d = digit_value(c);
    if (d >= base) syntax_error();
    after_digit = true;
    seen_digit = true;
    // Scanning goes on after an overflow so that a later bad character is still reported as a
    // syntax error, ahead of the range error.
    if (overflow) continue;
    // Tested before multiplying, so the magnitude cannot wrap. At 922337203685477580 in base 10, a
    // positive text may add 7 but not 8; a negative one may add 8.
    if (magnitude > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (!seen_digit || !after_digit) syntax_error();
  if (overflow) range_error();
  if (negative)
    return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::int32_t parse_int32(std::string_view text) {
  std::int64_t v = parse_int64(text);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    range_error();
  return static_cast<std::int32_t>(v);
}

}  // namespace platform
