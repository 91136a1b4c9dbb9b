#include "platform/http/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <variant>

#include "platform/http/server.hpp"
#include "platform/json/value.hpp"
#include "support/fake_http.hpp"
#include "support/pace.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace platform::http {
namespace {

using testsupport::FakeHttpServer;
using testsupport::FakeReply;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(HttpClient, OriginClientSendsPathsDefaultHeadersAndReadsTheAnswer) {
  block_on([]() -> Task<void> {
    FakeHttpServer fake;
    FakeReply reply = FakeReply::text(201, "made");
    reply.reason = "Made It";
    reply.headers.emplace_back("X-B", "2");
    reply.headers.emplace_back("X-A", "1");
    fake.push_for("/v1/models", reply);
    Client client(fake.url() + "/v1", {{"Authorization", "Bearer k"}, {"User-Agent", "tarnwick/0.1.0"}});
    auto r = co_await client.get("/models?x=1", {{"user-agent", "other"}});
    EXPECT_EQ(r.status(), 201);
    EXPECT_EQ(r.reason(), "Made It");
    EXPECT_EQ(r.header("x-a"), "1");
    EXPECT_GE(r.headers().size(), 3u);
    EXPECT_EQ(r.headers().at(1).first, "X-B");  // the server's order
    EXPECT_EQ(co_await r.text(), "made");
    auto seen = fake.requests().at(0);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/v1/models?x=1");
    EXPECT_EQ(seen.header("Authorization"), "Bearer k");
    EXPECT_EQ(seen.header("User-Agent"), "other");
    EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(fake.port()));

    boost::json::object body;
    body["model"] = "m";
    auto posted = co_await client.post_json("/chat/completions", body);
    EXPECT_EQ(posted.status(), 200);
    (void)co_await posted.text();
    seen = fake.requests().at(1);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/v1/chat/completions");
    EXPECT_EQ(seen.body, "{\"model\":\"m\"}");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");

    // One-off requests to a full URL, any method, HEAD without a body.
    fake.push(FakeReply::text(200, "deleted"));
    auto del =
        co_await fetch(Method::Delete, fake.url() + "/x/1", std::string("why"), {{"X-Reason", "test"}});
    EXPECT_EQ(co_await del.text(), "deleted");
    EXPECT_EQ(fake.requests().at(2).method, "DELETE");
    EXPECT_EQ(fake.requests().at(2).body, "why");
    fake.push(FakeReply::text(200, "not sent"));
    auto head = co_await fetch(Method::Head, fake.url() + "/");
    EXPECT_EQ(head.status(), 200);
    EXPECT_EQ(co_await head.text(), "");
    co_await fake.stop();
  }());
}

// A body source that gives its text in fixed pieces, as a connection would.
class PiecesReader final : public BodyReader {
 public:
  PiecesReader(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}

