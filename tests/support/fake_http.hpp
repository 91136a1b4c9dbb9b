#pragma once
// A scriptable fake HTTP/1.1 server on a free loopback port, for tests that stand in for model providers,
// chat platforms and other peers. Replies are taken in order from a per-path queue, then from the general
// queue, then the default reply. A reply is a plain answer (status, reason, headers, body, after an optional
// delay), an event stream (raw chunks written and flushed one by one with delays between them), or no answer
// at all (the request is held open until the client goes away or the server stops). Every request is
// captured (method, target, headers, body).
//
// Create it inside a running task (platform::block_on); it serves on the event loop while the test's task
// awaits. Call `stop()` before the test's task ends.

#include <boost/json/value.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/common.hpp"
#include "platform/loop/async.hpp"

namespace testsupport {

struct CapturedRequest {
  std::string method;
  std::string target;
  platform::http::Headers headers;
  std::string body;
  std::optional<std::string_view> header(std::string_view name) const {
    return platform::http::find_header(headers, name);
  }
};

struct SseStep {
  std::int64_t delay_ms = 0;  // wait before this chunk
  std::string chunk;          // raw bytes, e.g. "data: {...}\n\n"
  // When set, this chunk waits (after `delay_ms`) until it gives true, asked every 20 ms on the event loop:
  // a test holds the stream between two pieces.
  std::function<bool()> hold_until = nullptr;
};

struct FakeReply {
  int status = 200;
  std::string reason;  // empty: the registered phrase of the status
  platform::http::Headers headers;
  std::string body;
  std::int64_t delay_ms = 0;    // before the answer starts
  std::vector<SseStep> events;  // non-empty: an event stream (Content-Type text/event-stream, chunked)
  bool never_answer = false;    // hold the request without answering
  // When set, the answer waits (after `delay_ms`) until it gives true, asked every 20 ms on the event loop.
  std::function<bool()> hold_until;

  static FakeReply text(int status, std::string body);
  static FakeReply json(int status, const boost::json::value& body);
  // An event stream of raw chunks; `delay_ms` between consecutive chunks.
  static FakeReply sse(std::vector<std::string> chunks, std::int64_t delay_ms = 0);
  static FakeReply hang();
};

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Queues a reply for the next request (any path).
  void push(FakeReply reply);
  // Queues a reply for the next request whose target, without its query, is `path`.
  void push_for(std::string path, FakeReply reply);
  // The reply when no queue has one (200 with an empty body at first).
  void set_default(FakeReply reply);
  // The reply for requests to `path` (without query) when its queue is empty; before the general queue.
  void set_default_for(std::string path, FakeReply reply);

  // Whether captured requests keep their bodies (at first they do). A long benchmark run turns it off, so
  // the server does not hold every body it was sent.
  void keep_bodies(bool keep);

  // Requests captured so far, in arrival order (a request is captured once its body has been read).
  const std::vector<CapturedRequest>& requests() const;
  // The bodies of the requests captured from the `first`-th on, one after another: what was sent since a
  // test noted requests().size().
  std::string bodies_from(std::size_t first) const;
  // Waits until at least `count` requests were captured and returns the last of them.
  platform::Task<CapturedRequest> wait_for_requests(std::size_t count);

  // Stops serving: open connections and streams end.
  platform::Task<void> stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// providers.json naming one provider "fake" whose one model "m" is at `base_url`, with the key `api_key`.
std::string fake_providers_json(const std::string& base_url, const std::string& api_key = "sk-test");
// tarnwick.json whose "models" member names the provider `name` with the key "k" and the one model "m", at
// `base_url`.
std::string models_config_json(const std::string& name, const std::string& base_url);
// Writes it with the key "sk-test" as the providers.json of the tarnwick product under `home`.
void write_fake_providers(const std::string& home, const std::string& base_url);

}  // namespace testsupport
