// Server-sent events: the writer, the reader and open streams at shutdown.
#include "internal/httpx/event_stream.hpp"

#include <gtest/gtest.h>

#include "internal/httpx/test_harness.hpp"
#include "platform/http/server.hpp"
#include "platform/json/value.hpp"
#include "support/loop_wait.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace internal::httpx {
namespace {

using namespace internal::httpx::harness;

// A body reader over fixed pieces.
class PiecesReader : public phttp::BodyReader {
 public:
  explicit PiecesReader(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

 protected:
  Task<std::string> read_raw(std::size_t) override {
    if (next_ >= pieces_.size()) co_return std::string();
    co_return pieces_[next_++];
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

struct Tick {
  int n;
  Event to_event() const { return Event{"tick", std::to_string(n)}; }
  static Tick from_event(const Event& e) {
    if (e.event != "tick") throw platform::Failure("not a tick");
    return Tick{std::stoi(e.data)};
  }
};

TEST(EventStream, WriterFramingHeadersAndFlushPerEvent) {
  // The second request's last event is held until the client has read the ones before it: each event is
  // out when written, not when the stream ends.
  int requests = 0;
  bool read_before_late = false, late_written = false;
  Handler handler = [&](Request&, ResponseWriter& w) -> Task<void> {
    const bool hold = ++requests == 2;
    EventStreamWriter s(w);
    s.write_header(200);
    co_await s.write_event(std::nullopt, "x", "1");
    co_await s.write_event("7", std::nullopt, "2");
    co_await s.write_comment("keep-alive");
    co_await s.write_retry(2500);
    co_await s.write(Tick{3});
    if (hold) {
      (void)co_await testsupport::loop_wait_until([&] { return read_before_late; });
      late_written = true;
    }
    co_await s.write_event(std::nullopt, std::nullopt, "late");
  };
  serve_and(handler, [&](int port) -> Task<void> {
    std::string out = co_await curl(port, "-N URL/events");
    EXPECT_EQ(
        out,
        "HTTP/1.1 200 OK\nContent-Type: text/event-stream\nCache-Control: no-cache\nConnection: keep-alive\n"
        "X-Accel-Buffering: no\n" +
            harness::kFields +
            "Transfer-Encoding: chunked\n\n"
            "event: x\ndata: 1\n\ndata: 2\nid: 7\n\n: keep-alive\n\nretry: 2500\n\nevent: tick\ndata: "
            "3\n\ndata: "
            "late\n\n");
    // Our client reads the events as they come.
    auto c = client(port);
    auto r = co_await c.get("/events");
    EventStreamReader reader(r);
    auto first = co_await reader.read_event();
    EXPECT_EQ(first->event, "x");
    EXPECT_EQ(first->data, "1");
    auto second = co_await reader.read_event();
    EXPECT_FALSE(second->event);
    auto tick = co_await reader.read<Tick>();
    EXPECT_EQ(tick->n, 3);
    EXPECT_FALSE(late_written) << "the events came only with the stream's end";
    read_before_late = true;
    auto late = co_await reader.read_event();
    EXPECT_EQ(late->data, "late");
    EXPECT_FALSE(co_await reader.read_event());
  });
}

// The Last-Event-ID a reconnecting client sends: its text, and as a sequence only a plain decimal number.
TEST(EventStream, LastEventIdOfAResumingRequest) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> id;
    std::optional<std::int64_t> sequence;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"12", "12", 12},
      {" 7 ", "7", 7},
      {"0", "0", 0},
      {"", "", std::nullopt},
      {"run-1:event:3", "run-1:event:3", std::nullopt},
      {"-1", "-1", std::nullopt},
      {"99999999999999999999", "99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    phttp::Headers headers;
    if (c.header) headers.emplace_back("last-event-id", *c.header);
    PiecesReader body({});
    Request request{body, Method::Get, "/", {}, headers};
    EXPECT_EQ(last_event_id(request), c.id) << c.header.value_or("<none>");
    EXPECT_EQ(last_event_sequence(request), c.sequence) << c.header.value_or("<none>");
  }
}

TEST(EventStream, ReaderRules) {
  platform::block_on([]() -> Task<void> {
    PiecesReader source({"event: x\nda", "ta: 1\ndata: 2\n",
                         "data:3\ndata: \n: c\nid: 4\nevent: y\r\ndata: z\r\n", "event: dangling\n"});
    EventStreamReader reader(source);
    std::vector<std::pair<std::optional<std::string>, std::string>> got;
    while (auto e = co_await reader.read_event()) got.emplace_back(e->event, e->data);
    std::vector<std::pair<std::optional<std::string>, std::string>> want = {
        {"x", "1"}, {std::nullopt, "2"}, {std::nullopt, ""}, {"y\r", "z\r"}};
    EXPECT_EQ(got, want);
    EXPECT_FALSE(reader.pending_event());
  }());
}

TEST(EventStream, CancelledServerEndsOpenStreamsCleanly) {
  platform::block_on([]() -> Task<void> {
    Server server("127.0.0.1", 0);
    platform::TaskGroup group;
    Handler handler = [](Request&, ResponseWriter& w) -> Task<void> {
      EventStreamWriter s(w);
      s.write_header(200);
      for (int i = 0;; ++i) {
        co_await s.write_event(std::nullopt, std::nullopt, std::to_string(i));
        co_await platform::sleep_ms(20);
      }
    };
    group.spawn(server.serve(handler));
    auto c = client(server.port());
    auto r = co_await c.get("/");
    EXPECT_EQ(co_await r.read_line(), "data: 0");
    group.cancel();
    co_await group.wait();
    // The stream ends with its last chunk: reading finishes without an error.
    int lines = 0;
    while (co_await r.read_line()) ++lines;
    EXPECT_LT(lines, 100);
  }());
}

}  // namespace
}  // namespace internal::httpx
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
