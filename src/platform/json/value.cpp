#include "platform/json/value.hpp"

#include <algorithm>
#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/json/stream.hpp"
#include "platform/text/utf.hpp"

namespace platform::json {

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

DecodeError DecodeError::prefixed(PathElement element) const {
  std::vector<PathElement> path;
  path.reserve(path_.size() + 1);
  path.push_back(std::move(element));
  path.insert(path.end(), path_.begin(), path_.end());
  return DecodeError(message(), std::move(path));
}

namespace {

std::string describe(ParseError::Kind kind, std::int64_t line, std::int64_t column,
                     const std::string& detail) {
  auto at = " at line " + std::to_string(line) + ", column " + std::to_string(column);
  switch (kind) {
    case ParseError::Kind::InvalidChar:
      return "Invalid character '" + detail + "'" + at;
    case ParseError::Kind::InvalidNumber:
      return "Invalid number '" + detail + "'" + at;
    case ParseError::Kind::InvalidIdentEscape:
      return "Invalid escape sequence" + at;
    case ParseError::Kind::InvalidEof:
      return "Unexpected end of input";
    case ParseError::Kind::DepthLimitExceeded:
      return "Depth limit exceeded";
  }
  return "Invalid JSON";
}

}  // namespace

ParseError::ParseError(Kind kind, std::int64_t line, std::int64_t column, std::string detail)
    : PlatformError(describe(kind, line, column, detail)),
      kind_(kind),
      line_(line),
      column_(column),
      detail_(std::move(detail)) {}

std::string_view ParseError::kind_name() const {
  switch (kind_) {
    case Kind::InvalidChar:
      return "InvalidChar";
    case Kind::InvalidNumber:
      return "InvalidNumber";
    case Kind::InvalidIdentEscape:
      return "InvalidIdentEscape";
    case Kind::InvalidEof:
      return "InvalidEof";
    case Kind::DepthLimitExceeded:
      return "DepthLimitExceeded";
  }
  return "InvalidChar";
}

boost::json::value ParseError::to_json() const {
  if (kind_ == Kind::InvalidEof || kind_ == Kind::DepthLimitExceeded) return value(kind_name());
  array out{value(kind_name()), object{{"line", line_}, {"column", column_}}};
  if (kind_ != Kind::InvalidIdentEscape) out.emplace_back(detail_);
  return out;
}

namespace {

// Walks a text that the parser refused and finds the first error by the JSON grammar, to tell its kind and
// position. Only used on the failure path, so it favours plainness over speed.
class ErrorLocator {
 public:
  ErrorLocator(std::string_view text, std::size_t max_depth) : t_(text), max_depth_(max_depth) {}

  ParseError locate() {
    try {
      skip_space();
      parse_value(0);
      skip_space();
      if (i_ < t_.size()) invalid_char();
    } catch (const ParseError& e) {
      return e;
    }
    // The grammar accepts what the parser refused (a limit of the parser's own): report where it stopped.
    return ParseError(ParseError::Kind::InvalidChar, 1, 1, t_.empty() ? std::string() : char_at(0));
  }

 private:
  // Line and column (in characters, both from 1) of byte offset `at`.
  std::pair<std::int64_t, std::int64_t> position(std::size_t at) const {
    std::int64_t line = 1, column = 1;
    for (std::size_t k = 0; k < at && k < t_.size(); ++k) {
      auto c = static_cast<unsigned char>(t_[k]);
      if (c == '\n') {
        ++line;
        column = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++column;
      }
    }
    return {line, column};
  }
  // The well-formed UTF-8 character at `at`, or U+FFFD for an ill-formed byte.
  std::string char_at(std::size_t at) const {
    auto c = static_cast<unsigned char>(t_[at]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || at + n > t_.size()) return "\xEF\xBF\xBD";
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(t_[at + k]) & 0xC0) != 0x80) return "\xEF\xBF\xBD";
    return std::string(t_.substr(at, n));
  }
  [[noreturn]] void fail(ParseError::Kind kind, std::size_t at, std::string detail = {}) const {
    auto [line, column] = position(at);
    throw ParseError(kind, line, column, std::move(detail));
  }
  [[noreturn]] void eof() const { throw ParseError(ParseError::Kind::InvalidEof, 0, 0); }
  [[noreturn]] void invalid_char() const { fail(ParseError::Kind::InvalidChar, i_, char_at(i_)); }

