/*
 * Turns JSON text into Boost.JSON values and back, and reads typed data out of those values.
 * Parsing goes through one helper that turns a parser error code into an exception, whether the
 * value lives on the default storage or in a scratch arena. Writing is a recursive walk that
 * appends to a single string, with the compact and indented forms differing only in the indent
 * passed down. The typed readers throw a decode error on the wrong kind, and callers add the
 * location to it while the error travels outwards.
 */
#include "platform/json.hpp"

#include <algorithm>
#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace platform::json {

// Keys follow a dot and indexes stand in brackets: "items" then 2 gives `$.items[2]`. An empty
// path gives just `$`.
std::string DecodeError::path_text() const {
  std::string out = "$";
  for (const auto& e : path_) {
    if (auto* key = std::get_if<std::string>(&e)) {
      out += "." + *key;
    } else {
      out += "[" + std::to_string(std::get<std::size_t>(e)) + "]";
    }
  }
  return out;
}

// Builds a JSON Pointer, where '/' separates elements and so must be escaped inside a key. Going
// character by character keeps the '~' of an escape from being escaped again: key `a/b~c` becomes
// `/a~1b~0c`. An empty path gives an empty string, which points at the whole document.
std::string DecodeError::pointer() const {
  std::string out;
  for (const auto& e : path_) {
    out += '/';
    if (auto* key = std::get_if<std::string>(&e)) {
      for (char c : *key) {
        if (c == '~')
          out += "~0";
        else if (c == '/')
          out += "~1";
        else
          out += c;
      }
    } else {
      out += std::to_string(std::get<std::size_t>(e));
    }
  }
  return out;
}

std::string DecodeError::decode_text() const {
  return "JsonDecodeError((" + pointer() + ", " + message() + "))";
}

// Returns a new error with `element` in front and leaves this one unchanged. Since the outer
// element is added last, an error prefixed with 2 and then with "items" ends up with the path
// items, 2.
DecodeError DecodeError::prefixed(PathElement element) const {
  std::vector<PathElement> path;
  path.reserve(path_.size() + 1);
  path.push_back(std::move(element));
  path.insert(path.end(), path_.begin(), path_.end());
  return DecodeError(message(), std::move(path));
}

static value parse_with(std::string_view text, boost::json::storage_ptr sp, std::size_t max_depth) {
  boost::json::parse_options opts;
  opts.max_depth = max_depth;
  boost::system::error_code ec;
  value v = boost::json::parse(text, ec, std::move(sp), opts);
  // The error code overload reports bad syntax here instead of throwing Boost's own exception, so
  // callers see `ParseError`.
  if (ec) throw ParseError("JSON parse error: " + ec.message());
  return v;
}

value parse(std::string_view text, std::size_t max_depth) { return parse_with(text, {}, max_depth); }

// The value exists only during the call to `use`, which must copy whatever it wants to keep. Small
// documents fit in the stack buffer; the arena takes further blocks from its upstream resource
// when that runs out.
void parse_scratch(std::string_view text, const std::function<void(const value&)>& use,
                   std::size_t max_depth) {
  unsigned char buffer[4096];
  boost::json::monotonic_resource arena(buffer, sizeof buffer);
  // Declared after the arena so that it is destroyed first, while its memory still exists.
  value v = parse_with(text, &arena, max_depth);
  use(v);
}

namespace {

// Bytes a JSON string literal must escape: control characters, '"' and '\\'.
constexpr auto kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// Whether any of the eight bytes in `w` is below 0x20, '"' or '\\' (exact SWAR tests, no false positives).
inline bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
  // Subtracting 0x20 sets the top bit of a byte below it (0x1F becomes 0xFF), and `~w` discards
  // bytes that had that bit already, such as those of UTF-8 characters. The XORs below turn a
  // matching byte into zero for the same kind of test. A borrow can mark a neighbour only when a
  // real match lies beneath it, so the yes or no answer stays exact.
  std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return (below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
}

// Appends the shortest round-trip text of a finite double in the form ECMAScript uses: integral values
// below 1e21 and other values from 1e-6 up to 1e21 without an exponent, the rest as mantissa "e" sign
// exponent with no leading zeros ("1e-7", "1.5e+300").
void append_number(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Negative zero compares equal to zero too, so it loses its sign.
  if (d == 0) {
    out.push_back('0');
    return;
  }
  char buf[64];
  char* end;
  double a = std::fabs(d);
  if (a < 1e21 && (a >= 1e-6 || d == std::trunc(d))) {
    end = std::to_chars(buf, buf + sizeof buf, d).ptr;
    // Plain `to_chars` picks the shorter notation, so 1e20 comes out as "1e+20" and is redone in
    // fixed form as a 1 and twenty zeros.
    if (std::find(buf, end, 'e') != end)
      end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed).ptr;
    out.append(buf, end);
    return;
  }
  end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  char* e = std::find(buf, end, 'e');
  out.append(buf, e + 2);  // mantissa, "e" and the exponent's sign
  // `to_chars` writes at least two exponent digits: "1e-07" loses its zero and becomes "1e-7". The
  // last digit is never dropped.
  char* digits = e + 2;
  while (digits + 1 < end && *digits == '0') ++digits;
  out.append(digits, end);
}

