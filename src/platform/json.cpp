#include "platform/json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <charconv>
#include <cmath>
#include <limits>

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

DecodeError DecodeError::prefixed(PathElement element) const {
  std::vector<PathElement> path;
  path.reserve(path_.size() + 1);
  path.push_back(std::move(element));
  path.insert(path.end(), path_.begin(), path_.end());
  return DecodeError(message(), std::move(path));
}

value parse(std::string_view text, std::size_t max_depth) {
  boost::json::parse_options opts;
  opts.max_depth = max_depth;
  boost::system::error_code ec;
  value v = boost::json::parse(text, ec, {}, opts);
  if (ec) throw ParseError("JSON parse error: " + ec.message());
  return v;
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

std::string format_number(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return "0";
  char buf[64];
  double a = std::fabs(d);
  if (d == std::trunc(d) && a < 1e21) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  if (a >= 1e-6 && a < 1e21) {
    // Shortest digits, written without an exponent (the ECMAScript range: from 1e-6 up to 1e21).
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string fixed(buf, r.ptr);
    auto rs = std::to_chars(buf, buf + sizeof buf, d);
    std::string shortest(buf, rs.ptr);
    return shortest.find('e') == std::string::npos ? shortest : fixed;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // "1e-07" -> "1e-7", "1e+21" stays with its sign.
  auto e = s.find('e');
  std::string mant = s.substr(0, e), exp = s.substr(e + 1);
  char sign = exp[0];
  std::string digits = exp.substr(1);
  while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
  return mant + "e" + sign + digits;
}

namespace {

void write_value(std::string& out, const value& v, int indent, int level) {
  auto newline = [&](int lvl) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: out += format_number(v.get_double()); break;
    case boost::json::kind::string: write_string(out, v.get_string()); break;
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
