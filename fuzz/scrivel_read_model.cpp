// Coding-session journals and stored session documents from outside, read as the session read model: a
// journal text that replays is projected into its conversation and its executable-book lifecycle report,
// and any JSON input is taken as a session record for the listing rows. Every shown turn belongs to a
// command of the journal, the report always has its nine steps, and a row compares equal to itself.

#include <cstddef>
#include <cstdint>
#include <string>

#include "cmd/daemon/conversation.hpp"
#include "cmd/daemon/journal.hpp"
#include "cmd/daemon/lifecycle_report.hpp"
#include "cmd/daemon/session_listing.hpp"
#include "fuzz.hpp"
#include "platform/json.hpp"
#include "platform/utf.hpp"

namespace json = platform::json;

namespace {

void project(const json::array& records) {
  auto commands = cmd::daemon::scrivel_journal_entries(records, "command");
  auto receipts = cmd::daemon::scrivel_journal_entries(records, "runtime-receipt");
  auto events = cmd::daemon::scrivel_journal_entries(records, "event");
  auto packages = cmd::daemon::scrivel_journal_entries(records, "package-result");
  auto books = cmd::daemon::scrivel_journal_entries(records, "book-result");
  json::object record{{"session_id", "s"}, {"book_root", "/b"}, {"resume_state", "durable"}};
  auto conversation = cmd::daemon::scrivel_session_conversation(record, commands, receipts, events, 1);
  const auto& turns = conversation.at("turns").as_array();
  FUZZ_CHECK(turns.size() <= commands.size());
  FUZZ_CHECK(conversation.at("turn_count").as_int64() == static_cast<std::int64_t>(turns.size()));
  auto report = cmd::daemon::scrivel_executable_book_lifecycle_report(
      record, {commands, receipts, events, packages, books});
  FUZZ_CHECK(report.at("steps").as_array().size() == 9);
  FUZZ_CHECK(report.at("completed_step_count").as_int64() + report.at("blocked_step_count").as_int64() == 9);
}

void rows(const json::value& record) {
  auto row = cmd::daemon::scrivel_session_listing_row(record);
  FUZZ_CHECK(cmd::daemon::scrivel_compare_session_listing_rows(row, row) == 0);
  auto compact = cmd::daemon::scrivel_compact_session_listing_row(record);
  FUZZ_CHECK(compact.size() == 3);
  FUZZ_CHECK(platform::utf::is_valid(compact.at("title").as_string()));
  FUZZ_CHECK(platform::utf::is_valid(row.at("title").as_string()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::text_of(data, size);
  if (!platform::utf::is_valid(bytes)) return 0;
  try {
    project(cmd::daemon::scrivel_parse_journal_text(bytes, "fuzz"));
  } catch (const cmd::daemon::ScrivelJournalError&) {
  }
  try {
    rows(json::parse(bytes));
  } catch (const json::ParseError&) {
  }
  return 0;
}