template <class Int>
void append_integer(std::string& out, Int n) {
  // The longest 64-bit texts take 20 characters, sign included.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  std::size_t n = s.size(), start = 0, i = 0;
  while (i < n) {
    // Skip runs that need no escape eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (word_needs_escape(w)) break;
      i += 8;
    }
    if (i >= n) break;
    auto c = static_cast<unsigned char>(p[i]);
    if (!kNeedsEscape[c]) {
      ++i;
      continue;
    }
    // `start` marks the first byte not yet copied, so clean runs are appended in one go. For
    // `a"b`, the quote at 1 flushes `a` and moves `start` to 2; `b` is flushed after the loop.
    out.append(p + start, i - start);
    start = ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(p + start, n - start);
  out.push_back('"');
}

std::string format_number(double d) {
  std::string out;
  append_number(out, d);
  return out;
}

namespace {

// An `indent` of 0 means compact output. `level` is the depth of the container holding this
// value's closing bracket, and its items sit one level deeper.
void write_value(std::string& out, const value& v, int indent, int level) {
  auto newline = [&](int lvl) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(lvl), ' ');
  };
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      append_integer(out, v.get_int64());
      break;
    case boost::json::kind::uint64:
      append_integer(out, v.get_uint64());
      break;
    case boost::json::kind::double_:
      append_number(out, v.get_double());
      break;
    case boost::json::kind::string:
      write_string(out, v.get_string());
      break;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(level + 1);
        write_value(out, e, indent, level + 1);
      }
      // An empty array stays `[]` in the indented form as well.
      if (indent && !a.empty()) newline(level);
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      out.push_back('{');
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(level + 1);
        write_string(out, kv.key());
        out += indent ? ": " : ":";
        write_value(out, kv.value(), indent, level + 1);
      }
      if (indent && !o.empty()) newline(level);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string write(const value& v) {
  std::string out;
  write_value(out, v, 0, 0);
  return out;
}

std::string write_pretty(const value& v) {
  std::string out;
  write_value(out, v, 2, 0);
  return out;
}

bool is_number(const value& v) { return v.is_number(); }

double as_double(const value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  // NaN marks a value that is not a number; the integer conversions turn it into 0.
  return std::numeric_limits<double>::quiet_NaN();
}

// Drops the fraction and clamps to the range of `T`: as a 32-bit signed integer 2.9 gives 2 and
// 3e9 gives 2147483647, while -3.5 as unsigned gives 0.
template <class T>
static T saturate(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  if (d <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  // The 64-bit maximum rounds up to 2^63 or 2^64 as a double, so `>=` is needed to keep that value
  // out of the cast, where it would overflow.
  if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

std::int64_t to_int64(double d) { return saturate<std::int64_t>(d); }
std::int32_t to_int32(double d) { return saturate<std::int32_t>(d); }
std::uint64_t to_uint64(double d) { return saturate<std::uint64_t>(d); }
std::uint32_t to_uint32(double d) { return saturate<std::uint32_t>(d); }

std::int64_t as_int64(const value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    // Integers are handled without a detour through double, which is inexact above 2^53.
    auto u = v.get_uint64();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  return to_int64(as_double(v));
}

std::string string_from_json(const value& v) {
  if (!v.is_string()) throw DecodeError(std::string(kExpectedString));
  return std::string(v.get_string());
}

// The reference points into `v`, which must outlive it.
const array& array_from_json(const value& v) {
  if (!v.is_array()) throw DecodeError(std::string(kExpectedArray));
  return v.get_array();
}

const object& object_from_json(const value& v, std::string_view type) {
  if (!v.is_object()) throw DecodeError(expected_object(type));
  return v.get_object();
}

}  // namespace platform::json
