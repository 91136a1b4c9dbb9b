// JSON request bodies and JSON error answers.
#include <gtest/gtest.h>

#include "internal/httpx/json_error.hpp"
#include "internal/httpx/json_request.hpp"
#include "internal/httpx/test_harness.hpp"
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
      if (k.status != 400) continue;
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      auto v = platform::json::parse(text);
      EXPECT_EQ(v.at("error").at("code").as_int64(), 400);
      EXPECT_EQ(v.at("error").at("message").as_string(), k.message) << k.body.substr(0, 20);
    }
  });
}

TEST(JsonError, MessageAndDataDefaultToTheUnderlyingError) {
  JsonError e(500, std::make_exception_ptr(platform::Failure("disk full")));
  EXPECT_EQ(e.message(), "Failure(disk full)");
  EXPECT_EQ(platform::json::write(e.body()),
            "{\"error\":{\"code\":500,\"message\":\"Failure(disk full)\",\"data\":\"Failure(disk full)\"}}");
  EXPECT_EQ(e.text(), "Quorbel/tarnwick/internal/httpx.JsonError.JsonError");
}

}  // namespace
}  // namespace internal::httpx
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
