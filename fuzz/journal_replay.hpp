#pragma once
// What the journal targets share: a journal file's bytes replayed the way the daemon replays them (the torn
// last line cut, the rest decoded strictly as UTF-8, then parsed line by line), on every input, UTF-8 or not,
// and the same bytes also read as one JSON document.

#include <cstddef>
#include <optional>
#include <string_view>

#include "fuzz.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"
#include "scrivel/journal/journal.hpp"

namespace fuzz {

// The replayed records, or none when the daemon refuses the file: a journal error, or bytes that are not
// UTF-8. Any other exception escapes and is a finding.
inline std::optional<platform::json::array> replay_journal_bytes(std::string_view bytes) {
  std::size_t intact = scrivel::journal_intact_length(bytes);
  FUZZ_CHECK(intact <= bytes.size());
  FUZZ_CHECK(intact == 0 || bytes[intact - 1] == '\n');
  try {
    return scrivel::parse_journal_text(platform::utf::decode_strict(bytes.substr(0, intact)), "fuzz");
  } catch (const scrivel::JournalError&) {
  } catch (const platform::utf::Utf8Error&) {
  }
  return std::nullopt;
}

// The input taken both ways the daemon meets such bytes: replayed as a journal (given to `project` when it
// replays) and parsed as one JSON document (given to `read` when it parses).
template <class Project, class Read>
void replay_and_parse(std::string_view bytes, Project&& project, Read&& read) {
  if (auto records = replay_journal_bytes(bytes)) project(*records);
  if (auto value = json_of(bytes)) read(*value);
}

}  // namespace fuzz
