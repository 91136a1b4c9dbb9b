// Files the daemon reads from the book's suite: a capability activation projection and the roza_check
// watcher state. Any JSON text resolves to a baseline, challenger or unavailable capability, and a watcher
// state gives an update text and at most one event, without raising.

#include <cstddef>
#include <cstdint>

#include "cmd/daemon/capability_attach.hpp"
#include "cmd/daemon/json.hpp"
#include "cmd/daemon/roza_watch.hpp"
#include "fuzz.hpp"
#include "platform/json.hpp"

namespace json = platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::value value;
  try {
    value = json::parse(fuzz::text_of(data, size));
  } catch (const json::ParseError&) {
    return 0;
  }
  auto resolution = cmd::daemon::scrivel_capability_resolve(value, "sc", "p1");
  auto assignment = cmd::daemon::scrivel_json_string(resolution, "assignment", "");
  FUZZ_CHECK(assignment == "baseline" || assignment == "challenger" || assignment == "unavailable");
  auto text = cmd::daemon::scrivel_roza_check_update_text(value);
  FUZZ_CHECK(text.starts_with("[roza_check update]\nevents=1\n"));
  auto event = cmd::daemon::scrivel_roza_check_runtime_update_event("s", "/b", value, 1);
  FUZZ_CHECK(!event || event->at("detail").as_string() == text);
  return 0;
}
