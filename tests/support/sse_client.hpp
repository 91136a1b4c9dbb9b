#pragma once
// A server-sent-events client that behaves as a browser's EventSource does (the event-stream interpretation
// rules): fields "event", "data", "id" and "retry", an event dispatched at each empty line, the last event
// id kept across connections and sent as Last-Event-ID when it connects again. Tests drop the connection
// where a lost link would, reconnect, and look at what arrived.
//
// Use it inside a running task (platform::block_on).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/client.hpp"
#include "platform/loop/async.hpp"

namespace testsupport {

struct SseEvent {
  std::string type;  // "message" when the stream named none
  std::string data;
  std::string last_event_id;  // the client's last event id when it was dispatched
};

class SseClient {
 public:
  // `url` is the stream's full URL; `headers` go with every connection.
  explicit SseClient(std::string url, platform::http::Headers headers = {});

  // Connects (again), with Last-Event-ID when an id has been received; returns the response status.
  platform::Task<int> connect();
  // The next event of the open connection, or nothing when the stream has ended.
  platform::Task<std::optional<SseEvent>> next();
  // The next event as next() gives it, or nothing as well when none arrives within `timeout_ms`: a test
  // that waits for an event which never comes ends and tells what did arrive.
  platform::Task<std::optional<SseEvent>> next_within(std::int64_t timeout_ms);
  // Ends the connection without reading further, as a lost link does.
  void drop();
  // The next connect goes to `url`, the last event id kept: a server that came back at another address (a
  // restarted one on a port of its own choosing).
  void retarget(std::string url) { url_ = std::move(url); }

  const std::string& last_event_id() const { return last_event_id_; }
  // The reconnection time the stream asked for, if it did.
  std::optional<std::int64_t> retry_ms() const { return retry_ms_; }
  // The Last-Event-ID sent with each connection ("" for none), in order.
  const std::vector<std::string>& sent_ids() const { return sent_ids_; }

 private:
  std::string url_;
  platform::http::Headers headers_;
  std::unique_ptr<platform::http::Response> response_;
  std::string last_event_id_;
  std::string id_buffer_;  // the last "id" field read, taken as the last event id at the next dispatch
  std::optional<std::int64_t> retry_ms_;
  std::vector<std::string> sent_ids_;
};

}  // namespace testsupport
