/*
 * Reads an event stream line by line, builds events from its fields, and keeps what a reconnection
 * needs. connect() stores the response that next() reads from, and drop() discards it. The last
 * event id, the retry time and the list of sent ids outlive a dropped connection, so the following
 * connect() resumes from the last dispatched id.
 */
#include "support/sse_client.hpp"

namespace testsupport {

SseClient::SseClient(std::string url, platform::http::Headers headers)
    : url_(std::move(url)), headers_(std::move(headers)) {}

platform::Task<int> SseClient::connect() {
  drop();
  platform::http::Headers headers = headers_;
  headers.emplace_back("Accept", "text/event-stream");
  headers.emplace_back("Cache-Control", "no-cache");
  if (!last_event_id_.empty()) headers.emplace_back("Last-Event-ID", last_event_id_);
  // Noted before the fetch and also when empty, so an attempt that fails still has its entry.
  sent_ids_.push_back(last_event_id_);
  platform::http::ClientOptions options;
  options.idle_timeout_ms = 0;  // a connection of its own, as a browser's stream has
  auto response =
      co_await platform::http::fetch(platform::http::Method::Get, url_, std::nullopt, headers, options);
  int status = response.status();
  response_ = std::make_unique<platform::http::Response>(std::move(response));
  co_return status;
}

platform::Task<std::optional<SseEvent>> SseClient::next() {
  if (!response_) co_return std::nullopt;
  std::string type;
  std::string data;
  bool has_data = false;
  for (;;) {
    auto line = co_await response_->read_line();
    if (!line) co_return std::nullopt;  // an event not ended by an empty line is dropped
    std::string l = std::move(*line);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.empty()) {
      // Dispatch: the id read so far becomes the client's last event id, also for an event without data.
      last_event_id_ = id_buffer_;
      // The type is cleared so that it cannot name a later event: "event: a", an empty line,
      // "data: x" and an empty line give one event of type "message".
      if (!has_data) {
        type.clear();
        continue;
      }
      SseEvent e{type.empty() ? "message" : type, data, last_event_id_};
      co_return e;
    }
    if (l.front() == ':') continue;  // a comment
    // A line without a colon is a field name with an empty value, so a bare "data" still makes an
    // event. One leading space is cut from a value: "data:  x" keeps the second.
    std::string field = l.substr(0, l.find(':'));
    std::string value = l.find(':') == std::string::npos ? std::string() : l.substr(l.find(':') + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (field == "event") {
      type = value;
    } else if (field == "data") {
      // Data lines are joined with line feeds, "a" and "b" becoming "a\nb". has_data decides, not
      // the length of data, so an empty first line counts too.
      if (has_data) data += '\n';
      data += value;
      has_data = true;
    } else if (field == "id") {
      // An id waits in the buffer until an empty line dispatches it. An empty id is accepted and,
      // once dispatched, stops Last-Event-ID from being sent.
      if (value.find('\0') == std::string::npos) id_buffer_ = value;
    } else if (field == "retry") {
      if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos)
        retry_ms_ = std::stoll(value);
    }
  }
}

platform::Task<std::optional<SseEvent>> SseClient::next_within(std::int64_t timeout_ms) {
  // The stream's end and a timeout look the same to the caller; other exceptions pass through.
  try {
    co_return co_await platform::with_timeout<std::optional<SseEvent>>(timeout_ms,
                                                                       [this]() { return next(); });
  } catch (const platform::TimeoutError&) {
    co_return std::nullopt;
  }
}

void SseClient::drop() {
  if (response_) response_->close();
  response_.reset();
}

}  // namespace testsupport
