/*
 * Turns the text form of a Uuid into its two halves and back, and hashes it. parse drives one
 * Reader through the fixed pattern of groups and dashes; the first mismatch throws a ParseError
 * that carries the text still unread. from_json turns that error into a DecodeError at the
 * caller's path, so JSON callers need not handle ParseError themselves.
 */
#include "trelmont/uuid/uuid.hpp"

#include <boost/json/array.hpp>
#include <ostream>

namespace trelmont::uuid {

namespace {

const char* case_label(ParseError::Case c) {
  switch (c) {
    case ParseError::Case::UnexpectedEnd:
      return "UnexpectedEnd";
    case ParseError::Case::InvalidOctet:
      return "InvalidOctet";
    case ParseError::Case::MissingDash:
      return "MissingDash";
    case ParseError::Case::ExtraContent:
      return "ExtraContent";
  }
  return "";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the text left to right, one group or dash at a time.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  // Shifts `digits` hexadecimal digits into `value`, most significant first.
  void group(int digits, std::uint64_t& value) {
    // A digit is checked before it is consumed, so the rest in the error begins with the offending
    // character: "0f1g" stops with "g" left.
    for (int i = 0; i < digits; ++i) {
      if (rest_.empty()) throw ParseError(ParseError::Case::UnexpectedEnd, {});
      int d = hex_value(rest_[0]);
      if (d < 0) throw ParseError(ParseError::Case::InvalidOctet, std::string(rest_));
      value = value << 4 | static_cast<std::uint64_t>(d);
      rest_.remove_prefix(1);
    }
  }

  void dash() {
    // Running out of text here counts as a missing dash with an empty rest, while running out
    // inside a group is UnexpectedEnd.
    if (rest_.empty() || rest_[0] != '-') throw ParseError(ParseError::Case::MissingDash, std::string(rest_));
    rest_.remove_prefix(1);
  }

  void end() const {
    if (!rest_.empty()) throw ParseError(ParseError::Case::ExtraContent, std::string(rest_));
  }

 private:
  std::string_view rest_;
};

}  // namespace

ParseError::ParseError(Case kase, std::string rest)
    : platform::TrelmontError("uuid", "ParseError", case_label(kase)), kase_(kase), rest_(std::move(rest)) {}

std::string ParseError::debug() const {
  if (kase_ == Case::UnexpectedEnd) return case_label(kase_);
  std::string out = case_label(kase_);
  out += "(";
  platform::json::write_string(out, rest_);
  out += ")";
  return out;
}

boost::json::value ParseError::to_json() const {
  if (kase_ == Case::UnexpectedEnd) return boost::json::value(case_label(kase_));
  return boost::json::array{case_label(kase_), rest_};
}

Uuid parse(std::string_view text) {
  Reader r(text);
  Uuid u;
  // Groups of 8, 4 and 4 digits shift 32 + 16 + 16 bits into hi, and groups of 4 and 12 shift 16 +
  // 48 bits into lo, so each half is filled exactly and no digit is shifted out.
  r.group(8, u.hi);
  r.dash();
  r.group(4, u.hi);
  r.dash();
  r.group(4, u.hi);
  r.dash();
  r.group(4, u.lo);
  r.dash();
  r.group(12, u.lo);
  r.end();
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  // The string starts as 36 dashes and put overwrites only digit positions, so offsets 8, 13, 18
  // and 23 keep theirs. Digits are written right to left, lowest four bits first.
  std::string out(36, '-');
  auto put = [&](std::size_t at, std::uint64_t bits, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
      out[at + static_cast<std::size_t>(i)] = kHex[bits & 15];
      bits >>= 4;
    }
  };
  put(0, hi >> 32, 8);
  put(9, hi >> 16 & 0xffff, 4);
  put(14, hi & 0xffff, 4);
  put(19, lo >> 48, 4);
  put(24, lo & 0xffffffffffffULL, 12);
  return out;
}

void Uuid::output(std::ostream& out) const { out << to_string(); }

std::ostream& operator<<(std::ostream& out, const Uuid& u) {
  u.output(out);
  return out;
}

Uuid Uuid::from_json(const boost::json::value& v, const std::vector<platform::json::PathElement>& path) {
  if (!v.is_string()) throw platform::json::DecodeError("Uuid::from_json: expected string", path);
  try {
    return parse(v.get_string());
  } catch (const ParseError& e) {
    throw platform::json::DecodeError("Uuid::from_json: " + e.debug(), path);
  }
}

}  // namespace trelmont::uuid

namespace {

// A 64-bit finaliser (splitmix64) so that both halves spread over the whole hash.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

std::size_t std::hash<trelmont::uuid::Uuid>::operator()(const trelmont::uuid::Uuid& u) const noexcept {
  std::uint64_t h = mix(u.hi);
  // mix is reversible, so with equal hi two different lo values give different 64-bit results.
  // Feeding the mixed hi into the second round makes the order of the halves matter.
  h = mix(h ^ (u.lo + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)));
  return static_cast<std::size_t>(h);
}
