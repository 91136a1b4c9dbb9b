/*
 * Runs an HTTP server on the loopback address that answers from scripted replies and records the
 * requests it receives. Tests queue replies or set defaults, point the program at url(), and then
 * inspect requests() or await wait_for_requests. The server object and its handler share one State
 * holding the queues, the captured requests and the condition variable that wakes waiters. The
 * remaining functions produce provider settings that name such a server's address.
 */
#include "support/fake_http.hpp"

#include <filesystem>

#include "internal/httpx/reason.hpp"
#include "platform/http/server.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace testsupport {

using platform::Task;
namespace phttp = platform::http;

FakeReply FakeReply::text(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain"}};
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::json(int status, const boost::json::value& body) {
  FakeReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = platform::json::write(body);
  return r;
}

FakeReply FakeReply::sse(std::vector<std::string> chunks, std::int64_t delay_ms) {
  FakeReply r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  bool first = true;
  for (auto& c : chunks) {
    // The delay falls between chunks, not before the first: three chunks with a delay of 100 wait
    // 0, 100 and 100 ms.
    r.events.push_back(SseStep{first ? 0 : delay_ms, std::move(c)});
    first = false;
  }
  return r;
}

FakeReply FakeReply::hang() {
  FakeReply r;
  r.never_answer = true;
  return r;
}

// Held by shared pointer, because the handler and the waiting coroutines keep using it across
// suspensions and may outlast the FakeHttpServer object.
struct FakeHttpServer::State {
  std::unique_ptr<phttp::Server> server;
  platform::TaskGroup group;
  std::deque<FakeReply> general;
  std::map<std::string, std::deque<FakeReply>> by_path;
  FakeReply fallback;
  std::map<std::string, FakeReply> fallback_by_path;
  std::vector<CapturedRequest> captured;
  bool keep_bodies = true;
  platform::CondVar changed;

  // Picks the reply in a fixed order: the queue of the path, the default of the path, the general
  // queue, then the overall default. Queued replies are used once, defaults again and again. The
  // query is cut off first, so /a?b=1 is looked up as /a.
  FakeReply next_reply(std::string_view target) {
    std::string path(target.substr(0, target.find('?')));
    if (auto it = by_path.find(path); it != by_path.end() && !it->second.empty()) {
      FakeReply r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
    // Ranks above the general queue, so a path with a default of its own never uses up replies
    // pushed for other requests.
    if (auto it = fallback_by_path.find(path); it != fallback_by_path.end()) return it->second;
    if (!general.empty()) {
      FakeReply r = std::move(general.front());
      general.pop_front();
      return r;
    }
    return fallback;
  }
};

static Task<void> answer(std::shared_ptr<FakeHttpServer::State> state, phttp::ServerRequest& req,
                         phttp::ServerResponse& resp) {
  CapturedRequest captured{
      std::string(phttp::method_text(req.method())), std::string(req.target()), req.headers(), {}};
  if (state->keep_bodies) {
    captured.body = co_await req.read_all();
  } else {
    // Read to its end in pieces and dropped: no whole copy of a large body is made.
    while (!(co_await req.read_some()).empty()) {
    }
  }
  // Chosen only after the body has been read, so among concurrent requests the queue is served in
  // the order their bodies finish.
  FakeReply reply = state->next_reply(req.target());
  // Recorded before any delay or hold, so a test can see that a request arrived while its reply is
  // still held back.
  state->captured.push_back(std::move(captured));
  state->changed.notify_all();
  if (reply.never_answer) {
    // Nothing sets this event, so the client gets no status line and the request stays open.
    platform::Event forever;
    co_await forever.wait();
  }
  if (reply.delay_ms > 0) co_await platform::sleep_ms(reply.delay_ms);
  if (reply.hold_until)
    while (!reply.hold_until()) co_await platform::sleep_ms(20);
  std::string reason = reply.reason.empty() ? internal::httpx::reason(reply.status) : reply.reason;
  resp.write_head(reply.status, reason, reply.headers);
  if (!reply.events.empty()) {
    // Sends the head at once, so the client sees the status and headers before the first event,
    // even when that event is delayed or held.
    co_await resp.flush();
    for (const auto& step : reply.events) {
      if (step.delay_ms > 0) co_await platform::sleep_ms(step.delay_ms);
      if (step.hold_until)
        while (!step.hold_until()) co_await platform::sleep_ms(20);
      co_await resp.write(step.chunk);
      co_await resp.flush();
    }
  } else {
    co_await resp.write(reply.body);
  }
}

FakeHttpServer::FakeHttpServer() : state_(std::make_shared<State>()) {
  // Port 0 lets the system choose a free port, so servers in parallel tests do not collide; port()
  // reports the chosen one.
  state_->server = std::make_unique<phttp::Server>("127.0.0.1:0");
  auto state = state_;
  state_->group.spawn(state_->server->serve(
      [state](phttp::ServerRequest& req, phttp::ServerResponse& resp) { return answer(state, req, resp); }));
}

// A destructor cannot await, so it only requests cancellation and closes the server. stop() also
// waits for the tasks to end.
FakeHttpServer::~FakeHttpServer() {
  state_->group.cancel();
  state_->server->close();
}

int FakeHttpServer::port() const { return state_->server->port(); }
std::string FakeHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }
void FakeHttpServer::push(FakeReply reply) { state_->general.push_back(std::move(reply)); }
void FakeHttpServer::push_for(std::string path, FakeReply reply) {
  state_->by_path[std::move(path)].push_back(std::move(reply));
}
void FakeHttpServer::keep_bodies(bool keep) { state_->keep_bodies = keep; }
void FakeHttpServer::set_default(FakeReply reply) { state_->fallback = std::move(reply); }
void FakeHttpServer::set_default_for(std::string path, FakeReply reply) {
  state_->fallback_by_path[std::move(path)] = std::move(reply);
}
// This is the live list and not a copy, so it grows as requests arrive; a reference to one of its
// elements may dangle after the next request.
const std::vector<CapturedRequest>& FakeHttpServer::requests() const { return state_->captured; }

// Joins the bodies from index first onward: with five requests, bodies_from(3) joins the last two.
// Bodies dropped under keep_bodies(false) add nothing.
std::string FakeHttpServer::bodies_from(std::size_t first) const {
  std::string out;
  for (std::size_t i = first; i < state_->captured.size(); ++i) out += state_->captured[i].body;
  return out;
}

// The count is a total since the start, not a number of new requests, and must be at least 1
// because the result is the request at index count - 1.
Task<CapturedRequest> FakeHttpServer::wait_for_requests(std::size_t count) {
  auto state = state_;
  while (state->captured.size() < count) co_await state->changed.wait();
  co_return state->captured[count - 1];
}

Task<void> FakeHttpServer::stop() {
  auto state = state_;
  state->group.cancel();
  // Waits until the serving task has ended before the server it uses is closed.
  co_await state->group.wait();
  state->server->close();
}

// The arguments are pasted into the JSON without escaping, so they must not contain quotes or
// backslashes. The same holds for models_config_json.
std::string fake_providers_json(const std::string& base_url, const std::string& api_key) {
  return R"({"providers":{"fake":{"baseUrl":")" + base_url + R"(","apiKey":")" + api_key +
         R"(","models":[{"id":"m"}]}}})";
}

std::string models_config_json(const std::string& name, const std::string& base_url) {
  return R"({"models":{"providers":{")" + name + R"(":{"baseUrl":")" + base_url +
         R"(","apiKey":"k","models":[{"id":"m"}]}}}})";
}

void write_fake_providers(const std::string& home, const std::string& base_url) {
  const std::string dir = home + "/.ostrane/products/tarnwick";
  std::filesystem::create_directories(dir);
  write_file(dir + "/providers.json", fake_providers_json(base_url));
}

}  // namespace testsupport
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
