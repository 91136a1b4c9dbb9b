#pragma once
// Server-sent events: the writer that streams events into an open response and the reader that takes them
// from a byte stream. On the wire an event is "event: <name>\n" (when named), "data: <payload>\n",
// "id: <id>\n" (when given) and an empty line; a comment is ": <text>\n\n"; the reconnection time is
// "retry: <ms>\n\n". A client that lost the stream asks again with the last id it received in the
// Last-Event-ID header, and the stream goes on after that event.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/httpx/server.hpp"
#include "platform/http/common.hpp"
#include "platform/loop/async.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace internal::httpx {

struct Event {
  std::optional<std::string> event;
  std::string data;
};

// A value written as one event: `value.to_event()` gives its Event.
template <class T>
concept ToEvent = requires(const T& value) {
  { value.to_event() } -> std::convertible_to<Event>;
};

// A value read from one event: `T::from_event(event)` gives it or raises.
template <class T>
concept FromEvent = requires(const Event& event) {
  { T::from_event(event) } -> std::convertible_to<T>;
};

class EventStreamWriter {
 public:
  // Sets "Content-Type: text/event-stream", "Cache-Control: no-cache", "Connection: keep-alive" and
  // "X-Accel-Buffering: no" in the writer's header; sends nothing.
  explicit EventStreamWriter(ResponseWriter& writer);

  // Writes the response header with the code and its reason phrase.
  void write_header(int code);
  // One event; flushed at once unless `flush` is off. The payload is written unchanged (callers give it
  // without line breaks).
  platform::Task<void> write_event(std::optional<std::string_view> id, std::optional<std::string_view> event,
                                   std::optional<std::string_view> data, bool flush = true);
  // A comment line (": " + text), always flushed.
  platform::Task<void> write_comment(std::string_view text);
  // The reconnection time a client waits before it asks again once the stream has ended, always flushed.
  platform::Task<void> write_retry(std::int64_t ms);
  template <ToEvent T>
  platform::Task<void> write(const T& value, bool flush = true) {
    Event e = value.to_event();
    co_await write_event(std::nullopt, e.event, std::string_view(e.data), flush);
  }

  ResponseWriter& writer() { return *writer_; }

 private:
  ResponseWriter* writer_;
};

// The Last-Event-ID header of a request that resumes a stream (blanks at its ends trimmed), or nothing.
std::optional<std::string> last_event_id(const Request& request);
// The same read as a sequence: a decimal number from 0 to 2^53, else nothing.
std::optional<std::int64_t> last_event_sequence(const Request& request);

class EventStreamReader {
 public:
  // `reader` must outlive the stream reader.
  explicit EventStreamReader(platform::http::BodyReader& reader) : reader_(&reader) {}

  // The next event, or nothing at the end of the stream. Every "data: " line is one event, named by the last
  // "event: " line before it; other lines are skipped.
  platform::Task<std::optional<Event>> read_event();
  template <FromEvent T>
  platform::Task<std::optional<T>> read() {
    auto e = co_await read_event();
    if (!e) co_return std::nullopt;
    co_return T::from_event(*e);
  }

  const std::optional<std::string>& pending_event() const { return pending_event_; }

 private:
  platform::http::BodyReader* reader_;
  std::optional<std::string> pending_event_;
};

}  // namespace internal::httpx
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
