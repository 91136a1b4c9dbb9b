// Coding-session journals and request bodies from outside: a journal text that replays is projected into
// its claim state and runtime control state, and any JSON input is checked as a native command body and as
// a package result. Every projection has one decision and one lifecycle item per command, and the
// validations answer ok exactly when they list nothing.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "journal_replay.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"
#include "scrivel/intake/claim_state.hpp"
#include "scrivel/intake/command_validation.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/packages/result.hpp"
#include "scrivel/runtime/control.hpp"

namespace json = platform::json;

namespace {

void project(const json::array& records) {
  auto commands = scrivel::journal_entries(records, "command");
  auto receipts = scrivel::journal_entries(records, "runtime-receipt");
  auto control = scrivel::runtime_control_state_from_logs("s", "/b", commands, receipts, "/j");
  FUZZ_CHECK(control.at("decisions").as_array().size() == commands.size());
  FUZZ_CHECK(control.at("lifecycle_commands").as_array().size() == commands.size());
  (void)scrivel::runtime_claim_state_from_logs("s", "/b", commands, receipts, "/j");
}

void check_body(const json::value& body) {
  auto command = scrivel::validate_command_body("s", body);
  FUZZ_CHECK(command.at("ok").as_bool() ==
             (command.at("missing").as_array().empty() && command.at("unsupported").as_array().empty()));
  auto package = scrivel::validate_package_result_body("s", body);
  FUZZ_CHECK(package.at("ok").as_bool() == package.at("missing").as_array().empty());
  (void)scrivel::package_result_event_record("s", "c", body, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::replay_and_parse(fuzz::text_of(data, size), project, check_body);
  return 0;
}
