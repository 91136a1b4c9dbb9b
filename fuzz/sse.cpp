// The server-sent events reader over a response body that arrives in pieces (the first byte sets the piece
// size). The events read, written again in their wire form, read back as the same events.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "internal/httpx/event_stream.hpp"
#include "platform/loop/async.hpp"

namespace {

using internal::httpx::Event;

std::vector<Event> read_all(std::string_view bytes, std::size_t piece) {
  return platform::block_on(
      [](std::string_view bytes, std::size_t piece) -> platform::Task<std::vector<Event>> {
        fuzz::PieceReader body(bytes, piece);
        internal::httpx::EventStreamReader reader(body);
        std::vector<Event> events;
        while (auto e = co_await reader.read_event()) events.push_back(std::move(*e));
        co_return events;
      }(bytes, piece));
}

std::string wire_form(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) {
    if (e.event) out += "event: " + *e.event + "\n";
    out += "data: " + e.data + "\n\n";
  }
  return out;
}

bool same(const std::vector<Event>& a, const std::vector<Event>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].event != b[i].event || a[i].data != b[i].data) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes = fuzz::text_of(data + 1, size - 1);
  std::vector<Event> events = read_all(bytes, 1 + data[0] % 16);
  FUZZ_CHECK(same(read_all(bytes, bytes.size() + 1), events));  // one piece or many: the same events
  for (const Event& e : events) {
    FUZZ_CHECK(e.data.find('\n') == std::string::npos);
    FUZZ_CHECK(!e.event || e.event->find('\n') == std::string::npos);
  }
  FUZZ_CHECK(same(read_all(wire_form(events), 7), events));
  return 0;
}
