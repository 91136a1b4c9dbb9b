#pragma once
// The program's version: three release numbers and an optional build part (build number and source commit).
// The text form is major.minor.patch, then "+" number "." commit when a build part is present.

#include <array>
#include <boost/json/value.hpp>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace internal::buildinfo {

struct Build {
  std::int32_t number = 0;
  std::string commit;  // as written, untrimmed

  boost::json::value to_json() const;
};

struct Version {
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::int32_t patch = 0;
  std::optional<Build> build;

  // Raises platform::Failure for a malformed shape ("Invalid version string format: ", "Invalid version build
  // format: ", "Invalid version build commit: ") and IntParseError for a malformed or out-of-range number.
  static Version parse(std::string_view text);

  std::string to_string() const;
  void output(std::ostream& out) const;
  boost::json::value to_json() const;

  // Release numbers in order; on a tie, no build < a build; builds compare by number alone (the commit
  // never takes part, so versions differing only in commit are equal).
  std::strong_ordering compare(const Version& other) const;
  friend std::strong_ordering operator<=>(const Version& a, const Version& b) { return a.compare(b); }
  friend bool operator==(const Version& a, const Version& b) { return a.compare(b) == 0; }
};

std::ostream& operator<<(std::ostream& out, const Version& v);

// The release part (before "+"): exactly three dot-separated signed 32-bit numbers.
std::array<std::int32_t, 3> parse_version_core(std::string_view core);
// The build part (after "+"): a signed 32-bit number, ".", and a commit that is not blank.
Build parse_version_build(std::string_view build);

// The version text fixed at build time, and its parsed form (made on first use).
inline constexpr std::string_view version_string = "0.1.4+2638.232248bf";
const Version& version();

}  // namespace internal::buildinfo
