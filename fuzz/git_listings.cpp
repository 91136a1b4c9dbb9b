// git's listings the starter reads: `git config --list --show-scope --show-origin --includes -z` (every
// setting's scope, origin, name and value) and `git ls-files -z -s --debug` (each index entry's mode and
// recorded size). Parsing never fails on any bytes and reads the same text the same way; no field of a
// setting holds a NUL, nor its name a line feed; no path holds a NUL.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "internal/git/starter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const auto settings = internal::git::parse_listing(text);
  const auto again = internal::git::parse_listing(text);
  FUZZ_CHECK(settings.size() == again.size());
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const internal::git::ScopedSetting& s = settings[i];
    FUZZ_CHECK(s.scope == again[i].scope && s.name == again[i].name && s.value == again[i].value &&
               s.origin == again[i].origin);
    FUZZ_CHECK(s.scope.find('\0') == std::string::npos && s.origin.find('\0') == std::string::npos);
    FUZZ_CHECK(s.name.find('\0') == std::string::npos && s.name.find('\n') == std::string::npos);
    FUZZ_CHECK(!s.value || s.value->find('\0') == std::string::npos);
  }
  const auto entries = internal::git::parse_debug_listing(text);
  FUZZ_CHECK(entries == internal::git::parse_debug_listing(text));
  for (const auto& [path, entry] : entries) FUZZ_CHECK(path.find('\0') == std::string::npos);
  return 0;
}
