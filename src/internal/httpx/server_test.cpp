// The server and its response writer.
#include "internal/httpx/server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/httpx/json_error.hpp"
#include "internal/httpx/test_harness.hpp"
#include "platform/http/server.hpp"
#include "platform/json/value.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace internal::httpx {
namespace {

using namespace internal::httpx::harness;

// A logged request line keeps the query's names, never its values.
TEST(Server, LoggedRequestLinesLeaveQueryValuesOut) {
  // In the fifth case the fragment goes first, leaving the query "&&x&=v". The two empty pairs are
  // skipped, "x" is added after '?', and "=v" adds '&' with an empty name, giving "?x&". "/a?" has
  // no pair at all, yet keeps its bare '?'.
  struct Case {
    Method method;
    std::string target, logged;
  } cases[] = {
      {Method::Get, "/health", "GET /health"},
      {Method::Get, "/v1/events?token=SECRET", "GET /v1/events?token"},
      {Method::Post, "/webhook/weixin?signature=abc&timestamp=1&nonce=n&echostr=e",
       "POST /webhook/weixin?signature&timestamp&nonce&echostr"},
      {Method::Get, "/a?&&x&=v#frag=SECRET", "GET /a?x&"},
      {Method::Get, "/a?", "GET /a?"},
      {Method::Get, "/a#SECRET", "GET /a"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_line_for_log(c.method, c.target), c.logged) << c.target;
}

TEST(Server, BindsFreePortAndRejectsBadAddress) {
  platform::block_on([]() -> Task<void> {
    // Port 0 asks for a free port. The constructor itself binds and listens, so port() is already
    // the real one and nothing needs to be served here.
    Server s("127.0.0.1", 0);
    EXPECT_GT(s.port(), 0);
    EXPECT_THROW(Server("127.0.0.1x", 0), phttp::AddressError);
    // `s` is still listening on this port and address reuse is off, so the second bind must fail.
    // `s` has to stay alive up to this line.
    EXPECT_THROW(Server("127.0.0.1", s.port(), false, false), platform::OsError);
    // With no co_await in the body, this is what makes the lambda a coroutine.
    co_return;
  }());
}

TEST(Server, StatusLineReasonHeaderOrderAndImplicitOk) {
  Handler handler = [](Request& req, ResponseWriter& w) -> Task<void> {
    if (req.path == "/custom") {
      // The names are set out of alphabetical order on purpose: the answer must list them as they
      // were set, followed by the server's own fields.
      w.header.set("Z-Last", "z");
      w.header.set("A-First", "a");
      w.header.set("Content-Type", "text/plain");
      // Written without a space, so it can't be mistaken for the default phrase "Not Found".
      w.write_header(404, "NotFound");
      co_await w.write("gone");
    } else if (req.path == "/implicit") {
      w.header.set("X-Before", "1");
      // The first write sends 200 "OK" with the fields set so far, which fixes the header before
      // X-After is set.
      co_await w.write("hello");
      w.header.set("X-After", "2");  // too late
    } else if (req.path == "/flushed") {
      w.header.set("X-Before", "1");
      co_await w.flush();
      w.header.set("X-After", "2");  // too late
      co_await w.write("hi");
    } else {
      co_await w.write(std::string(req.path));
    }
  };
  serve_and(handler, [](int port) -> Task<void> {
    std::string out = co_await curl(port, "URL/custom");
    EXPECT_EQ(out, "HTTP/1.1 404 NotFound\nZ-Last: z\nA-First: a\nContent-Type: text/plain\n" +
                       harness::kFields + "Content-Length: 4\n\ngone");
    out = co_await curl(port, "URL/implicit");
    EXPECT_EQ(out, "HTTP/1.1 200 OK\nX-Before: 1\n" + harness::kFields + "Content-Length: 5\n\nhello");
    out = co_await curl(port, "URL/flushed");
    // The flush sends the header while the body's length is still unknown, so this answer is
    // chunked, where the unflushed one above carries Content-Length. curl prints the body with the
    // chunk framing removed.
    EXPECT_EQ(out, "HTTP/1.1 200 OK\nX-Before: 1\n" + harness::kFields + "Transfer-Encoding: chunked\n\nhi");
    // The raw target, query and percent escapes included.
    auto c = client(port);
    auto r = co_await c.get("/a%20b/c?x=1&y=%2F");
    EXPECT_EQ(co_await r.text(), "/a%20b/c?x=1&y=%2F");
  });
}

TEST(Server, SecondWriteHeaderPrintsAndKeepsFirstStatus) {
  Handler handler = [](Request&, ResponseWriter& w) -> Task<void> {
    w.write_header(404);
    // Returns before it touches the connection: it only prints the line captured below, and the
    // client still sees 404 with its default phrase.
    w.write_header(500);
    co_return;
  };
  testing::internal::CaptureStdout();
  serve_and(handler, [](int port) -> Task<void> {
    auto c = client(port);
    auto r = co_await c.get("/");
    EXPECT_EQ(r.status(), 404);
    EXPECT_EQ(r.reason(), "Not Found");
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "@httpx.ResponseWriter::write_header called multiple times\n");
}

TEST(Server, JsonErrorAnswersAndFailuresEndOnlyTheirConnection) {
  Handler handler = [](Request& req, ResponseWriter& w) -> Task<void> {
    // handle_request catches this and writes it as the whole answer, since no header has gone out
    // yet.
    if (req.path == "/json") throw JsonError(404, "m", nullptr);
    if (req.path == "/late") {
      w.write_header(200);
      co_await w.write("partial;");
      // The 200 header is already written by now, so the error can't change the status. Its JSON
      // is appended to "partial;", and its attempt to write a header accounts for the one line
      // expected on stdout.
      throw JsonError(409, "late");
    }
    // Not one of the exception types handle_request catches, so it leaves the request without an
    // answer and the client sees a failed exchange.
    if (req.path == "/boom") throw std::runtime_error("boom");
    co_await w.write("fine");
  };
  testing::internal::CaptureStdout();
  serve_and(handler, [](int port) -> Task<void> {
    std::string out = co_await curl(port, "URL/json");
    EXPECT_EQ(out, "HTTP/1.1 404 Not Found\nContent-Type: application/json\n" + harness::kFields +
                       "Content-Length: 48\n\n{\"error\":{\"code\":404,\"message\":\"m\",\"data\":null}}");
    auto c = client(port);
    auto r = co_await c.get("/late");
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(co_await r.text(), "partial;{\"error\":{\"code\":409,\"message\":\"late\",\"data\":null}}");
    bool failed = false;
    try {
      co_await c.get("/boom");
    } catch (const phttp::ClientError&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    // The failure must not have stopped the listener: a later request is still answered.
    auto again = co_await c.get("/ok");
    EXPECT_EQ(co_await again.text(), "fine");
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "@httpx.ResponseWriter::write_header called multiple times\n");
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  Handler handler = [](Request& req, ResponseWriter& w) -> Task<void> {
    co_await w.write(std::string(req.path));
  };
  serve_and(handler, [](int port) -> Task<void> {
    // Both URLs go to a single curl process, which can then reuse its connection. num_connects
    // counts the new connections of each transfer: 1 for the first, 0 for the second.
    std::string out = co_await curl(port, "URL/one URL/two -w '[%{num_connects}]'");
    EXPECT_NE(out.find("/one[1]"), std::string::npos) << out;
    EXPECT_NE(out.find("/two[0]"), std::string::npos) << out;  // reused the connection
  });
}

TEST(Server, RefusesForeignHostAndOversizedRequests) {
  Handler handler = [](Request& req, ResponseWriter& w) -> Task<void> {
    // Reading the whole body is what makes the chunked upload below run into the size limit inside
    // the handler.
    std::string body = co_await req.body.read_all();
    co_await w.write(std::to_string(body.size()));
  };
  serve_and(handler, [](int port) -> Task<void> {
    // The server listens on loopback and no extra hosts are configured, so only loopback names and
    // addresses pass.
    std::string out = co_await curl(port, "-H 'Host: evil.example' URL/");
    EXPECT_EQ(out.substr(0, out.find('\n')), "HTTP/1.1 403 Forbidden");
    for (const char* host : {"localhost", "LOCALHOST:1", "127.0.0.1", "127.1.2.3:80", "[::1]:8080"}) {
      out = co_await curl(port, std::string("-H 'Host: ") + host + "' URL/");
      EXPECT_EQ(out.substr(0, out.find('\n')), "HTTP/1.1 200 OK") << host;
    }
    // The shell expands $(...) into 70000 letters 'a'. This refusal doesn't come from
    // handle_request, so the handler isn't reached.
    out = co_await curl(port, "-H \"X-Big: $(head -c 70000 /dev/zero | tr '\\0' a)\" URL/");
    EXPECT_EQ(out.substr(0, out.find('\n')), "HTTP/1.1 431 Request Header Fields Too Large");
    auto dir = std::filesystem::temp_directory_path() / ("httpx-big-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
      // The inner scope closes the file, and so flushes it, before curl reads it.
      std::ofstream f(dir / "big");
      // Seeking past the end and writing one byte gives a file of 64 MiB + 11 bytes without
      // writing all of it from here.
      f.seekp((64 << 20) + 10);
      f.put('x');
    }
    // 64 MiB go through the server before it refuses them: a sanitizer build on a busy machine needs time.
    out = co_await curl(port, "--max-time 120 --data-binary @" + (dir / "big").string() + " URL/");
    // The declared length alone triggers this refusal, before the handler runs. The status is
    // searched for rather than expected on the first line, as curl may print an interim response
    // before it.
    EXPECT_NE(out.find("HTTP/1.1 413 Payload Too Large"), std::string::npos) << out.substr(0, 300);
    EXPECT_NE(out.find("{\"error\":{\"code\":413,\"message\":\"Request body too large\",\"data\":null}}"),
              std::string::npos);
    // Chunked upload beyond the limit: refused while the handler reads it.
    out = co_await curl(port, "--max-time 120 -H 'Transfer-Encoding: chunked' -H 'Expect:' --data-binary @" +
                                  (dir / "big").string() + " URL/");
    // A chunked upload declares no length, so the early check lets it through. read_all then
    // throws BodyTooLarge, which becomes the same 413.
    EXPECT_NE(out.find("HTTP/1.1 413 Payload Too Large"), std::string::npos) << out.substr(0, 300);
    std::filesystem::remove_all(dir);
  });
}

TEST(Server, BodyFramingForLargeFlushedAndDeclaredBodies) {
  std::string big(1 << 20, 'b');
  // Scattered letters make a lost or swapped piece visible, which a run of equal bytes would hide:
  // index 997 gets 'j', as 997 % 26 is 9.
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  Handler handler = [&](Request& req, ResponseWriter& w) -> Task<void> {
    if (req.path == "/big") {
      co_await w.write_once(big);
    } else if (req.path == "/small-pieces") {
      // 20000 writes of 10 bytes make the 200000 expected below. Nothing is flushed here, yet the
      // answer is expected to be chunked.
      for (int i = 0; i < 20000; ++i) co_await w.write("0123456789");
    } else if (req.path == "/declared") {
      // A declared length must survive the flush in the middle: 2 + 3 bytes fill the 5 exactly,
      // and no chunked framing may appear.
      w.header.set("Content-Length", "5");
      w.write_header(200);
      co_await w.write("12");
      co_await w.flush();
      co_await w.write("345");
    } else {
      co_await w.write("early ");
      co_await w.flush();
      co_await w.write("late");
    }
  };
  serve_and(handler, [&](int port) -> Task<void> {
    auto c = client(port);
    auto r = co_await c.get("/big");
    EXPECT_EQ(co_await r.text(), big);
    r = co_await c.get("/small-pieces");
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ((co_await r.text()).size(), 200000u);
    r = co_await c.get("/declared");
    EXPECT_FALSE(r.header("Transfer-Encoding"));
    EXPECT_EQ(co_await r.text(), "12345");
    std::string out = co_await curl(port, "--http1.0 URL/flushed");
    // HTTP/1.0 has no chunked encoding, so a flushed body of unknown length ends where the
    // connection closes.
    EXPECT_EQ(out, "HTTP/1.0 200 OK\n" + harness::kFields + "Connection: close\n\nearly late");
    out = co_await curl(port, "URL/flushed");
    EXPECT_EQ(out, "HTTP/1.1 200 OK\n" + harness::kFields + "Transfer-Encoding: chunked\n\nearly late");
  });
}

}  // namespace
}  // namespace internal::httpx
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
