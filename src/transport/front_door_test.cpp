// The front door of every chat call: its time-out, and the one-line error summary.
#include <gtest/gtest.h>

#include <filesystem>

#include "transport/transport_harness.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace transport {
namespace {

using namespace transport::harness;

// ---- front door ----

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

TEST(FrontDoor, TimeoutGives408StopsAttemptsAndClosesTheConnection) {
  Harness h;
  platform::block_on(platform::sleep_ms(1));  // the loop's own descriptors exist before counting
  const auto before = open_descriptors();
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.set_default(FakeReply::hang());
    auto o = h.options();
    o.timeout_ms = 50;
    auto f = co_await h.failing(make_model(model::SaaS::OpenAI, s.url()), hello(), o);
    EXPECT_EQ(f.code, 408);
    EXPECT_EQ(f.body, "Model request timed out after 50ms");
    co_await platform::sleep_ms(40);
    EXPECT_EQ(s.requests().size(), 1u);
  });
  EXPECT_EQ(open_descriptors(), before);
}

TEST(FrontDoor, NonPositiveTimeoutMeansNoLimit) {
  for (int t : {0, -5}) {
    Harness h;
    with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      auto reply = FakeReply::json(200, json::parse(kCompletion));
      reply.delay_ms = 30;
      s.push(reply);
      auto o = h.options();
      o.timeout_ms = t;
      EXPECT_EQ((co_await h.run(make_model(model::SaaS::OpenAI, s.url()), hello(), o)).id, "c1");
    });
  }
}

TEST(ErrorSummary, Forms) {
  EXPECT_EQ(error_summary(HttpError(502, "  \n")), "HTTP 502");
  EXPECT_EQ(error_summary(HttpError(404, " not found\n")), "HTTP 404: not found");
  EXPECT_EQ(error_summary(HttpError(500, std::string(500, 'a'))), "HTTP 500: " + std::string(500, 'a'));
  EXPECT_EQ(error_summary(HttpError(500, std::string(501, 'a'))),
            "HTTP 500: " + std::string(500, 'a') + "...");
  // A surrogate pair across the 500th unit is not split.
  auto s = error_summary(HttpError(500, std::string(499, 'a') + "\xF0\x9F\x98\x80" + "b"));
  EXPECT_EQ(s, "HTTP 500: " + std::string(499, 'a') + "...");
  EXPECT_EQ(error_summary(InvalidUri()), "Quorbel/tarnwick/internal/openai.InvalidUri.InvalidUri");
  EXPECT_EQ(json::write(HttpError(401, "x").to_json()), R"(["HttpError",{"code":401,"body":"x"}])");
  EXPECT_EQ(HttpError(401, "x").text(), "Quorbel/tarnwick/internal/openai.HttpError.HttpError");
}

}  // namespace
}  // namespace transport
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
