// Coding-session journals read from disk: the intact length of a torn file, the replay of its lines and the
// record checks of each line that parses. The intact length never exceeds the input and ends at a line feed.

#include "scrivel/journal/journal.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "platform/json.hpp"
#include "platform/utf.hpp"
#include "trelmont/conversation/journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::text_of(data, size);
  std::size_t intact = scrivel::journal_intact_length(bytes);
  FUZZ_CHECK(intact <= bytes.size());
  FUZZ_CHECK(intact == 0 || bytes[intact - 1] == '\n');
  if (!platform::utf::is_valid(bytes)) return 0;
  try {
    (void)scrivel::parse_journal_text(bytes, "fuzz");
  } catch (const std::exception&) {
  }
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    std::string_view line =
        bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    try {
      (void)trelmont::conversation::journal_record_issues(platform::json::parse(line));
    } catch (const platform::json::ParseError&) {
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return 0;
}