 protected:
  Task<std::string> read_raw(std::size_t max) override {
    auto n = std::min({max, piece_, text_.size() - at_});
    std::string out = text_.substr(at_, n);
    at_ += n;
    co_return out;
  }

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// One client's requests over its keep-alive connection, one after another: the connection is reused and
// the client keeps track of it once, not once per request.
TEST(HttpClient, KeepAliveRequestsAreTrackedOnce) {
  block_on([]() -> Task<void> {
    FakeHttpServer fake;
    fake.set_default(FakeReply::text(200, "ok"));
    Client client(fake.url());
    for (int i = 0; i < 300; ++i) {
      auto r = co_await client.request(Method::Post, "/hook", "body");
      EXPECT_EQ(co_await r.text(), "ok");
    }
    EXPECT_LE(client.tracked_connections(), 1u);
    client.close();
  }());
}

// A streamed body arrives whole: with its length announced, chunked when it is not, and a source that
// ends before its announced length fails the request instead of leaving the server waiting.
TEST(HttpClient, StreamedRequestBodies) {
  block_on([]() -> Task<void> {
    FakeHttpServer fake;
    fake.set_default(FakeReply::text(200, "ok"));
    Client client(fake.url());
    std::string text(200000, 'x');
    for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
    struct Case {
      std::optional<std::uint64_t> length;
      std::string framing;
    };
    const Case cases[] = {{text.size(), "Content-Length"}, {std::nullopt, "Transfer-Encoding"}};
    std::size_t seen = 0;
    for (const auto& c : cases) {
      PiecesReader source(text, 1000);
      auto r = co_await client.request_streamed(Method::Post, "/up", source, c.length,
                                                {{"Content-Length", "1"}, {"Transfer-Encoding", "gzip"}});
      EXPECT_EQ(co_await r.text(), "ok");
      auto got = fake.requests().at(seen++);
      EXPECT_EQ(got.body, text) << c.framing;
      EXPECT_TRUE(got.header(c.framing)) << c.framing;
    }
    PiecesReader empty("", 10);
    auto r = co_await client.request_streamed(Method::Put, "/none", empty, std::nullopt);
    EXPECT_EQ(co_await r.text(), "ok");
    EXPECT_EQ(fake.requests().at(seen++).body, "");

    PiecesReader short_source("abc", 10);
    bool failed = false;
    try {
      (void)co_await client.request_streamed(Method::Post, "/short", short_source, 10);
    } catch (const ClientError&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    co_await fake.stop();
  }());
}

// A pre-resolved address: the connection goes there, the name is never looked up (".invalid" names do
// not resolve), and the request still names the URL's host. The pinned connection is pooled apart from
// one to the same origin that was resolved.
TEST(HttpClient, PinnedAddressKeepsTheHostName) {
  block_on([]() -> Task<void> {
    FakeHttpServer fake;
    std::string authority = "pinned.invalid:" + std::to_string(fake.port());
    ClientOptions pinned;
    pinned.connect_addresses = {"127.0.0.1"};
    Client client(parse_base_url("http://" + authority + "#x"), {}, pinned);
    for (int i = 0; i < 2; ++i) {
      auto r = co_await client.get("/a");
      EXPECT_EQ(r.status(), 200);
      (void)co_await r.text();
    }
    EXPECT_EQ(fake.requests().size(), 2u);
    for (const auto& seen : fake.requests()) {
      EXPECT_EQ(seen.target, "/a");
      EXPECT_EQ(seen.header("Host").value_or(""), authority);
    }
    std::string failure;
    try {
      co_await Client("http://" + authority).get("/a");
    } catch (const ClientError& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure.rfind("resolving pinned.invalid failed", 0), 0u) << failure;

    ClientOptions bad;
    bad.connect_addresses = {"not-an-address"};
    failure.clear();
    try {
      co_await Client(fake.url(), {}, bad).get("/");
    } catch (const ClientError& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, "invalid connect address not-an-address for 127.0.0.1:" + std::to_string(fake.port()));
    co_await fake.stop();
  }());
}

TEST(HttpClient, StreamsLinesAsTheyArrive) {
  block_on([]() -> Task<void> {
    FakeHttpServer fake;
    // The second piece is held until the test has read the first line: a reader that waited for more than
    // the line would never end, and ends at the bound (reached only by such a wait) instead.
    auto first_read = std::make_shared<bool>(false);
    FakeReply stream = FakeReply::sse({"data: 1\n\n", "data: 2\n", "\npartial", " line\nlast"}, 500);
    stream.events[1].hold_until = [first_read] { return *first_read; };
    fake.push(stream);
    Client client(fake.url());
    auto r = co_await client.get("/stream");
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    std::optional<std::string> first;
    try {
      first = co_await platform::with_timeout<std::optional<std::string>>(testsupport::kLoadedMachineBoundMs,
                                                                          [&] { return r.read_line(); });
    } catch (const TimeoutError&) {
      ADD_FAILURE() << "the first line waited for the next piece";
    }
    *first_read = true;
    EXPECT_EQ(first, "data: 1");
    EXPECT_EQ(co_await r.read_line(), "");
    EXPECT_EQ(co_await r.read_line(), "data: 2");
    EXPECT_EQ(co_await r.read_line(), "");
    EXPECT_EQ(co_await r.read_line(), "partial line");
    EXPECT_EQ(co_await r.read_line(), "last");  // a last piece without line feed
    EXPECT_EQ(co_await r.read_line(), std::nullopt);
    co_await fake.stop();
  }());
}

TEST(HttpClient, FailuresTimeOutsAndLimits) {
  block_on([]() -> Task<void> {
    FakeHttpServer fake;
    std::size_t fds = open_descriptors();
    // Read time-out on a server that never answers.
    fake.push(FakeReply::hang());
    Client slow(fake.url(), {}, ClientOptions{1000, 200});
    bool timed_out = false;
    try {
      co_await slow.get("/hang");
    } catch (const TimeoutError&) {
      timed_out = true;
    }
    EXPECT_TRUE(timed_out);
    // An idle stream fails after the read time-out too.
    FakeReply stalled = FakeReply::sse({"data: a\n", "data: b\n"}, 1000);
    fake.push(stalled);
    auto r = co_await slow.get("/stalled");
    EXPECT_EQ(co_await r.read_line(), "data: a");
    timed_out = false;
    try {
      co_await r.read_line();
    } catch (const TimeoutError&) {
      timed_out = true;
    }
    EXPECT_TRUE(timed_out);
    // A cancel (here the caller's own time-out) closes the connection as well.
    fake.push(FakeReply::hang());
    Client client(fake.url());
    timed_out = false;
    try {
      co_await with_timeout_void(100, [&]() -> Task<void> { co_await client.get("/hang"); });
    } catch (const TimeoutError&) {
      timed_out = true;
    }
    EXPECT_TRUE(timed_out);
    // Bodies beyond the bound.
    fake.push(FakeReply::text(200, std::string(2000, 'x')));
    Client small(fake.url(), {}, ClientOptions{1000, 0, 1000});
    auto big = co_await small.get("/big");
    bool too_large = false;
    try {
      co_await big.text();
    } catch (const BodyTooLarge&) {
      too_large = true;
    }
    EXPECT_TRUE(too_large);
    big.close();
    // Refused connection, invalid URLs.
    int port = fake.port();
    co_await fake.stop();
    EXPECT_EQ(open_descriptors(), fds - 1);  // every connection above is closed, and the listener
    bool refused = false;
    try {
      co_await fetch(Method::Get, "http://127.0.0.1:" + std::to_string(port) + "/");
    } catch (const ClientError& e) {
      refused = std::string(e.what()).find("connecting to 127.0.0.1:") == 0;
    }
    EXPECT_TRUE(refused);
    EXPECT_THROW(Client("ftp://x/"), UrlError);
    EXPECT_THROW(Client("http:///nohost"), UrlError);
    bool injected = false;
    try {
      co_await fetch(Method::Get, "http://127.0.0.1:1/", std::nullopt, {{"X", "a\r\nEvil: 1"}});
    } catch (const ClientError&) {
      injected = true;
    }
    EXPECT_TRUE(injected);
  }());
}

// try_fetch answers what fetch answers, and gives the failures fetch raises as ClientError back as that
// error, with the same text; other failures still raise.
TEST(HttpClient, TryFetchReturnsTheClientErrorsThatFetchRaises) {
  block_on([]() -> Task<void> {
    FakeHttpServer fake;
    fake.push(FakeReply::text(201, "made"));
    auto served = co_await try_fetch(Method::Post, fake.url() + "/make", std::string("x"));
    EXPECT_TRUE(std::holds_alternative<Response>(served));
    if (auto* response = std::get_if<Response>(&served)) {
      EXPECT_EQ(response->status(), 201);
      EXPECT_EQ(co_await response->text(), "made");
    }
    EXPECT_EQ(fake.requests().size(), 1u);
    const std::string refused_url = fake.url() + "/";
    co_await fake.stop();
    std::size_t fds = open_descriptors();

    struct Case {
      std::string url;
      Headers headers;
    } cases[] = {
        {refused_url, {}},
        {"http://127.0.0.1:1/cgi-bin/token?secret=s", {{"X", "y"}}},
    };
    for (const auto& c : cases) {
      std::string raised;
      try {
        co_await fetch(Method::Get, c.url, std::nullopt, c.headers);
      } catch (const ClientError& e) {
        raised = e.text();
      }
      auto got = co_await try_fetch(Method::Get, c.url, std::nullopt, c.headers);
      const auto* error = std::get_if<ClientError>(&got);
      EXPECT_TRUE(error) << c.url;
      EXPECT_TRUE(raised.starts_with("connecting to 127.0.0.1:")) << raised;
      if (error) EXPECT_EQ(error->text(), raised);
    }
    EXPECT_EQ(open_descriptors(), fds);  // a refused attempt leaves no descriptor open

    bool invalid_url = false;
    try {
      co_await try_fetch(Method::Get, "ftp://x/");
    } catch (const UrlError&) {
      invalid_url = true;
    }
    EXPECT_TRUE(invalid_url);
  }());
}

TEST(HttpClient, CloseEndsOpenResponses) {
  block_on([]() -> Task<void> {
    FakeHttpServer fake;
    fake.push(FakeReply::sse({"data: 1\n", "data: 2\n"}, 5000));
    Client client(fake.url());
    auto r = co_await client.get("/");
    EXPECT_EQ(co_await r.read_line(), "data: 1");
    client.close();
    EXPECT_EQ(co_await r.read_line(), std::nullopt);
    co_await fake.stop();
  }());
}

TEST(Url, Parts) {
  auto u = parse_url("https://Example.com:8443/a/b?c=d");
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.host, "Example.com");
  EXPECT_EQ(u.port, 8443);
  EXPECT_EQ(u.target, "/a/b?c=d");
  EXPECT_EQ(u.authority(), "Example.com:8443");
  auto v = parse_url("http://[::1]/");
  EXPECT_EQ(v.host, "::1");
  EXPECT_EQ(v.port, 80);
  EXPECT_EQ(v.authority(), "[::1]");
  EXPECT_THROW(parse_url("http://h:0/"), UrlError);
  EXPECT_THROW(parse_url("http://u:p@h/"), UrlError);
  EXPECT_THROW(parse_url("/relative"), UrlError);
}

TEST(Url, RefusesTextAfterThePort) {
  for (const char* text : {"HTTP://h:8*", "http://h:8*/x", "http://h:8:9/"}) {
    EXPECT_THROW(parse_url(text), UrlError) << text;
  }
  EXPECT_EQ(parse_url("http://h:8?q").target, "/?q");
}

}  // namespace
}  // namespace platform::http