  bool at_end() const { return i_ >= t_.size(); }
  char peek() const { return t_[i_]; }
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }
  void expect_word(std::string_view word) {
    for (char c : word) {
      if (at_end()) eof();
      if (peek() != c) invalid_char();
      ++i_;
    }
  }

  void parse_value(std::size_t depth) {
    if (at_end()) eof();
    char c = peek();
    if (c == '{' || c == '[') {
      if (depth + 1 > max_depth_) throw ParseError(ParseError::Kind::DepthLimitExceeded, 0, 0);
      ++i_;
      return c == '{' ? parse_object(depth + 1) : parse_array(depth + 1);
    }
    if (c == '"') return parse_string();
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
    if (c == 't') return expect_word("true");
    if (c == 'f') return expect_word("false");
    if (c == 'n') return expect_word("null");
    invalid_char();
  }

  // Skips space and consumes `close` when it comes next; the end of the text fails.
  bool take_close(char close) {
    skip_space();
    if (at_end()) eof();
    if (peek() != close) return false;
    ++i_;
    return true;
  }
  // After an element or member: true when `close` ends the container, else a comma must follow.
  bool closes_after_item(char close) {
    if (take_close(close)) return true;
    if (peek() != ',') invalid_char();
    ++i_;
    return false;
  }

  void parse_array(std::size_t depth) {
    if (take_close(']')) return;
    do {
      skip_space();
      parse_value(depth);
    } while (!closes_after_item(']'));
  }

  void parse_object(std::size_t depth) {
    if (take_close('}')) return;
    do {
      skip_space();
      if (at_end()) eof();
      if (peek() != '"') invalid_char();
      parse_string();
      skip_space();
      expect_word(":");
      skip_space();
      parse_value(depth);
    } while (!closes_after_item('}'));
  }

  // Four hexadecimal digits after "\u" at i_; returns the code unit or fails at the escape's backslash.
  unsigned hex4(std::size_t backslash) {
    unsigned u = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) eof();
      char h = peek();
      int d = (h >= '0' && h <= '9')   ? h - '0'
              : (h >= 'a' && h <= 'f') ? h - 'a' + 10
              : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                       : -1;
      if (d < 0) fail(ParseError::Kind::InvalidIdentEscape, backslash);
      u = u * 16 + static_cast<unsigned>(d);
      ++i_;
    }
    return u;
  }

  void parse_escape() {
    std::size_t backslash = i_++;
    if (at_end()) eof();
    char e = peek();
    ++i_;
    if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) return;
    if (e != 'u') fail(ParseError::Kind::InvalidIdentEscape, backslash);
    unsigned u = hex4(backslash);
    if (u >= 0xDC00 && u <= 0xDFFF) fail(ParseError::Kind::InvalidIdentEscape, backslash);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (at_end()) eof();
      if (peek() != '\\') fail(ParseError::Kind::InvalidIdentEscape, backslash);
      std::size_t second = i_++;
      if (at_end()) eof();
      if (peek() != 'u') fail(ParseError::Kind::InvalidIdentEscape, second);
      ++i_;
      unsigned low = hex4(second);
      if (low < 0xDC00 || low > 0xDFFF) fail(ParseError::Kind::InvalidIdentEscape, second);
    }
  }

  // One UTF-8 character at i_ inside a string; an ill-formed sequence is an invalid character.
  void parse_utf8() {
    auto c = static_cast<unsigned char>(peek());
    std::size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0) invalid_char();
    if (i_ + n > t_.size()) {
      for (std::size_t k = 1; i_ + k < t_.size(); ++k)
        if ((static_cast<unsigned char>(t_[i_ + k]) & 0xC0) != 0x80) invalid_char();
      eof();
    }
    std::uint32_t cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto b = static_cast<unsigned char>(t_[i_ + k]);
      if ((b & 0xC0) != 0x80) invalid_char();
      cp = (cp << 6) | (b & 0x3F);
    }
    bool overlong = (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) invalid_char();
    i_ += n;
  }

  void parse_string() {
    ++i_;  // the opening quote
    for (;;) {
      if (at_end()) eof();
      auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        parse_escape();
      } else if (c < 0x20) {
        invalid_char();
      } else if (c < 0x80) {
        ++i_;
      } else {
        parse_utf8();
      }
    }
  }

  void parse_number() {
    std::size_t start = i_, end = i_;
    auto number_char = [](char c) {
      return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    while (end < t_.size() && number_char(t_[end])) ++end;
    std::string_view s = t_.substr(start, end - start);
    std::size_t k = 0;
    auto digits = [&] {
      std::size_t from = k;
      while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
      return k - from;
    };
    bool ok = true;
    if (k < s.size() && s[k] == '-') ++k;
    if (k < s.size() && s[k] == '0') {
      ++k;
    } else if (digits() == 0) {
      ok = false;
    }
    if (ok && k < s.size() && s[k] == '.') {
      ++k;
      ok = digits() > 0;
    }
    if (ok && k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
      ++k;
      if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
      ok = digits() > 0;
    }
    if (!ok || k != s.size()) fail(ParseError::Kind::InvalidNumber, start, std::string(s));
    i_ = end;
  }

  std::string_view t_;
  std::size_t max_depth_;
  std::size_t i_ = 0;
};

}  // namespace

