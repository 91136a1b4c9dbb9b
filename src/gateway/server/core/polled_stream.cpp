/*
 * Keeps one client's event stream going from a poll callback until a poll reports nothing live.
 * The set of sent ids lives in the coroutine, so a new connection starts empty and receives the
 * whole first poll again. Within a round, entries go out first, then old ids are dropped, and only
 * then is liveness checked, so the last poll's entries still precede the final event.
 */
#include "gateway/server/core/polled_stream.hpp"

#include <unordered_set>
#include <utility>

#include "internal/httpx/event_stream.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

platform::Task<void> stream_polled_events(internal::httpx::ResponseWriter& writer,
                                          PolledStreamOptions options) {
  internal::httpx::EventStreamWriter events(writer);
  events.write_header(200);
  co_await events.write_event(std::nullopt, std::string_view("connected"),
                              std::string_view(options.connected_data));
  std::unordered_set<std::string> sent;
  for (;;) {
    PollResult poll = options.poll();
    std::unordered_set<std::string> current;
    for (const auto& entry : poll.entries) {
      current.insert(entry.id);
      if (sent.contains(entry.id)) continue;
      co_await events.write_event(std::string_view(entry.id), std::string_view(options.entry_event),
                                  std::string_view(entry.data));
      sent.insert(entry.id);
    }
    // An id is dropped only when this poll lacks it and the callback agrees; a dropped id that
    // came back would be sent twice.
    if (options.forgettable) {
      std::erase_if(sent,
                    [&](const std::string& id) { return !current.contains(id) && options.forgettable(id); });
    }
    if (!poll.live) break;
    co_await platform::sleep_ms(options.interval_ms);
  }
  co_await events.write_event(std::nullopt, std::string_view(options.final_event),
                              std::string_view(options.final_data));
}

}  // namespace gateway::server
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
