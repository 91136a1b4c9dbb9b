// A repository's ignore rule files as the walk parses and matches them itself: the rule bytes come before
// the first NUL, a path after it (the first byte says whether the path is a directory). Parsing and matching
// never fail on any bytes; a pattern without wildcards matches its own text; "*" matches any name without a
// "/"; a refused file is one holding "[", "\", a NUL or a line of more than two "**", and no match of an
// accepted one takes long (a hostile rule file must not hold up a walk).

#include "tools/walk/ignore_rules.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool is_dir = (data[0] & 1) != 0;
  std::string_view bytes = fuzz::text_of(data + 1, size - 1);
  const std::size_t nul = bytes.find('\0');
  const std::string_view rules = bytes.substr(0, nul);
  const std::string path(nul == std::string_view::npos ? std::string_view{} : bytes.substr(nul + 1));
  const std::string_view basename = std::string_view(path).substr(path.rfind('/') + 1);

  auto list = tools::walk::parse_ignore_list(rules, "");
  if (!list) {
    FUZZ_CHECK(rules.find_first_of("[\\*") != std::string_view::npos);
    return 0;
  }
  for (const auto& pattern : list->patterns) {
    FUZZ_CHECK(pattern.literal <= pattern.text.size());
    (void)tools::walk::pattern_matches(pattern, list->base, path, basename, is_dir);
    (void)tools::walk::wild_match(pattern.text, path, (data[0] & 2) != 0);
    if (pattern.text.find_first_of("*?") == std::string::npos) {
      FUZZ_CHECK(tools::walk::wild_match(pattern.text, pattern.text, true));
    }
  }
  if (basename.find('/') == std::string_view::npos) FUZZ_CHECK(tools::walk::wild_match("*", basename, true));
  return 0;
}