static value parse_with(std::string_view text, boost::json::storage_ptr sp, std::size_t max_depth) {
  boost::json::parse_options opts;
  opts.max_depth = max_depth;
  boost::system::error_code ec;
  value v = boost::json::parse(text, ec, std::move(sp), opts);
  if (ec) throw ErrorLocator(text, max_depth).locate();
  return v;
}

value parse(std::string_view text, std::size_t max_depth) { return parse_with(text, {}, max_depth); }

value parse_settings(std::string_view bytes) {
  if (const std::size_t bad = utf::find_invalid(bytes); bad != std::string_view::npos)
    throw utf::Utf8Error(bad);
  return parse(utf::without_byte_order_mark(bytes));
}

std::optional<value> parse_or_none(std::string_view text, std::size_t max_depth) {
  try {
    return parse_with(text, {}, max_depth);
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

void parse_scratch(std::string_view text, const std::function<void(const value&)>& use,
                   std::size_t max_depth) {
  unsigned char buffer[4096];
  boost::json::monotonic_resource arena(buffer, sizeof buffer);
  value v = parse_with(text, &arena, max_depth);
  use(v);
}

namespace {

// Bytes a JSON string literal must escape: control characters, '"' and '\\'; and the bytes written as \u
// escapes although JSON allows them as they are, so that no terminal a record is shown on obeys one: DEL,
// and 0xC2, the lead byte of the C1 controls U+0080..U+009F (C2 9B is a CSI), looked at with the byte after
// it.
constexpr auto kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = t[0x7F] = t[0xC2] = true;
  return t;
}();

// Whether any of the eight bytes in `w` is below 0x20, '"', '\\', DEL or 0xC2 (exact SWAR tests, no false
// positives).
inline bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
  std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return (below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) |
          has_zero(w ^ (ones * 0x7F)) | has_zero(w ^ (ones * 0xC2))) != 0;
}

// Appends the shortest round-trip text of a finite double in the form ECMAScript uses: integral values
// below 1e21 and other values from 1e-6 up to 1e21 without an exponent, the rest as mantissa "e" sign
// exponent with no leading zeros ("1e-7", "1.5e+300").
void append_number(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out.push_back('0');
    return;
  }
  char buf[64];
  char* end;
  double a = std::fabs(d);
  if (a < 1e21 && (a >= 1e-6 || d == std::trunc(d))) {
    end = std::to_chars(buf, buf + sizeof buf, d).ptr;
    if (std::find(buf, end, 'e') != end)
      end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed).ptr;
    out.append(buf, end);
    return;
  }
  end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  char* e = std::find(buf, end, 'e');
  out.append(buf, e + 2);  // mantissa, "e" and the exponent's sign
  char* digits = e + 2;
  while (digits + 1 < end && *digits == '0') ++digits;
  out.append(digits, end);
}

template <class Int>
void append_integer(std::string& out, Int n) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

}  // namespace

