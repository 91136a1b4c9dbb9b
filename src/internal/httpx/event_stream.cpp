/*
 * Frames server-sent events onto a response and parses them back from a body reader. The writer
 * sends each event as several awaited writes ended by an empty line, so calls on one stream must
 * not overlap. The reader works line by line and keeps an event name between lines until a data
 * line takes it. The resume helpers turn the request's Last-Event-ID into text or a checked
 * number.
 */
#include "internal/httpx/event_stream.hpp"

#include "internal/httpx/reason.hpp"

namespace internal::httpx {

using platform::Task;

EventStreamWriter::EventStreamWriter(ResponseWriter& writer) : writer_(&writer) {
  writer.header.set("Content-Type", "text/event-stream");
  writer.header.set("Cache-Control", "no-cache");
  writer.header.set("Connection", "keep-alive");
  writer.header.set("X-Accel-Buffering", "no");
}

void EventStreamWriter::write_header(int code) { writer_->write_header(code, reason(code)); }

Task<void> EventStreamWriter::write_event(std::optional<std::string_view> id,
                                          std::optional<std::string_view> event,
                                          std::optional<std::string_view> data, bool flush) {
  if (event) co_await writer_->write("event: " + std::string(*event) + "\n");
  if (data) {
    co_await writer_->write("data: ");
    co_await writer_->write(*data);
    co_await writer_->write("\n");
  }
  if (id) co_await writer_->write("id: " + std::string(*id) + "\n");
  // The empty line ends the event, so it is written even when all three fields are absent.
  co_await writer_->write("\n");
  if (flush) co_await writer_->flush();
}

Task<void> EventStreamWriter::write_comment(std::string_view text) {
  co_await writer_->write(": ");
  co_await writer_->write(text);
  co_await writer_->write("\n\n");
  co_await writer_->flush();
}

Task<void> EventStreamWriter::write_retry(std::int64_t ms) {
  co_await writer_->write("retry: " + std::to_string(ms < 0 ? 0 : ms) + "\n\n");
  co_await writer_->flush();
}

std::optional<std::string> last_event_id(const Request& request) {
  auto value = request.header("Last-Event-ID");
  if (!value) return std::nullopt;
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

std::optional<std::int64_t> last_event_sequence(const Request& request) {
  auto id = last_event_id(request);
  // Sixteen digits are enough for 2^53 (9007199254740992) and keep the sum below far from
  // overflowing; a longer id is refused even if it is only zero-padded.
  if (!id || id->empty() || id->size() > 16) return std::nullopt;
  std::int64_t n = 0;
  for (char c : *id) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > (std::int64_t{1} << 53)) return std::nullopt;
  return n;
}

Task<std::optional<Event>> EventStreamReader::read_event() {
  for (;;) {
    auto line = co_await reader_->read_line();
    if (!line) {
      // A name with no data line after it is dropped at the end of the stream.
      pending_event_.reset();
      co_return std::nullopt;
    }
    std::string_view l = *line;
    if (l.starts_with("data: ")) {
      // Taking the name also clears it: after "event: x", "data: 1" is named x and a following
      // "data: 2" has no name.
      Event e{std::exchange(pending_event_, std::nullopt), std::string(l.substr(6))};
      co_return e;
    }
    if (l.starts_with("event: ")) pending_event_ = std::string(l.substr(7));
  }
}

}  // namespace internal::httpx
