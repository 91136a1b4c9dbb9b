// The transport's warning about a suite gateway off this host shows its URL without user information.
#include <gtest/gtest.h>

#include "plugin/portavel/suite_status_test.hpp"
#include "support/provider_env.hpp"
#include "transport/chat.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace transport {
namespace {

namespace json = platform::json;
using platform::Task;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;

// The log records of one call while the suite status names `base_url`.
std::vector<json::object> records_for(const std::string& base_url, std::string& raw) {
  support::TempHome home;
  const std::string suite = home.path() + "/suite";
  support::write_file(suite + "/.ostrane/suite-status.json",
                      plugin::portavel::fixtures::gateway_status(base_url));
  support::LogFile log(home.path() + "/log.jsonl");
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    support::WorkingDirectory cwd(suite);
    s.set_default(FakeReply::json(
        200, json::parse(R"({"id":"c","choices":[{"index":0,"message":{"role":"assistant","content":"x"},)"
                         R"("finish_reason":"stop"}],"created":1,"model":"m"})")));
    model::Model::Args a;
    a.base_url = s.url();
    a.name = "m";
    a.model_name = "m";
    a.model_type = model::Type{model::SaaS::OpenAI};
    ChatOptions o;
    o.logger = log.logger();
    co_await chat(model::Model::make(a), chat_completion("m", {user_message("hi")}), o);
  });
  raw = log.raw();
  return log.records();
}

TEST(GatewayWarning, JudgesTheHostAloneAndShowsNoUserInformation) {
  struct Case {
    std::string base_url, msg, shown;
  } cases[] = {
      {"http://user:secret-pw@10.20.30.40:4000", "Ignoring model gateway that is not on a loopback address",
       "http://10.20.30.40:4000"},
      {"http://user:secret-pw@127.0.0.1:4000", "Ignoring model gateway whose URL carries user information",
       "http://127.0.0.1:4000"},
  };
  for (const auto& c : cases) {
    std::string raw;
    auto records = records_for(c.base_url, raw);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].at("msg").as_string(), c.msg);
    EXPECT_EQ(records[0].at("base_url").as_string(), c.shown);
    EXPECT_EQ(raw.find("secret-pw"), std::string::npos);
  }
}

}  // namespace
}  // namespace transport
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
