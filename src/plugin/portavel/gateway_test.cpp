// The gateway client and the gateway model lookup against a loopback fake gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "model/loader.hpp"
#include "model/test_env.hpp"
#include "platform/http/server.hpp"
#include "plugin/portavel/portavel.hpp"
#include "plugin/portavel/suite_status_test.hpp"
#include "support/pace.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace plugin::portavel {
namespace {

using model::testing::info;
using model::testing::LogRecord;
using model::testing::warn;
using platform::Task;

struct Answer {
  int status = 200;
  std::string body;
  bool silent = false;  // accept the request and never answer
};

class Gateway : public model::testing::ModelEnv {
 protected:
  platform::http::Server server{"127.0.0.1:0"};
  std::function<Answer(const std::string& target)> answer = [](const std::string&) { return Answer{}; };

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }

  // Runs `body` while the fake gateway serves.
  void run(std::function<Task<void>()> body) { platform::block_on(serve_during(std::move(body))); }

  void write_status(const std::string& url) {
    write(ws + "/.ostrane/suite-status.json", fixtures::gateway_status(url));
  }

 private:
  Task<void> serve_during(std::function<Task<void>()> body) {
    platform::TaskGroup group;
    platform::http::RequestHandler handler = [this](platform::http::ServerRequest& req,
                                                    platform::http::ServerResponse& res) -> Task<void> {
      Answer a = answer(std::string(req.target()));
      if (a.silent) {
        co_await platform::sleep_ms(20000);
        co_return;
      }
      res.write_head(a.status, "Reason", {{"Content-Type", "application/json"}});
      co_await res.write(a.body);
      co_await res.end();
    };
    group.spawn(server.serve(handler));
    co_await body();
    group.cancel();
    co_await group.wait();
  }
};

TEST_F(Gateway, CatalogueAndErrorTexts) {
  struct Case {
    Answer answer;
    std::string result;
  } cases[] = {
      {{200, R"({"data":[{"id":"gpt-5.4","owned_by":"o","context_window":64000},{"slug":"b"}]})"},
       "[gpt-5.4 by o 64000][b]"},
      {{200, R"({"models":null,"data":[]})"}, "error: portavel models field is not an array or object"},
      {{200, R"({})"}, "error: portavel models response has no models"},
      {{200, R"([{"id":"a"},7])"}, "error: portavel model entry is not an object"},
      {{200, R"([{"name":" "}])"}, "error: portavel model entry has no id"},
      {{200, "plain words"}, "error: parse error"},
      {{503, "{}"}, "error: HTTP 503"},
      {{204, ""}, "error: HTTP 204"},
      {{200, "\xff\xfe"}, "error: read error: Invalid UTF-8 sequence at byte 0"},
  };
  std::string seen_target;
  const Case* current = nullptr;
  answer = [&](const std::string& target) {
    seen_target = target;
    return current->answer;
  };
  run([&]() -> Task<void> {
    for (const auto& c : cases) {
      current = &c;
      std::string got;
      auto r = co_await Client{base_url()}.model_catalog();
      if (!r.is_ok()) {
        got = "error: " + r.error();
      } else {
        for (const auto& m : r.value()) {
          got += "[" + m.id;
          if (m.owned_by) got += " by " + *m.owned_by;
          if (m.context_window) got += " " + std::to_string(*m.context_window);
          got += "]";
        }
      }
      EXPECT_EQ(got, c.result) << c.answer.body;
      EXPECT_EQ(seen_target, "/v1/models");
    }
  });
}

TEST_F(Gateway, GetHealthAndTrailingSlash) {
  answer = [](const std::string& target) {
    return Answer{200, target == "//health" ? "null" : "{\"ok\":true}"};
  };
  run([&]() -> Task<void> {
    auto health = co_await Client{base_url()}.health();
    EXPECT_TRUE(health.is_ok());
    EXPECT_EQ(platform::json::write(health.value()), R"({"ok":true})");
    // Plain concatenation: a trailing "/" doubles the slash; the JSON literal null is a value.
    auto doubled = co_await Client{base_url() + "/"}.get("/health");
    EXPECT_TRUE(doubled.is_ok() && doubled.value().is_null());
    auto bad = co_await Client{"127.0.0.1:1"}.get("/health");
    EXPECT_EQ(bad.error(), "invalid URL: missing scheme");
  });
}

