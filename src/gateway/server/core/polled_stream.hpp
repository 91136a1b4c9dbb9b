#pragma once
// A server-sent-event stream fed by polling: "connected" first, then on every poll each entry whose id this
// connection has not sent yet, a sleep of the interval while the poll says something is live, and the
// final event once a poll finds nothing live. Serves the operator UI's live streams.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/httpx/server.hpp"
#include "platform/loop/async.hpp"

namespace gateway::server {

// One entry of a poll: its id (the event's id line) and its data (compact JSON text).
struct PolledEntry {
  std::string id;
  std::string data;
};

struct PollResult {
  std::vector<PolledEntry> entries;  // in the order they are sent
  bool live = false;                 // poll again after the interval
};

struct PolledStreamOptions {
  std::string connected_data;  // data of "connected"
  std::string entry_event;     // the event name of each entry
  std::string final_event;     // sent last, once
  std::string final_data;
  std::int64_t interval_ms = 500;
  // Builds one poll; it does not suspend, so it sees one consistent state.
  std::function<PollResult()> poll;
  // Ids that, once gone from a poll, never come back: the connection may forget them, which keeps its set of
  // sent ids as large as one poll's entries plus the entries that stay.
  std::function<bool(const std::string& id)> forgettable;
};

// Answers 200 "OK" with the event-stream headers and streams until a poll finds nothing live. A failed write
// (the client went away) ends it with that error; what was sent stays sent.
platform::Task<void> stream_polled_events(internal::httpx::ResponseWriter& writer,
                                          PolledStreamOptions options);

}  // namespace gateway::server
