// Routes of the OpenAI-compatible transport: direct, and through the suite's model gateway.
#include "transport/openai_route.hpp"

#include <gtest/gtest.h>

#include "plugin/portavel/suite_status_test.hpp"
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

TEST(OpenAiRoute, GatewayAndDirectRoutes) {
  auto m = make_model(model::SaaS::OpenAI, "https://api.example.com/brackwell/v1");
  auto direct = openai_chat_route_for_model(m, std::nullopt);
  EXPECT_EQ(direct.url, "https://api.example.com/brackwell/v1/chat/completions");
  EXPECT_TRUE(direct.via_portavel);
  EXPECT_EQ(direct.headers[0].second, "Bearer sk-secret");
  EXPECT_FALSE(openai_chat_route_for_model(make_model(model::SaaS::OpenAI, "https://h/v1"), std::nullopt)
                   .via_portavel);
}

// A suite whose status file names the gateway; the test runs with the suite root as working directory.
struct Suite {
  std::string root;
  explicit Suite(const std::string& home) : root(home + "/suite") {}
  void status(const std::string& base_url) const {
    support::write_file(root + "/.ostrane/suite-status.json",
                        plugin::portavel::fixtures::gateway_status(base_url));
  }
};

TEST(OpenAiGateway, SuiteGatewayTakesEveryRequestWithoutTheKey) {
  Harness h;
  Suite suite(h.home.path());
  support::LogFile log(h.home.path() + "/log.jsonl");
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    suite.status(s.url());
    support::WorkingDirectory cwd(suite.root);
    s.set_default(FakeReply::sse({support::sse_chunks({chunk(R"({"content":"via gateway"})")})}));
    auto o = h.options();
    o.logger = log.logger();
    // The model's own base URL is never contacted (nothing listens on port 9).
    auto c = co_await h.run(make_model(model::SaaS::OpenAI, "http://127.0.0.1:9/v1"), hello(), o);
    EXPECT_EQ(c.choices.at(0).message.content, "via gateway");
    const auto& r = s.requests().at(0);
    EXPECT_EQ(r.target, "/brackwell/v1/chat/completions");
    EXPECT_FALSE(r.header("Authorization"));
    EXPECT_EQ(json::parse(r.body).at("stream"), true);
  });
  auto records = log.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].at("msg"), "RequestSent");
  EXPECT_EQ(records[0].at("route").at("via_portavel"), true);
  EXPECT_EQ(log.raw().find("sk-secret"), std::string::npos) << "the API key reached the log";
}

TEST(OpenAiGateway, GatewayOffLoopbackIsRefusedWithAWarning) {
  Harness h;
  Suite suite(h.home.path());
  support::LogFile log(h.home.path() + "/log.jsonl");
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    suite.status("http://10.20.30.40:4000");
    support::WorkingDirectory cwd(suite.root);
    s.set_default(FakeReply::json(200, json::parse(kCompletion)));
    auto o = h.options();
    o.logger = log.logger();
    co_await h.run(make_model(model::SaaS::OpenAI, s.url() + "/v1"), hello(), o);
    const auto& r = s.requests().at(0);
    EXPECT_EQ(r.target, "/v1/chat/completions");
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-secret");
  });
  auto records = log.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].at("level"), "Warn");
  EXPECT_EQ(records[0].at("msg"), "Ignoring model gateway that is not on a loopback address");
  EXPECT_EQ(records[0].at("base_url"), "http://10.20.30.40:4000");
}

}  // namespace
}  // namespace transport
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
