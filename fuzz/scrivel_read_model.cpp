// Coding-session journals and stored session documents from outside, read as the session read model: a
// journal text that replays is projected into its conversation and its executable-book lifecycle report,
// and any JSON input is taken as a session record for the listing rows. Every shown turn belongs to a
// command of the journal, the report always has its nine steps, and a row compares equal to itself.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "journal_replay.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/read_model/lifecycle_report.hpp"
#include "scrivel/session/conversation.hpp"
#include "scrivel/session/listing.hpp"

namespace json = platform::json;

namespace {

void project(const json::array& records) {
  auto commands = scrivel::journal_entries(records, "command");
  auto receipts = scrivel::journal_entries(records, "runtime-receipt");
  auto events = scrivel::journal_entries(records, "event");
  auto packages = scrivel::journal_entries(records, "package-result");
  auto books = scrivel::journal_entries(records, "book-result");
  json::object record{{"session_id", "s"}, {"book_root", "/b"}, {"resume_state", "durable"}};
  auto conversation = scrivel::session_conversation(record, commands, receipts, events, 1);
  const auto& turns = conversation.at("turns").as_array();
  FUZZ_CHECK(turns.size() <= commands.size());
  FUZZ_CHECK(conversation.at("turn_count").as_int64() == static_cast<std::int64_t>(turns.size()));
  auto report =
      scrivel::executable_book_lifecycle_report(record, {commands, receipts, events, packages, books});
  FUZZ_CHECK(report.at("steps").as_array().size() == 9);
  FUZZ_CHECK(report.at("completed_step_count").as_int64() + report.at("blocked_step_count").as_int64() == 9);
}

void rows(const json::value& record) {
  auto row = scrivel::session_listing_row(record);
  FUZZ_CHECK(scrivel::compare_session_listing_rows(row, row) == 0);
  auto compact = scrivel::compact_session_listing_row(record);
  FUZZ_CHECK(compact.size() == 3);
  FUZZ_CHECK(platform::utf::is_valid(compact.at("title").as_string()));
  FUZZ_CHECK(platform::utf::is_valid(row.at("title").as_string()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::replay_and_parse(fuzz::text_of(data, size), project, rows);
  return 0;
}