namespace {

// The literal of `s`, whose bytes are taken as they are.
void write_string_bytes(std::string& out, std::string_view s) {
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
    if (c == 0xC2) {
      // A C1 control is written as its \u escape; any other character led by C2 (U+00A0..U+00BF) as it is.
      const auto next = i + 1 < n ? static_cast<unsigned char>(p[i + 1]) : 0;
      if (next < 0x80 || next > 0x9F) {
        ++i;
        continue;
      }
      out.append(p + start, i - start);
      i += 2;
      start = i;
      out += "\\u00";
      out.push_back(kHex[next >> 4]);
      out.push_back(kHex[next & 15]);
      continue;
    }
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

}  // namespace

// JSON text is UTF-8: a string that holds bytes that are not (a path, a value from the environment) is
// written as text allows, each ill-formed subsequence as U+FFFD, so no JSON the program writes is refused
// by a strict reader.
void write_string(std::string& out, std::string_view s) {
  if (utf::is_valid(s)) {
    write_string_bytes(out, s);
  } else {
    write_string_bytes(out, utf::decode_lossy(s));
  }
}

std::string format_number(double d) {
  std::string out;
  append_number(out, d);
  return out;
}

namespace {

constexpr std::size_t kStreamPiece = std::size_t{64} * 1024;

// The JSON string literal of `s` handed to `sink` in pieces: escaping is byte by byte (a multi-byte
// character is copied as it is), so each slice escapes on its own to the bytes of the whole.
void write_string_streamed(std::string& out, std::string_view whole, const TextStream::Sink& sink) {
  // Decoded once as a whole, so that no piece's cut splits a character into two replaced halves.
  std::string decoded;
  if (!utf::is_valid(whole)) decoded = utf::decode_lossy(whole);
  const std::string_view s = decoded.empty() ? whole : std::string_view(decoded);
  out.push_back('"');
  for (std::size_t at = 0, length = 0; at < s.size(); at += length) {
    // A piece never ends on a C2, so that a C1 control's two bytes are escaped together.
    length = std::min(kStreamPiece, s.size() - at);
    if (at + length < s.size() && static_cast<unsigned char>(s[at + length - 1]) == 0xC2) --length;
    std::string piece;
    write_string_bytes(piece, s.substr(at, length));
    out.append(piece, 1, piece.size() - 2);
    if (out.size() >= kStreamPiece) {
      sink(out);
      out.clear();
    }
  }
  out.push_back('"');
}

void write_value(std::string& out, const value& v, int indent, int level, const TextStream::Sink* sink);

// A whole value; with a sink, long strings go out in pieces and the buffer is handed over between elements.
void write_value(std::string& out, const value& v, int indent, int level) {
  write_value(out, v, indent, level, nullptr);
}

void write_value(std::string& out, const value& v, int indent, int level, const TextStream::Sink* sink) {
  auto handover = [&] {
    if (sink && out.size() >= kStreamPiece) {
      (*sink)(out);
      out.clear();
    }
  };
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
      if (sink && v.get_string().size() > kStreamPiece)
        write_string_streamed(out, v.get_string(), *sink);
      else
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
        write_value(out, e, indent, level + 1, sink);
        handover();
      }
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
        write_value(out, kv.value(), indent, level + 1, sink);
        handover();
      }
      if (indent && !o.empty()) newline(level);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

TextStream::TextStream(Sink sink, bool pretty) : sink_(std::move(sink)), indent_(pretty ? 2 : 0) {}

TextStream::TextStream(Sink sink, bool pretty, std::size_t depth)
    : sink_(std::move(sink)), indent_(pretty ? 2 : 0), base_(depth) {}

TextStream::TextStream(std::size_t& size, bool pretty)
    : sink_([&size](std::string_view piece) { size += piece.size(); }),
      indent_(pretty ? 2 : 0),
      counted_(&size) {}

void TextStream::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  if (!levels_.back().first) buf_.push_back(',');
  levels_.back().first = false;
  if (indent_) {
    buf_.push_back('\n');
    buf_.append(static_cast<std::size_t>(indent_) * depth(), ' ');
  }
}

void TextStream::begin_object() {
  before_value();
  buf_.push_back('{');
  levels_.emplace_back();
}

void TextStream::begin_array() {
  before_value();
  buf_.push_back('[');
  levels_.emplace_back();
}

void TextStream::end_container(char close) {
  bool empty = levels_.back().first;
  levels_.pop_back();
  if (indent_ && !empty) {
    buf_.push_back('\n');
    buf_.append(static_cast<std::size_t>(indent_) * depth(), ' ');
  }
  buf_.push_back(close);
  if (levels_.empty() || buf_.size() >= kStreamPiece) flush();
}

void TextStream::end_object() { end_container('}'); }
void TextStream::end_array() { end_container(']'); }

void TextStream::key(std::string_view k) {
  before_value();
  write_string(buf_, k);
  buf_ += indent_ ? ": " : ":";
  after_key_ = true;
}

void TextStream::value(const boost::json::value& v) {
  before_value();
  write_value(buf_, v, indent_, static_cast<int>(depth()), &sink_);
  if (levels_.empty() || buf_.size() >= kStreamPiece) flush();
}

void TextStream::string(std::string_view s) {
  before_value();
  if (s.size() > kStreamPiece)
    write_string_streamed(buf_, s, sink_);
  else
    write_string(buf_, s);
  if (levels_.empty() || buf_.size() >= kStreamPiece) flush();
}

void TextStream::raw(std::string_view text) {
  before_value();
  if (counted_ != nullptr) {
    *counted_ += text.size();
    if (levels_.empty()) flush();
    return;
  }
  if (text.size() >= kStreamPiece) {
    // A large text goes to the sink as it is, not through the buffer.
    flush();
    sink_(text);
    return;
  }
  buf_.append(text);
  if (levels_.empty() || buf_.size() >= kStreamPiece) flush();
}

void TextStream::flush() {
  if (buf_.empty()) return;
  sink_(buf_);
  buf_.clear();
}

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
  return std::numeric_limits<double>::quiet_NaN();
}

template <class T>
static T saturate(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  if (d <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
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

const array& array_from_json(const value& v) {
  if (!v.is_array()) throw DecodeError(std::string(kExpectedArray));
  return v.get_array();
}

const object& object_from_json(const value& v, std::string_view type) {
  if (!v.is_object()) throw DecodeError(expected_object(type));
  return v.get_object();
}

}  // namespace platform::json
