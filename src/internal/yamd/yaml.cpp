#include "internal/yamd/yaml.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "platform/text/utf.hpp"

namespace internal::yamd {

namespace json = platform::json;

namespace {

constexpr int kMaxDepth = 1024;
constexpr std::size_t kMaxValues = 1000000;

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

std::string at(const YAML::Mark& mark, std::string_view what) {
  if (mark.is_null()) return "YAML error: " + std::string(what);
  return "YAML error at line " + std::to_string(mark.line + 1) + ", column " +
         std::to_string(mark.column + 1) + ": " + std::string(what);
}

bool all_of(std::string_view s, std::size_t from, bool (*pred)(char)) {
  if (from >= s.size()) return false;
  for (std::size_t i = from; i < s.size(); ++i)
    if (!pred(s[i])) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

json::value integer(std::string_view digits, int base, bool negative) {
  std::string text(digits);
  errno = 0;
  unsigned long long magnitude = std::strtoull(text.c_str(), nullptr, base);
  if (errno == 0) {
    if (!negative && magnitude <= static_cast<unsigned long long>(INT64_MAX))
      return json::value(static_cast<std::int64_t>(magnitude));
    if (negative && magnitude <= static_cast<unsigned long long>(INT64_MAX) + 1)
      return json::value(magnitude == static_cast<unsigned long long>(INT64_MAX) + 1
                             ? INT64_MIN
                             : -static_cast<std::int64_t>(magnitude));
  }
  // Beyond 64 bits: the nearest double.
  if (base == 10) {
    double d = std::strtod(text.c_str(), nullptr);
    return json::value(negative ? -d : d);
  }
  double d = 0;
  for (char c : digits) d = d * base + (is_dec(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  return json::value(negative ? -d : d);
}

// A plain scalar typed by the YAML 1.2 core schema.
json::value plain_scalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view v = s;
  bool negative = false;
  std::string_view unsigned_part = v;
  if (v.front() == '-' || v.front() == '+') {
    negative = v.front() == '-';
    unsigned_part = v.substr(1);
  }
  if (all_of(unsigned_part, 0, is_dec)) return integer(unsigned_part, 10, negative);
  if (v.size() > 2 && v[0] == '0' && v[1] == 'o' && all_of(v, 2, is_oct))
    return integer(v.substr(2), 8, false);
  if (v.size() > 2 && v[0] == '0' && v[1] == 'x' && all_of(v, 2, is_hex))
    return integer(v.substr(2), 16, false);
  if (is_core_float(v)) return json::value(std::strtod(s.c_str(), nullptr));
  return json::value(s);
}

bool is_text_scalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  return tag == "!" || tag == kStrTag || (!tag.empty() && tag != "?" && tag.front() == '!');
}

class Converter {
 public:
  json::value convert(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth) throw YamlError(at(node.Mark(), "nesting deeper than 1024 levels"));
    if (++values_ > kMaxValues) throw YamlError(at(node.Mark(), "document expands beyond a million values"));
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        // An explicitly tagged empty text (`!!str`) stays text.
        if (node.Tag() == kStrTag) return json::value("");
        return nullptr;
      case YAML::NodeType::Scalar:
        if (is_text_scalar(node)) return json::value(node.Scalar());
        return plain_scalar(node.Scalar());
      case YAML::NodeType::Sequence: {
        json::array out;
        for (const auto& item : node) out.push_back(convert(item, depth + 1));
        return out;
      }
      case YAML::NodeType::Map:
        return mapping(node, depth);
    }
    return nullptr;
  }

 private:
  json::value mapping(const YAML::Node& node, int depth) {
    json::object out;
    std::unordered_set<std::string> seen;
    for (const auto& entry : node) {
      const YAML::Node& key = entry.first;
      std::string name;
      if (key.Type() == YAML::NodeType::Scalar) {
        json::value typed = is_text_scalar(key) ? json::value(key.Scalar()) : plain_scalar(key.Scalar());
        if (!typed.is_string())
          throw YamlError(at(key.Mark(), "mapping key '" + key.Scalar() + "' is not text"));
        name = key.Scalar();
      } else if (key.Type() == YAML::NodeType::Null && key.Tag() == kStrTag) {
        name = "";
      } else {
        throw YamlError(at(key.Mark(), "mapping key is not text"));
      }
      // Keys are told apart as the text they are written as in JSON (bytes that are not UTF-8 as U+FFFD), so
      // two keys that differ only in such bytes ("a\xFF", "a\xFE") are the same key, refused as YAML's own
      // duplicate is, never two members of one name.
      std::string text = platform::utf::decode_lossy(name);
      if (!seen.insert(text).second) {
        std::string said = "duplicate mapping key '" + text + "'";
        if (!out.contains(name))
          said += " (two keys that differ only in bytes that are not UTF-8 are the same key as text)";
        throw YamlError(at(key.Mark(), said));
      }
      out[name] = convert(entry.second, depth + 1);
    }
    return out;
  }

  std::size_t values_ = 0;
};

}  // namespace

std::optional<json::value> read_first_document(std::string_view text) {
  // YAML's character set leaves NUL out (a NUL in a value is written "\0" in double quotes), and yaml-cpp
  // does not refuse one: it reads it as another character and drops the byte after it. Refused here, with
  // where it stands.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    const auto line_start = before.rfind('\n');
    const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    std::size_t column = 1;  // in characters, not bytes
    for (char c : before.substr(line_start == std::string_view::npos ? 0 : line_start + 1))
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
    throw YamlError("YAML error at line " + std::to_string(line) + ", column " + std::to_string(column) +
                    ": a NUL byte, which YAML does not allow (write \\0 inside double quotes)");
  }
  // Only the first document is parsed: yaml-cpp's reading of a whole stream can loop for ever on some
  // malformed later documents (a stray "}" after a "---" is enough), growing without bound.
  YAML::Node document;
  try {
    document = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    throw YamlError(at(e.mark, e.msg));
  }
  // A stream without documents gives a node that stands nowhere in the text.
  if (document.Mark().is_null()) return std::nullopt;
  try {
    return Converter().convert(document, 0);
  } catch (const YAML::Exception& e) {
    throw YamlError(at(e.mark, e.msg));
  }
}

}  // namespace internal::yamd
