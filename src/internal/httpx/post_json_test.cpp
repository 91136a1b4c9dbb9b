// The JSON POST client.
#include "internal/httpx/post_json.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>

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

TEST(PostJson, SendsCompactBodyAsJsonWithNoOtherHeadersOfItsOwn) {
  std::vector<std::string> seen;
  Handler handler = [&](Request& req, ResponseWriter& w) -> Task<void> {
    std::string names;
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
    EXPECT_EQ(seen.at(0), "Host;Content-Type;Content-Length;");
  });
}

}  // namespace
}  // namespace internal::httpx
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
