// 1,000 chat messages handed to the gateway's message handler through a test channel, each answered by an
// agent turn against a loopback fake model with a fixed reply, next to 1,000 sequential curl calls to the
// same fake model: what the gateway adds to a model round trip (agent set-up, conversation and session
// saves). Each message comes from its own chat, so every turn starts a conversation of one exchange.
#include <benchmark/benchmark.h>

#include <chrono>

#include "agent/testing.hpp"
#include "elapsed.hpp"
#include "gateway/server/core/gateway.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using platform::Task;
using testsupport::FakeHttpServer;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 1000;

struct Env {
  support::TempHome home;
  testsupport::TempDir work;
  void configure(FakeHttpServer& s) const {
    const auto product = home.path() + "/.ostrane/products/tarnwick";
    support::write_fake_provider(home.path(), s.url() + "/v1");
    support::write_file(product + "/tarnwick.json",
                        R"({"agents":{"defaults":{"model":{"primary":"fake/m"}}}})");
    s.set_default(agent::testing::text_reply({"Fixed ", "reply."}));
  }
};

void BM_ChannelMessagesThroughTheGateway(benchmark::State& state) {
  for (auto _ : state) {
    Env env;
    double ms = 0;
    support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      env.configure(s);
      gateway::server::GatewayOptions o;
      o.port = 0;
      o.home = env.home.path();
      o.cwd = env.work.path();
      o.logger = internal::pino::Logger();
      auto gw = co_await gateway::server::Gateway::create(std::move(o));
      gateway::server::PersistedChannelState open{"weixin", channel::default_config(), {}};
      open.config.accounts["acct"] = boost::json::object{{"dm_policy", "open"}};
      gw->channel_state().put(open);
      const auto start = Clock::now();
      for (int n = 0; n < kMessages; ++n) {
        channel::Message m;
        m.id = "m" + std::to_string(n);
        m.chat_id = "chat-" + std::to_string(n);
        m.text = "hello";
        auto reply = co_await gw->handle_message("weixin", "acct", std::move(m));
        if (reply.text != "Fixed reply.") throw platform::Failure("unexpected reply: " + reply.text);
      }
      ms = bench::ms_since(start);
    });
    state.counters["total_ms"] = ms;
    state.counters["per_message_ms"] = ms / kMessages;
  }
}

void BM_SequentialCurlToTheFakeModel(benchmark::State& state) {
  for (auto _ : state) {
    double ms = 0;
    support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      s.set_default(agent::testing::text_reply({"Fixed ", "reply."}));
      const std::string url = s.url() + "/v1/chat/completions";
      const auto start = Clock::now();
      co_await platform::run_blocking_void([&url] {
        for (int n = 0; n < kMessages; ++n) {
          auto r = testsupport::run({"curl", "-s", "-X", "POST", "--data-binary",
                                     R"({"model":"m","messages":[{"role":"user","content":"hello"}]})", url});
          if (r.out.find("reply.") == std::string::npos)
            throw platform::Failure("unexpected answer: " + r.out);
        }
      });
      ms = bench::ms_since(start);
    });
    state.counters["total_ms"] = ms;
    state.counters["per_message_ms"] = ms / kMessages;
  }
}

BENCHMARK(BM_ChannelMessagesThroughTheGateway)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialCurlToTheFakeModel)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

BENCHMARK_MAIN();
