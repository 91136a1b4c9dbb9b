// Coding-session journals read from disk, on every input as the daemon reads it (UTF-8 or not): the intact
// length of a torn file, the replay of what is kept, and the record checks of each line that parses. The
// intact length never exceeds the input and ends at a line feed; a replay either holds one record per
// non-blank kept line or is refused with a journal error or a UTF-8 error.

#include "scrivel/journal/journal.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "journal_replay.hpp"
#include "platform/json/value.hpp"
#include "trelmont/conversation/journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::text_of(data, size);
  if (auto records = fuzz::replay_journal_bytes(bytes)) {
    for (const auto& record : *records) FUZZ_CHECK(record.is_object());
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
