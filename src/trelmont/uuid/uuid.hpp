#pragma once
// 128-bit identifiers held as two 64-bit halves, with the 36-character lower-case text form
// xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (the first 16 digits are the high half, the last 16 the low half).

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace trelmont::uuid {

struct Uuid {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;

  std::string to_string() const;
  void output(std::ostream& out) const;
  boost::json::value to_json() const { return boost::json::value(to_string()); }
  // A JSON string holding the text form. Raises platform::json::DecodeError at `path`: "Uuid::from_json: "
  // followed by the parse error's debug text, or "Uuid::from_json: expected string".
  static Uuid from_json(const boost::json::value& v, const std::vector<platform::json::PathElement>& path);

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

std::ostream& operator<<(std::ostream& out, const Uuid& u);

// The failure of `parse`. Its text is the qualified case name ("Quorbel/trelmont/uuid.ParseError.<Case>");
// `rest` is the input from the point of failure (empty for UnexpectedEnd).
class ParseError : public platform::TrelmontError {
 public:
  enum class Case { UnexpectedEnd, InvalidOctet, MissingDash, ExtraContent };

  ParseError(Case kase, std::string rest);
  Case kase() const { return kase_; }
  const std::string& rest() const { return rest_; }
  // "UnexpectedEnd", or the case with its rest as a quoted string: InvalidOctet("g123").
  std::string debug() const;
  // "UnexpectedEnd", or a two-element array of the case name and the rest.
  boost::json::value to_json() const override;

 private:
  Case kase_;
  std::string rest_;
};

// Parses the exact text form (either case of hexadecimal digits, any version and variant bits). Raises
// ParseError.
Uuid parse(std::string_view text);

}  // namespace trelmont::uuid

template <>
struct std::hash<trelmont::uuid::Uuid> {
  std::size_t operator()(const trelmont::uuid::Uuid& u) const noexcept;
};
