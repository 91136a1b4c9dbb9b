// Files the daemon reads from the book's suite: a capability activation projection and the roza_check
// watcher state. Any JSON text resolves to a baseline, challenger or unavailable capability, and a watcher
// state gives an update text and at most one event, without raising.

#include <cstddef>
#include <cstdint>

#include "fuzz.hpp"
#include "platform/json/value.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/packages/capability_attach.hpp"
#include "scrivel/packages/roza_watch.hpp"

namespace json = platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = fuzz::json_of(data, size);
  if (!parsed) return 0;
  const platform::json::value& value = *parsed;
  auto resolution = scrivel::capability_resolve(value, "sc", "p1");
  auto assignment = scrivel::scrivel_json_string(resolution, "assignment", "");
  FUZZ_CHECK(assignment == "baseline" || assignment == "challenger" || assignment == "unavailable");
  auto text = scrivel::roza_check_update_text(value);
  FUZZ_CHECK(text.starts_with("[roza_check update]\nevents=1\n"));
  auto event = scrivel::roza_check_runtime_update_event("s", "/b", value, 1);
  FUZZ_CHECK(!event || event->at("detail").as_string() == text);
  return 0;
}