namespace platform::http {
namespace {

// A server whose serve task was cancelled can serve again: connections of the new call are not born
// cancelled.
TEST(HttpServer, ServesAgainAfterACancelledServe) {
  auto body = []() -> Task<void> {
    Server server("127.0.0.1:0");
    RequestHandler handler = [](ServerRequest&, ServerResponse& res) -> Task<void> {
      co_await res.write("hi");
    };
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    for (int round = 0; round < 2; ++round) {
      TaskGroup group;
      group.spawn(server.serve(handler));
      auto response = co_await fetch(Method::Get, url, std::nullopt, {}, {});
      EXPECT_EQ(co_await response.text(), "hi") << "round " << round;
      group.cancel();
      co_await group.wait();
    }
  };
  block_on(body());
}

}  // namespace
}  // namespace platform::http

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::http {
namespace {

// A listener that never accepts, with its accept queue filled, drops further connection attempts, so the
// client's connect time-out passes; its error names the connection.
TEST(HttpClient, ConnectTimeOutNamesTheConnection) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto body = [&]() -> Task<void> {
    try {
      auto response = co_await fetch(Method::Get, url, std::nullopt, {}, {.connect_timeout_ms = 200});
      ADD_FAILURE() << "connected";
    } catch (const TimeoutError& e) {
      EXPECT_TRUE(e.text().starts_with("connecting to 127.0.0.1:")) << e.text();
    }
  };
  block_on(body());
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace platform::http
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
