// The router and CORS.
#include "internal/httpx/router.hpp"

#include <gtest/gtest.h>

#include "internal/httpx/json_error.hpp"
#include "internal/httpx/test_harness.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace internal::httpx {
namespace {

using namespace internal::httpx::harness;

// Answers with the name, the captured parameters and the raw path, so a body such as "item id=42
// /items/42" shows which route ran and what it captured. The path keeps its query.
Handler echo(const std::string& name) {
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
  // Registered after "/items/{id}" and still expected to win for "/items/new", so registration
  // order does not decide between a literal and a capture.
  router.add_handler(Method::Get, "/items/new", echo("new"));
  router.add_handler(Method::Put, "/items/{id}/tags/{tag}", echo("tag"));
  struct Case {
    phttp::Method method;
    const char* target;
    int status;
    // The expected Allow field where the status is 405, otherwise the expected body.
    const char* body_or_allow;
  } cases[] = {
      {phttp::Method::Get, "/auth/callback?code=x&state=y", 200, "cb /auth/callback?code=x&state=y"},
      {phttp::Method::Post, "/auth/callback", 405, "GET"},
      {phttp::Method::Head, "/auth/callback", 200, ""},  // answered as GET, without the body
      {phttp::Method::Head, "/items/7/tags/red", 405, "PUT"},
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
    // OPTIONS * lists every registered method; a target without "/" is a bad request, unless it is the
    // absolute form of a path (routed as that path, its host checked as Host is).
    std::string out = co_await curl(port, "-X OPTIONS --request-target '*' URL");
    // GET was registered three times and is listed once, since the set keeps one flag per method;
    // the order is that of `methods`, not of registration.
    EXPECT_EQ(out, "HTTP/1.1 204 No Content\nAllow: GET, PUT\n" + harness::kFields + "\n");
    out = co_await curl(port, "--request-target 'items/1' URL");
    EXPECT_EQ(out.substr(0, out.find('\n')), "HTTP/1.1 400 Bad Request");
    out = co_await curl(port, "--request-target 'http://127.0.0.1/items/1' URL");
    EXPECT_EQ(out.substr(0, out.find('\n')), "HTTP/1.1 200 OK");
    // The echoed path has lost its scheme and host, so the handler sees the same path as for a
    // plain "/items/1".
    EXPECT_NE(out.find("item id=1 /items/1"), std::string::npos) << out;
    out = co_await curl(port, "--request-target 'http://x/items/1' URL");
    // The path is the same as above and only the host differs, so the 403 comes from the host and
    // not from routing.
    EXPECT_EQ(out.substr(0, out.find('\n')), "HTTP/1.1 403 Forbidden");
  });
}

TEST(Router, FallbackReplacesNotFound) {
  Router router;
  // "/" splits into one empty segment and so has a node of its own under the root; "/x/y" finds no
  // "x" there and goes to the fallback.
  router.add_handler(Method::Get, "/", echo("root"));
  serve_and(router.with_fallback(echo("fallback")), [](int port) -> Task<void> {
    auto c = client(port);
    auto r = co_await c.get("/x/y");
    EXPECT_EQ(co_await r.text(), "fallback /x/y");
    auto root = co_await c.get("/");
    EXPECT_EQ(co_await root.text(), "root /");
  });
}

TEST(RouterDeathTest, PatternWithoutSlashStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the worker pool's threads may have started
  Router router;
  // The statement runs in a child process, which the abort in add_handler ends; the text is
  // matched against what the child wrote to stderr.
  EXPECT_DEATH(router.add_handler(Method::Get, "items", echo("x")), "Path must start with '/', got items");
}

TEST(Cors, OwnAndListedOriginsOnlyAndOptionsAnsweredAtOnce) {
  bool reached_with_options = false;
  // Throws for "/err" so the test can see whether an error answer carries the access fields too.
  // The flag records an OPTIONS request that got past the wrapper.
  Handler inner = [&](Request& req, ResponseWriter& w) -> Task<void> {
    if (req.method == Method::Options) reached_with_options = true;
    w.header.set("Content-Type", "text/plain");
    if (req.path == "/err") throw JsonError(400, "bad");
    co_await w.write("ok");
  };
  ServerOptions listed;
  // The origin is listed twice: CorsOptions admits the request, ServerOptions puts the access
  // fields on the answer.
  listed.allowed_origins = {"https://app.example"};
  serve_and(
      cors(inner, CorsOptions{{"https://app.example"}}),
      [](int port) -> Task<void> {
        const std::string own = "http://localhost:" + std::to_string(port);
        std::string out = co_await curl(port, "-H 'Origin: " + own + "' URL/");
        // Compared whole, which fixes the order of the fields as well as their values.
        EXPECT_EQ(out, "HTTP/1.1 200 OK\nContent-Type: text/plain\n" + harness::kFields +
                           "Access-Control-Allow-Origin: " + own +
                           "\nAccess-Control-Allow-Methods: *\n"
                           "Access-Control-Allow-Headers: Authorization, Content-Type, Last-Event-ID\nVary: "
                           "Origin\nContent-Length: 2\n\nok");
        out = co_await curl(port, "-H 'Origin: https://app.example' URL/err");
        EXPECT_NE(out.find("Access-Control-Allow-Origin: https://app.example\n"), std::string::npos) << out;
        EXPECT_NE(out.find("HTTP/1.1 400 Bad Request"), std::string::npos);
        // Among these are a host that merely begins with "localhost" and loopback origins on other
        // ports, so comparing by prefix or by host alone would fail here.
        for (const char* origin : {"https://evil.example", "http://localhost.evil.example", "null", "*",
                                   "http://localhost:5173", "http://127.0.0.1:3000"}) {
          out = co_await curl(port, std::string("-H 'Origin: ") + origin + "' URL/");
          EXPECT_EQ(out.find("Access-Control"), std::string::npos) << origin;
          EXPECT_EQ(out.substr(0, out.find('\n')), "HTTP/1.1 403 Forbidden") << origin;
        }
        const std::string own_address = "http://127.0.0.1:" + std::to_string(port);
        out = co_await curl(port, "-X OPTIONS -H 'Origin: " + own_address + "' URL/anything");
        EXPECT_EQ(out.substr(0, out.find('\n')), "HTTP/1.1 204 No Content");
        EXPECT_NE(out.find("Access-Control-Allow-Origin: " + own_address), std::string::npos);
      },
      listed);
  // Read after serve_and returns: the 204 above came from the wrapper, and the inner handler saw
  // no OPTIONS request.
  EXPECT_FALSE(reached_with_options);
}

}  // namespace
}  // namespace internal::httpx
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
