/*
 * Checks the HTTP layer, largely by running a real server on a loopback port and comparing what
 * comes back over the socket. Such a test passes a handler and a client body to serve_and, which
 * runs both on one event loop and tears the server down before it returns, so handlers and bodies
 * may capture the test's locals by reference. The body talks through curl where the exact bytes
 * and header order matter, and through the platform client where status, text or streaming matter.
 * Tests that need no socket call the conversions, the error type or the event reader directly.
 */
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/httpx/event_stream.hpp"
#include "internal/httpx/json_error.hpp"
#include "internal/httpx/json_request.hpp"
#include "internal/httpx/post_json.hpp"
#include "internal/httpx/reason.hpp"
#include "internal/httpx/router.hpp"
#include "internal/httpx/server.hpp"
#include "internal/httpx/status/status.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"

namespace internal::httpx {
namespace {

using platform::Task;
namespace phttp = platform::http;

// Runs `body` with a server for `handler` on a free loopback port, then stops the server.
void serve_and(Handler handler, std::function<Task<void>(int port)> body, ServerOptions options = {}) {
  // The lambda captures nothing and takes its inputs as by-value parameters, because parameters
  // are moved into the coroutine frame and live as long as it does, while captures would live only
  // in the lambda object.
  platform::block_on(
      [](Handler handler, std::function<Task<void>(int)> body, ServerOptions options) -> Task<void> {
        // Port 0 lets the system choose a free port, which server.port() then reports. The server
        // is declared before the group, so it is destroyed after the tasks that use it.
        Server server("127.0.0.1", 0, std::move(options));
        platform::TaskGroup group;
        group.spawn(server.serve(std::move(handler)));
        // A failure in the body is stored rather than handled in place, because co_await is not
        // allowed inside a catch handler and the server still has to be stopped and awaited before
        // the exception goes on.
        std::exception_ptr error;
        try {
          co_await body(server.port());
        } catch (...) {
          error = std::current_exception();
        }
        // The serving task runs until it is cancelled, so cancel has to come before wait, or wait
        // would not return.
        group.cancel();
        co_await group.wait();
        if (error) std::rethrow_exception(error);
      }(std::move(handler), std::move(body), std::move(options)));
}

// Returns the command's standard output, or an empty string when the pipe cannot be opened. The
// exit status is dropped, so callers notice a failed command only through its output.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// curl -i with the given arguments; carriage returns removed.
Task<std::string> curl(int port, std::string args) {
  // The trailing 2>&1 puts curl's own error messages into the returned text, so a failed transfer
  // shows up in the failing comparison. The time limit keeps a stuck server from hanging the test.
  std::string cmd = "env -u CI curl -sS -i --max-time 10 " + args + " 2>&1";
  std::size_t at;
  while ((at = cmd.find("URL")) != std::string::npos)
    cmd.replace(at, 3, "http://127.0.0.1:" + std::to_string(port));
  // The command runs off the event loop because the server answering it runs on that loop. Waiting
  // for curl directly would block the server until curl timed out.
  std::string out = co_await platform::run_blocking([cmd] { return run_command(cmd); });
  std::erase(out, '\r');
  co_return out;
}

phttp::Client client(int port) { return phttp::Client("http://127.0.0.1:" + std::to_string(port)); }

// ---- reason phrases, classes, header map ----

TEST(Reason, RegisteredAndComposedPhrases) {
  // Registered codes give their own phrase. Other codes give the class name followed by the
  // number, such as 299 to "Successful 299", and codes outside 100 to 599 count as Invalid.
  struct Case {
    int code;
    const char* phrase;
  } cases[] = {{200, "OK"},
               {404, "Not Found"},
               {418, "I'm a teapot"},
               {413, "Payload Too Large"},
               {511, "Network Authentication Required"},
               {103, "Early Hints"},
               {306, "Redirection 306"},
               {509, "Server Error 509"},
               {299, "Successful 299"},
               {99, "Invalid 99"},
               {-1, "Invalid -1"},
               {600, "Invalid 600"},
               {150, "Informational 150"},
               {499, "Client Error 499"}};
  for (const auto& c : cases) EXPECT_EQ(reason(c.code), c.phrase) << c.code;
}

// Pins both edges of the valid range: 99 and 600 are Invalid while 100 and 599 still belong to a
// class. A negative code is Invalid too.
TEST(Status, Classify) {
  using status::StatusClass;
  EXPECT_EQ(status::classify(99), StatusClass::Invalid);
  EXPECT_EQ(status::classify(100), StatusClass::Informational);
  EXPECT_EQ(status::classify(204), StatusClass::Successful);
  EXPECT_EQ(status::classify(308), StatusClass::Redirection);
  EXPECT_EQ(status::classify(451), StatusClass::ClientError);
  EXPECT_EQ(status::classify(599), StatusClass::ServerError);
  EXPECT_EQ(status::classify(600), StatusClass::Invalid);
  EXPECT_EQ(status::classify(-5), StatusClass::Invalid);
}

TEST(Header, SetKeepsPlaceAndConfigMerges) {
  Header h;
  h.set("A", "1");
  h.set("b", "2");
  // Setting an existing name replaces the value where it stands, so "A" stays first with "3"
  // instead of moving behind "b".
  h.set("A", "3");
  h.set("a", "4");  // names are case-sensitive
  Header other;
  other.set("b", "5");
  other.set("C", "6");
  // Merging follows the same rule as set: "b" takes the value "5" in its old place, and the new
  // name "C" is appended at the end.
  h.config(other);
  std::vector<Header::Entry> want = {{"A", "3"}, {"b", "5"}, {"a", "4"}, {"C", "6"}};
  EXPECT_EQ(h.entries(), want);
}

TEST(MethodConversions, ByPositionWithPatchAsCatchAll) {
  // Converting to the platform's method and back must return the same value for each entry in
  // methods, so the two enumerations have to stay in step.
  for (Method m : methods) EXPECT_EQ(from_async_http(to_http(m)), m);
  EXPECT_EQ(to_string(Method::Options), "OPTIONS");
  std::string sink = "x";
  // output appends to the sink, so the "x" already there survives.
  output(Method::Delete, sink);
  EXPECT_EQ(sink, "xDELETE");
  EXPECT_TRUE(equal(Method::Patch, phttp::Method::Patch));
}

// ---- server and response writer ----

TEST(Server, BindsFreePortAndRejectsBadAddress) {
  platform::block_on([]() -> Task<void> {
    Server s("127.0.0.1", 0);
    EXPECT_GT(s.port(), 0);
    EXPECT_THROW(Server("127.0.0.1x", 0), phttp::AddressError);
    // s still holds its port at this point, so a second bind to the same port has to fail with the
    // system's error.
    EXPECT_THROW(Server("127.0.0.1", s.port(), false, false), platform::OsError);
    // Nothing else in this lambda is a coroutine keyword, so co_return is what makes it a
    // coroutine that can return a Task.
    co_return;
  }());
}

TEST(Server, StatusLineReasonHeaderOrderAndImplicitOk) {
  Handler handler = [](Request& req, ResponseWriter& w) -> Task<void> {
    if (req.path == "/custom") {
      w.header.set("Z-Last", "z");
      w.header.set("A-First", "a");
      w.header.set("Content-Type", "text/plain");
      // An explicit reason replaces the registered phrase, which is why the status line below
      // reads "NotFound" without a space.
      w.write_header(404, "NotFound");
      co_await w.write("gone");
    } else if (req.path == "/implicit") {
      w.header.set("X-Before", "1");
      // The first write fixes the status at 200 and the header set, although the body is still
      // held back: the answer carries a Content-Length of 5, which is known only once the handler
      // has ended.
      co_await w.write("hello");
      w.header.set("X-After", "2");  // too late
    } else if (req.path == "/flushed") {
      w.header.set("X-Before", "1");
      // Flushing sends the header before the body's length is known, so this answer is chunked
      // where the implicit one has a Content-Length.
      co_await w.flush();
      w.header.set("X-After", "2");  // too late
      co_await w.write("hi");
    } else {
      co_await w.write(std::string(req.path));
    }
  };
  serve_and(handler, [](int port) -> Task<void> {
    std::string out = co_await curl(port, "URL/custom");
    // The whole answer is compared, so this also pins that headers go out in the order they were
    // set and that the server adds nothing but the framing header.
    EXPECT_EQ(
        out,
        "HTTP/1.1 404 NotFound\nZ-Last: z\nA-First: a\nContent-Type: text/plain\nContent-Length: 4\n\ngone");
    out = co_await curl(port, "URL/implicit");
    EXPECT_EQ(out, "HTTP/1.1 200 OK\nX-Before: 1\nContent-Length: 5\n\nhello");
    out = co_await curl(port, "URL/flushed");
    EXPECT_EQ(out, "HTTP/1.1 200 OK\nX-Before: 1\nTransfer-Encoding: chunked\n\nhi");
    // The raw target, query and percent escapes included.
    auto c = client(port);
    auto r = co_await c.get("/a%20b/c?x=1&y=%2F");
    EXPECT_EQ(co_await r.text(), "/a%20b/c?x=1&y=%2F");
  });
}

TEST(Server, SecondWriteHeaderPrintsAndKeepsFirstStatus) {
  Handler handler = [](Request&, ResponseWriter& w) -> Task<void> {
    w.write_header(404);
    w.write_header(500);
    co_return;
  };
  // The server runs in this process, so its message lands in the captured output. Capturing has to
  // start before the first request.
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
    if (req.path == "/json") throw JsonError(404, "m", nullptr);
    // The header is already written when this error is thrown, so the 200 stands. The JSON body is
    // appended after "partial;", and the error's attempt to write its own header accounts for the
    // single message expected at the end.
    if (req.path == "/late") {
      w.write_header(200);
      co_await w.write("partial;");
      throw JsonError(409, "late");
    }
    // An exception that is not a JsonError gets no answer. The connection ends, which the client
    // sees as a ClientError, and the next request on the same client still succeeds.
    if (req.path == "/boom") throw std::runtime_error("boom");
    co_await w.write("fine");
  };
  testing::internal::CaptureStdout();
  serve_and(handler, [](int port) -> Task<void> {
    std::string out = co_await curl(port, "URL/json");
    EXPECT_EQ(out,
              "HTTP/1.1 404 Not Found\nContent-Type: application/json\nContent-Length: 48\n\n"
              "{\"error\":{\"code\":404,\"message\":\"m\",\"data\":null}}");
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
    // curl prints num_connects after each transfer, the number of new connections it opened: 1 for
    // the first request and 0 for the second when the connection is reused.
    std::string out = co_await curl(port, "URL/one URL/two -w '[%{num_connects}]'");
    EXPECT_NE(out.find("/one[1]"), std::string::npos) << out;
    EXPECT_NE(out.find("/two[0]"), std::string::npos) << out;  // reused the connection
  });
}

TEST(Server, RefusesForeignHostAndOversizedRequests) {
  Handler handler = [](Request& req, ResponseWriter& w) -> Task<void> {
    std::string body = co_await req.body.read_all();
    co_await w.write(std::to_string(body.size()));
  };
  serve_and(handler, [](int port) -> Task<void> {
    std::string out = co_await curl(port, "-H 'Host: evil.example' URL/");
    EXPECT_EQ(out.substr(0, out.find('\n')), "HTTP/1.1 403 Forbidden");
    for (const char* host : {"localhost", "LOCALHOST:1", "127.0.0.1", "127.1.2.3:80", "[::1]:8080"}) {
      out = co_await curl(port, std::string("-H 'Host: ") + host + "' URL/");
      EXPECT_EQ(out.substr(0, out.find('\n')), "HTTP/1.1 200 OK") << host;
    }
    // The shell expands this to a header value of 70000 letters, which is over the server's limit
    // for the request head.
    out = co_await curl(port, "-H \"X-Big: $(head -c 70000 /dev/zero | tr '\\0' a)\" URL/");
    EXPECT_EQ(out.substr(0, out.find('\n')), "HTTP/1.1 431 Request Header Fields Too Large");
    // The process id in the name keeps test runs that overlap from sharing the directory.
    auto dir = std::filesystem::temp_directory_path() / ("httpx-big-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
      std::ofstream f(dir / "big");
      // Seeking past the end and writing one byte gives a file of 64 MiB plus 11 bytes without
      // writing its contents. The inner scope closes the stream, so the size is on disk before
      // curl reads it.
      f.seekp((64 << 20) + 10);
      f.put('x');
    }
    out = co_await curl(port, "--data-binary @" + (dir / "big").string() + " URL/");
    // The status line is searched for anywhere in the output, because curl's own messages can be
    // mixed into it when the server refuses an upload partway.
    EXPECT_NE(out.find("HTTP/1.1 413 Payload Too Large"), std::string::npos) << out.substr(0, 300);
    EXPECT_NE(out.find("{\"error\":{\"code\":413,\"message\":\"Request body too large\",\"data\":null}}"),
              std::string::npos);
    // Chunked upload beyond the limit: refused while the handler reads it.
    out = co_await curl(port, "-H 'Transfer-Encoding: chunked' -H 'Expect:' --data-binary @" +
                                  (dir / "big").string() + " URL/");
    EXPECT_NE(out.find("HTTP/1.1 413 Payload Too Large"), std::string::npos) << out.substr(0, 300);
    std::filesystem::remove_all(dir);
  });
}

TEST(Server, BodyFramingForLargeFlushedAndDeclaredBodies) {
  std::string big(1 << 20, 'b');
  // Marks every 997th byte with a letter that depends on its position, such as 'a' at 0, 'j' at
  // 997 and 's' at 1994, so a block that is lost, repeated or out of place changes the text.
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  Handler handler = [&](Request& req, ResponseWriter& w) -> Task<void> {
    if (req.path == "/big") {
      co_await w.write_once(big);
    } else if (req.path == "/small-pieces") {
      // These writes add up to 200000 bytes with no flush. The expected chunked answer shows that
      // the writer starts sending by itself instead of holding a body of this size to the end.
      for (int i = 0; i < 20000; ++i) co_await w.write("0123456789");
    } else if (req.path == "/declared") {
      // A length declared by the handler is kept across the flush, so the body goes out unchunked.
      // The pieces "12" and "345" have to add up to exactly 5 bytes.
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
    // HTTP/1.0 has no chunked encoding, so a body of unknown length is ended by closing the
    // connection.
    std::string out = co_await curl(port, "--http1.0 URL/flushed");
    EXPECT_EQ(out, "HTTP/1.0 200 OK\nConnection: close\n\nearly late");
    out = co_await curl(port, "URL/flushed");
    EXPECT_EQ(out, "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\nearly late");
  });
}

// ---- router ----

Handler echo(std::string name) {
  // Holds its own copy of the name, since the handler is called long after echo has returned. For
  // "/items/42" on the item route it answers "item id=42 /items/42", with the captures before the
  // raw target.
  return [name](Request& req, ResponseWriter& w) -> Task<void> {
    std::string out = name;
    for (const auto& [k, v] : req.params.entries()) out += " " + k + "=" + v;
    out += " " + std::string(req.path);
    co_await w.write(out);
  };
}

TEST(Router, MatchesLiteralsCapturesAndAnswersTheRest) {
  Router router;
  router.add_handler(Method::Get, "/auth/callback", echo("cb"));
  router.add_handler(Method::Get, "/items/{id}", echo("item"));
  // Registered after "/items/{id}" on purpose of the check below: a literal segment wins over a
  // capture whatever the order of registration.
  router.add_handler(Method::Get, "/items/new", echo("new"));
  router.add_handler(Method::Put, "/items/{id}/tags/{tag}", echo("tag"));
  // body_or_allow holds the expected Allow header for a 405 and the expected body otherwise.
  // "/auth" is only a prefix of a route, so it exists without methods and gives 405 with an empty
  // Allow, while a trailing slash makes a different path and gives 404. HEAD and OPTIONS are not
  // derived from GET.
  struct Case {
    phttp::Method method;
    const char* target;
    int status;
    const char* body_or_allow;
  } cases[] = {
      {phttp::Method::Get, "/auth/callback?code=x&state=y", 200, "cb /auth/callback?code=x&state=y"},
      {phttp::Method::Post, "/auth/callback", 405, "GET"},
      {phttp::Method::Head, "/auth/callback", 405, "GET"},
      {phttp::Method::Options, "/auth/callback", 405, "GET"},
      {phttp::Method::Get, "/auth/callback/", 404, ""},
      {phttp::Method::Get, "/other", 404, ""},
      {phttp::Method::Get, "/auth", 405, ""},
      {phttp::Method::Get, "/items/new", 200, "new /items/new"},
      {phttp::Method::Get, "/items/42", 200, "item id=42 /items/42"},
      {phttp::Method::Get, "/items/42/", 404, ""},
      {phttp::Method::Put, "/items/7/tags/red", 200, "tag id=7 tag=red /items/7/tags/red"},
      {phttp::Method::Get, "/items/7/tags/red", 405, "PUT"},
  };
  serve_and(router.handler(), [&](int port) -> Task<void> {
    auto c = client(port);
    for (const auto& k : cases) {
      auto r = co_await c.request(k.method, k.target);
      EXPECT_EQ(r.status(), k.status) << k.target;
      std::string body = co_await r.text();
      if (k.status == 405) {
        EXPECT_EQ(r.header("Allow").value_or("<none>"), k.body_or_allow) << k.target;
        EXPECT_EQ(r.reason(), "Method Not Allowed");
      } else {
        EXPECT_EQ(body, k.body_or_allow) << k.target;
      }
    }
    // OPTIONS * lists every registered method; a target without "/" is a bad request.
    std::string out = co_await curl(port, "-X OPTIONS --request-target '*' URL");
    // GET has three routes here but is listed once.
    EXPECT_EQ(out, "HTTP/1.1 204 No Content\nAllow: GET, PUT\n\n");
    out = co_await curl(port, "--request-target 'http://x/items/1' URL");
    EXPECT_EQ(out.substr(0, out.find('\n')), "HTTP/1.1 400 Bad Request");
  });
}

TEST(Router, FallbackReplacesNotFound) {
  Router router;
  router.add_handler(Method::Get, "/", echo("root"));
  // The fallback takes only targets without a route, so "/" still reaches its own handler.
  serve_and(router.with_fallback(echo("fallback")), [](int port) -> Task<void> {
    auto c = client(port);
    auto r = co_await c.get("/x/y");
    EXPECT_EQ(co_await r.text(), "fallback /x/y");
    auto root = co_await c.get("/");
    EXPECT_EQ(co_await root.text(), "root /");
  });
}

TEST(RouterDeathTest, PatternWithoutSlashStopsTheProgram) {
  Router router;
  // The statement runs in a child process, so the exit does not end the test run, and the text is
  // matched against what the child prints to standard error.
  EXPECT_DEATH(router.add_handler(Method::Get, "items", echo("x")), "Path must start with '/', got items");
}

TEST(Cors, LoopbackOriginsOnlyAndOptionsAnsweredAtOnce) {
  // Set by the inner handler and checked after serve_and returns, to show that the wrapper answers
  // OPTIONS without calling it.
  bool reached_with_options = false;
  Handler inner = [&](Request& req, ResponseWriter& w) -> Task<void> {
    if (req.method == Method::Options) reached_with_options = true;
    w.header.set("Content-Type", "text/plain");
    // The wrapper's headers are already set when this is thrown, and JsonError::write changes only
    // Content-Type, so the 400 still carries the allowed origin.
    if (req.path == "/err") throw JsonError(400, "bad");
    co_await w.write("ok");
  };
  serve_and(cors(inner, CorsOptions{{"https://app.example"}}), [](int port) -> Task<void> {
    std::string out = co_await curl(port, "-H 'Origin: http://localhost:5173' URL/");
    EXPECT_EQ(
        out,
        "HTTP/1.1 200 OK\nAccess-Control-Allow-Origin: http://localhost:5173\nAccess-Control-Allow-Methods: "
        "*\n"
        "Access-Control-Allow-Headers: *\nVary: Origin\nContent-Type: text/plain\nContent-Length: 2\n\nok");
    out = co_await curl(port, "-H 'Origin: https://app.example' URL/err");
    EXPECT_NE(out.find("Access-Control-Allow-Origin: https://app.example\n"), std::string::npos) << out;
    EXPECT_NE(out.find("HTTP/1.1 400 Bad Request"), std::string::npos);
    // A host that merely begins with "localhost" does not count as loopback, and "null" and "*"
    // are compared as ordinary origins. A refused origin gets 403 without any Access-Control
    // header.
    for (const char* origin : {"https://evil.example", "http://localhost.evil.example", "null", "*"}) {
      out = co_await curl(port, std::string("-H 'Origin: ") + origin + "' URL/");
      EXPECT_EQ(out.find("Access-Control"), std::string::npos) << origin;
      EXPECT_EQ(out.substr(0, out.find('\n')), "HTTP/1.1 403 Forbidden") << origin;
    }
    out = co_await curl(port, "-X OPTIONS -H 'Origin: http://127.0.0.1:3000' URL/anything");
    EXPECT_EQ(out.substr(0, out.find('\n')), "HTTP/1.1 204 No Content");
    EXPECT_NE(out.find("Access-Control-Allow-Origin: http://127.0.0.1:3000"), std::string::npos);
  });
  EXPECT_FALSE(reached_with_options);
}

// ---- server-sent events ----

// A body reader over fixed pieces.
class PiecesReader : public phttp::BodyReader {
 public:
  explicit PiecesReader(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

 protected:
  // Hands out one piece per read and ignores the requested size, so the test decides where the
  // input is split. An empty string marks the end, so an empty piece would end the body early.
  Task<std::string> read_raw(std::size_t) override {
    if (next_ >= pieces_.size()) co_return std::string();
    co_return pieces_[next_++];
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

// Converts both ways for the typed calls: write(Tick{3}) sends event "tick" with data "3", and
// read<Tick> turns it back. An event with another name, or with none, is rejected with a Failure.
struct Tick {
  int n;
  Event to_event() const { return Event{"tick", std::to_string(n)}; }
  static Tick from_event(const Event& e) {
    if (e.event != "tick") throw platform::Failure("not a tick");
    return Tick{std::stoi(e.data)};
  }
};

TEST(EventStream, WriterFramingHeadersAndFlushPerEvent) {
  Handler handler = [](Request&, ResponseWriter& w) -> Task<void> {
    EventStreamWriter s(w);
    s.write_header(200);
    co_await s.write_event(std::nullopt, "x", "1");
    // The arguments are id, event and data, but the id is written after the data line, as the
    // expected text shows.
    co_await s.write_event("7", std::nullopt, "2");
    co_await s.write_comment("keep-alive");
    co_await s.write(Tick{3});
    co_await platform::sleep_ms(300);  // the events above are already out
    co_await s.write_event(std::nullopt, std::nullopt, "late");
  };
  serve_and(handler, [](int port) -> Task<void> {
    std::string out = co_await curl(port, "-N URL/events");
    EXPECT_EQ(
        out,
        "HTTP/1.1 200 OK\nContent-Type: text/event-stream\nCache-Control: no-cache\nConnection: keep-alive\n"
        "X-Accel-Buffering: no\nTransfer-Encoding: chunked\n\n"
        "event: x\ndata: 1\n\ndata: 2\nid: 7\n\n: keep-alive\n\nevent: tick\ndata: 3\n\ndata: late\n\n");
    // Our client reads the events as they come.
    auto c = client(port);
    auto r = co_await c.get("/events");
    EventStreamReader reader(r);
    auto start = std::chrono::steady_clock::now();
    auto first = co_await reader.read_event();
    // The handler sleeps for 300 ms after the fourth write, so an event held back until the
    // handler ended would miss this 250 ms limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(first->event, "x");
    EXPECT_EQ(first->data, "1");
    auto second = co_await reader.read_event();
    EXPECT_FALSE(second->event);
    // The comment sent between the second event and this one is skipped by the reader and does not
    // show up as an event.
    auto tick = co_await reader.read<Tick>();
    EXPECT_EQ(tick->n, 3);
    auto late = co_await reader.read_event();
    EXPECT_EQ(late->data, "late");
    EXPECT_FALSE(co_await reader.read_event());
  });
}

TEST(EventStream, ReaderRules) {
  platform::block_on([]() -> Task<void> {
    // The first "data: " line is split across two pieces and has to be joined again. An event ends
    // at its data line, not at a blank line, so "data: 2" is an event of its own without a name.
    // "data:3" lacks the space and is ignored, "data: " gives empty data, and a carriage return
    // stays in the value. The last event line has no data after it, so it yields nothing.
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
      // The loop has no end of its own, so only the cancellation below can finish this handler.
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
    // Waiting first lets the server finish its side of the stream, so the reads below see only
    // what was sent before the cancellation and then the end.
    co_await group.wait();
    // The stream ends with its last chunk: reading finishes without an error.
    int lines = 0;
    while (co_await r.read_line()) ++lines;
    // Only a loose bound: how many events were sent before the cancellation depends on timing.
    EXPECT_LT(lines, 100);
  }());
}

// ---- JSON bodies and the JSON POST client ----

struct Task_ {
  std::string title;
  static Task_ from_json(const boost::json::value& v) {
    const auto& o = platform::json::object_from_json(v, "Task");
    auto it = o.find("title");
    if (it == o.end()) throw platform::json::DecodeError(platform::json::missing_field("title"));
    return Task_{platform::json::string_from_json(it->value())};
  }
};

TEST(JsonBody, BadBodiesAnswer400WithTheirMessages) {
  Handler handler = [](Request& req, ResponseWriter& w) -> Task<void> {
    JsonRequestReader body(req);
    if (req.path == "/typed") {
      Task_ t = co_await body.read<Task_>();
      co_await w.write(t.title);
    } else {
      auto v = co_await body.read_json();
      co_await w.write_json(v);
    }
  };
  // Brackets nested 1025 deep are one level over the accepted depth, while ok_deep below sits
  // exactly on it at 1024.
  std::string deep(1025, '[');
  deep += std::string(1025, ']');
  std::string ok_deep(1024, '[');
  ok_deep += std::string(1024, ']');
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  } cases[] = {
      {"/", "", 400, "Invalid JSON in request body"},
      {"/", "{\"a\":", 400, "Invalid JSON in request body"},
      {"/", "\"\xff\"", 400, "Invalid UTF-8 in request body"},
      {"/", "\xEF\xBB\xBF{}", 400, "Invalid JSON in request body"},
      {"/", deep, 400, "Invalid JSON in request body"},
      {"/typed", "{\"name\":1}", 400, "Invalid request body"},
      {"/typed", "[]", 400, "Invalid request body"},
      {"/", ok_deep, 200, ""},
      {"/typed", "{\"title\":\"t\"}", 200, ""},
  };
  serve_and(handler, [&](int port) -> Task<void> {
    auto c = client(port);
    for (const auto& k : cases) {
      auto r =
          co_await c.request(phttp::Method::Post, k.path, k.body, {{"Content-Type", "application/json"}});
      std::string text = co_await r.text();
      EXPECT_EQ(r.status(), k.status) << k.body.substr(0, 20);
      // Accepted bodies are checked by status alone, since their answers carry no error object.
      if (k.status != 400) continue;
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      auto v = platform::json::parse(text);
      EXPECT_EQ(v.at("error").at("code").as_int64(), 400);
      EXPECT_EQ(v.at("error").at("message").as_string(), k.message) << k.body.substr(0, 20);
    }
  });
}

TEST(JsonError, MessageAndDataDefaultToTheUnderlyingError) {
  // Only the code and the underlying error are given, so the message and the data are both derived
  // from the Failure's text.
  JsonError e(500, std::make_exception_ptr(platform::Failure("disk full")));
  EXPECT_EQ(e.message(), "Failure(disk full)");
  EXPECT_EQ(platform::json::write(e.body()),
            "{\"error\":{\"code\":500,\"message\":\"Failure(disk full)\",\"data\":\"Failure(disk full)\"}}");
  EXPECT_EQ(e.text(), "Quorbel/tarnwick/internal/httpx.JsonError.JsonError");
}

TEST(PostJson, SendsCompactBodyAsJsonWithNoOtherHeadersOfItsOwn) {
  std::vector<std::string> seen;
  Handler handler = [&](Request& req, ResponseWriter& w) -> Task<void> {
    std::string names;
    // Records only names, in the order they arrive, so the comparison at the end fails on an extra
    // header as well as on a changed order.
    for (const auto& [n, v] : req.headers) names += n + ";";
    seen.push_back(names);
    std::string body = co_await req.body.read_all();
    w.write_header(202);
    co_await w.write(body);
  };
  serve_and(handler, [&](int port) -> Task<void> {
    boost::json::object o;
    o["a"] = boost::json::array{1, "x/y"};
    auto result = co_await post_json("http://127.0.0.1:" + std::to_string(port) + "/register", o);
    EXPECT_EQ(result.response.status(), 202);
    EXPECT_EQ(result.body, "{\"a\":[1,\"x/y\"]}");
    // at(0) throws if the handler was never reached, instead of reading past the end.
    EXPECT_EQ(seen.at(0), "Host;Content-Type;Content-Length;");
  });
}

}  // namespace
}  // namespace internal::httpx
