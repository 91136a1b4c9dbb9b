// Coding-session journals and request bodies from outside: a journal text that replays is projected into
// its claim state and runtime control state, and any JSON input is checked as a native command body and as
// a package result. Every projection has one decision and one lifecycle item per command, and the
// validations answer ok exactly when they list nothing.

#include <cstddef>
#include <cstdint>
#include <string>

#include "cmd/daemon/claim_state.hpp"
#include "cmd/daemon/command_validation.hpp"
#include "cmd/daemon/journal.hpp"
#include "cmd/daemon/package_result.hpp"
#include "cmd/daemon/runtime_control.hpp"
#include "fuzz.hpp"
#include "platform/json.hpp"
#include "platform/utf.hpp"

namespace json = platform::json;

namespace {

void project(const json::array& records) {
  auto commands = cmd::daemon::scrivel_journal_entries(records, "command");
  auto receipts = cmd::daemon::scrivel_journal_entries(records, "runtime-receipt");
  auto control = cmd::daemon::scrivel_runtime_control_state_from_logs("s", "/b", commands, receipts, "/j");
  FUZZ_CHECK(control.at("decisions").as_array().size() == commands.size());
  FUZZ_CHECK(control.at("lifecycle_commands").as_array().size() == commands.size());
  (void)cmd::daemon::scrivel_runtime_claim_state_from_logs("s", "/b", commands, receipts, "/j");
}

void check_body(const json::value& body) {
  auto command = cmd::daemon::scrivel_validate_command_body("s", body);
  FUZZ_CHECK(command.at("ok").as_bool() ==
             (command.at("missing").as_array().empty() && command.at("unsupported").as_array().empty()));
  auto package = cmd::daemon::scrivel_validate_package_result_body("s", body);
  FUZZ_CHECK(package.at("ok").as_bool() == package.at("missing").as_array().empty());
  (void)cmd::daemon::scrivel_package_result_event_record("s", "c", body, 1);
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
    check_body(json::parse(bytes));
  } catch (const json::ParseError&) {
  }
  return 0;
}