TEST_F(Gateway, SilentListenerTimesOut) {
  answer = [](const std::string&) { return Answer{.status = 200, .body = "", .silent = true}; };
  run([&]() -> Task<void> {
    auto start = std::chrono::steady_clock::now();
    auto r = co_await Client{base_url()}.model_catalog();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_TRUE(!r.is_ok() && r.error().starts_with("request error: "));
    EXPECT_GE(ms, kRequestTimeoutMs - 100);
    EXPECT_LT(ms, kRequestTimeoutMs + testsupport::kLoadedMachineBoundMs);
  });
}

TEST_F(Gateway, ModelLookupThroughTheLoader) {
  answer = [](const std::string&) {
    return Answer{200, R"({"models":{"x":{"id":"gpt-5.4","context_window":0},"y":{"id":"gpt-5.4"},)"
                       R"("z":{"id":"local-model"}}})"};
  };
  write_status(base_url() + "/");
  run([&]() -> Task<void> {
    auto loader = co_await model::Loader::create(home, ws);
    logs.clear();
    auto m = co_await loader->get_model("gpt-5.4");
    EXPECT_TRUE(m.has_value());
    if (!m) co_return;
    EXPECT_EQ(m->name, "gpt-5.4");
    EXPECT_EQ(m->description, "Routed through the active Portavel service");
    EXPECT_EQ(m->model_type, model::Type{model::SaaS::OpenAI});
    EXPECT_EQ(m->api_key, "");
    EXPECT_EQ(m->base_url, base_url() + "//brackwell/v1");
    EXPECT_EQ(m->safe_zone_tokens, 0);  // the first entry wins
    EXPECT_TRUE(m->supports_apply_patch);
    EXPECT_EQ(logs, (std::vector<LogRecord>{info("Loaded model 'gpt-5.4' from active Portavel catalog")}));

    m = co_await loader->load_portavel_model("local-model");
    EXPECT_EQ(m ? m->safe_zone_tokens : -1, 128000);
    EXPECT_FALSE(m && m->supports_apply_patch);
    logs.clear();
    // Case and provider words are not stripped or folded; nothing is logged for a miss.
    EXPECT_FALSE(co_await loader->load_portavel_model("GPT-5.4"));
    EXPECT_FALSE(co_await loader->load_portavel_model("openai/gpt-5.4"));
    EXPECT_TRUE(logs.empty());
  });
}

TEST_F(Gateway, UnavailableGatewayLogsAndFallsThrough) {
  auto loader = platform::block_on(model::Loader::create(home, ws));
  // A gateway that is not running.
  std::string closed = base_url();
  server.close();
  write_status(closed);
  logs.clear();
  EXPECT_FALSE(platform::block_on(loader->load_portavel_model("m")));
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, model::LogLevel::Warn);
  const std::string prefix = "Portavel live model catalog unavailable at '" + closed + "': client error: ";
  EXPECT_EQ(records[0].msg.substr(0, prefix.size()), prefix) << records[0].msg;
  EXPECT_TRUE(records[0].msg.ends_with("; refusing stale suite-status model selection"));

  // A status naming a host off this machine is ignored.
  write_status("http://203.0.113.5:4000");
  logs.clear();
  EXPECT_FALSE(platform::block_on(loader->load_portavel_model("m")));
  EXPECT_EQ(logs,
            (std::vector<LogRecord>{
                warn("Portavel base URL 'http://203.0.113.5:4000' in suite status is not a loopback address; "
                     "ignoring it"),
                warn("Portavel suite status unavailable for model lookup from '" + ws + "'")}));
}

}  // namespace
}  // namespace plugin::portavel
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
