#pragma once
// JSON reading and writing. The value type is Boost.JSON's (objects keep insertion order). Every parse of
// outside input goes through `parse` (nesting limit 1024); writing goes through our own compact and 2-space
// writers, which keep insertion order, do not escape "/", write integral numbers without a fraction and other
// doubles in shortest round-trip form.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace platform::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

inline constexpr std::size_t kMaxDepth = 1024;

// A syntax error (or nesting beyond the limit) while parsing, with its kind and the 1-based line and column
// (in characters) where it was found:
//   InvalidChar         a character that cannot stand there (also a control character inside a string, an
//                       ill-formed UTF-8 byte, shown as U+FFFD, or content after the value); detail: the
//                       character
//   InvalidNumber       a malformed number; detail: the number's text as far as it goes
//   InvalidIdentEscape  a malformed escape inside a string (unknown escape letter, bad digits of a "\\u"
//   escape, an
//                       unpaired surrogate); the position is the backslash's
//   InvalidEof          the text ended inside a value (no position)
//   DepthLimitExceeded  arrays and objects nested deeper than the limit (no position)
// The text form describes the error ("Invalid character 'x' at line 1, column 3"); the JSON form is the
// kind's name alone for the last two, else [name, {"line", "column"}] followed by the detail for the first
// two.
class ParseError : public PlatformError {
 public:
  enum class Kind { InvalidChar, InvalidNumber, InvalidIdentEscape, InvalidEof, DepthLimitExceeded };

  ParseError(Kind kind, std::int64_t line, std::int64_t column, std::string detail = {});
  // A parse error known only by its message (for readers of other formats that share this type).
  explicit ParseError(std::string message)
      : PlatformError(std::move(message)), kind_(Kind::InvalidChar), line_(0), column_(0) {}

  Kind kind() const { return kind_; }
  std::string_view kind_name() const;
  std::int64_t line() const { return line_; }
  std::int64_t column() const { return column_; }
  const std::string& detail() const { return detail_; }
  boost::json::value to_json() const override;

 private:
  Kind kind_;
  std::int64_t line_, column_;
  std::string detail_;
};

// One step of a path from the document root: an object key or an array index.
using PathElement = std::variant<std::string, std::size_t>;

// A typed decoding error: the path of the offending value and a message naming the member or expected shape.
// Its text form is the message alone; `path_text` renders the path ("$.a[0].b").
class DecodeError : public PlatformError {
 public:
  explicit DecodeError(std::string message, std::vector<PathElement> path = {})
      : PlatformError(std::move(message)), path_(std::move(path)) {}
  const std::vector<PathElement>& path() const { return path_; }
  std::string path_text() const;
  // The path as an RFC 6901 JSON Pointer: "" for the root, then "/" and the key ("~" as "~0", "/" as "~1")
  // or the decimal index per level.
  std::string pointer() const;
  // The text form tools and stored-record readers show: "JsonDecodeError((" + pointer + ", " + message +
  // "))".
  std::string decode_text() const;
  // Returns a copy with `element` in front of the path (used while unwinding nested decoders).
  DecodeError prefixed(PathElement element) const;

 private:
  std::vector<PathElement> path_;
};

// Fixed texts of the generic decoders.
inline constexpr std::string_view kExpectedString = "String::from_json: expected string";
inline constexpr std::string_view kExpectedArray = "Array::from_json: expected array";
inline constexpr std::string_view kIntExpectedNumber = "Int::from_json: expected number";
inline constexpr std::string_view kIntOverflow = "Int::from_json: overflow";
inline std::string missing_field(std::string_view name) { return "Missing field " + std::string(name); }
inline std::string expected_object(std::string_view type) {
  return "Expected object to deserialize " + std::string(type);
}

// Parses one JSON document; raises ParseError. `max_depth` bounds nesting.
value parse(std::string_view text, std::size_t max_depth = kMaxDepth);
// A settings file's document from its bytes (tarnwick.json, providers.json, models.json, every JSON file a
// user writes by hand): taken strictly as UTF-8 (a byte that is not raises platform::utf::Utf8Error), a
// leading byte-order mark left out, as a JSON parser may (RFC 8259, 8.1), and parsed as `parse` does. The
// one reading of such a file, so a file saved as "UTF-8 with BOM" is used by every reader of it.
value parse_settings(std::string_view bytes);
// The same, for readers that only ask whether the text is JSON: nullopt where parse raises ParseError.
std::optional<value> parse_or_none(std::string_view text, std::size_t max_depth = kMaxDepth);
// Parses into a short-lived scratch arena and hands the value to `use`, which must not keep it: for the many
// small documents of a stream that are decoded at once into records.
void parse_scratch(std::string_view text, const std::function<void(const value&)>& use,
                   std::size_t max_depth = kMaxDepth);

// Compact form.
std::string write(const value& v);
// Two-space indented form (an empty array or object stays "[]" / "{}").
std::string write_pretty(const value& v);
// Appends the JSON string literal of `s`; bytes that are not UTF-8 are written as text allows (U+FFFD).
void write_string(std::string& out, std::string_view s);
// The shortest round-trip text of a double as JSON (integral values without fraction; NaN and infinities
// become null).
std::string format_number(double d);

// Number conversions used by many readers. A JSON number is a double; these truncate toward zero and
// saturate at the target's range (NaN gives 0). `as_number` gives nullopt for a non-number.
bool is_number(const value& v);
double as_double(const value& v);
std::int64_t to_int64(double d);
std::int32_t to_int32(double d);
std::uint64_t to_uint64(double d);
std::uint32_t to_uint32(double d);
// Reads a number value as int64 exactly when it is stored as an integer, else through to_int64.
std::int64_t as_int64(const value& v);

// Generic readers with the fixed texts above.
std::string string_from_json(const value& v);
const array& array_from_json(const value& v);
const object& object_from_json(const value& v, std::string_view type);

}  // namespace platform::json
