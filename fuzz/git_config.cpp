// git's configuration syntax as the check before git starts reads it (config_files.hpp): a repository's
// .git/config, an included file, a user's ~/.gitconfig. Parsing never fails on any bytes and reads the same
// text the same way; every setting's name ends in a key git accepts (a letter, then letters, digits and
// "-", in lower case) with the section before it in lower case, no name holds a line feed and no value a NUL.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz.hpp"
#include "internal/git/config_files.hpp"

namespace {

bool lower_key_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const auto entries = internal::git::parse_config(text);
  const auto again = internal::git::parse_config(text);
  FUZZ_CHECK(entries.size() == again.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const internal::git::ConfigEntry& e = entries[i];
    FUZZ_CHECK(e.name == again[i].name && e.value == again[i].value);
    FUZZ_CHECK(!e.name.empty() && e.name.find('\n') == std::string_view::npos);
    // A value ends at a NUL, as git keeps it.
    FUZZ_CHECK(!e.value || e.value->find('\0') == std::string::npos);
    const std::size_t dot = e.name.rfind('.');
    const std::string_view key = std::string_view(e.name).substr(dot == std::string_view::npos ? 0 : dot + 1);
    FUZZ_CHECK(!key.empty() && key.front() >= 'a' && key.front() <= 'z');
    for (char c : key) FUZZ_CHECK(lower_key_char(c));
    const std::size_t first = e.name.find('.');
    if (first != std::string_view::npos)
      for (char c : std::string_view(e.name).substr(0, first)) FUZZ_CHECK(lower_key_char(c));
  }
  return 0;
}
