#include "internal/buildinfo/version.hpp"

#include <boost/json/object.hpp>
#include <ostream>
#include <source_location>
#include <vector>

#include "internal/buildinfo/parse_int.hpp"
#include "platform/error.hpp"

namespace internal::buildinfo {

namespace {

// A failed check: the check's source location, " FAILED: ", then the message.
[[noreturn]] void fail(const std::string& message,
                       std::source_location loc = std::source_location::current()) {
  std::string_view file = loc.file_name();
  if (auto at = file.rfind("/src/"); at != std::string_view::npos) file.remove_prefix(at + 1);
  throw platform::Failure(std::string(file) + ":" + std::to_string(loc.line()) + ":" +
                          std::to_string(loc.column()) + " FAILED: " + message);
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool is_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

}  // namespace

std::array<std::int32_t, 3> parse_version_core(std::string_view core) {
  auto parts = split(core, '.');
  if (parts.size() != 3) fail("Invalid version string format: " + std::string(core));
  return {parse_int32(parts[0]), parse_int32(parts[1]), parse_int32(parts[2])};
}

Build parse_version_build(std::string_view build) {
  auto parts = split(build, '.');
  if (parts.size() != 2) fail("Invalid version build format: " + std::string(build));
  if (is_blank(parts[1])) fail("Invalid version build commit: " + std::string(build));
  return Build{parse_int32(parts[0]), std::string(parts[1])};
}

Version Version::parse(std::string_view text) {
  auto pieces = split(text, '+');
  if (pieces.size() > 2) fail("Invalid version string format: " + std::string(text));
  auto [major, minor, patch] = parse_version_core(pieces[0]);
  Version v{major, minor, patch, std::nullopt};
  if (pieces.size() == 2) v.build = parse_version_build(pieces[1]);
  return v;
}

std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (build) out += "+" + std::to_string(build->number) + "." + build->commit;
  return out;
}

void Version::output(std::ostream& out) const { out << to_string(); }

std::ostream& operator<<(std::ostream& out, const Version& v) {
  v.output(out);
  return out;
}

boost::json::value Build::to_json() const {
  boost::json::object o;
  o["number"] = number;
  o["commit"] = commit;
  return o;
}

boost::json::value Version::to_json() const {
  boost::json::object o;
  o["major"] = major;
  o["minor"] = minor;
  o["patch"] = patch;
  if (build) o["build"] = build->to_json();
  return o;
}

std::strong_ordering Version::compare(const Version& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  if (!build || !other.build) return build.has_value() <=> other.build.has_value();
  return build->number <=> other.build->number;
}

const Version& version() {
  static const Version parsed = Version::parse(version_string);
  return parsed;
}

}  // namespace internal::buildinfo
