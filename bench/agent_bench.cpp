// Whole-process and per-turn costs of the agent against a loopback fake OpenAI-compatible provider:
//  - `tarnwick exec` of a one-turn prompt, next to `curl` posting the same request to the same server, and
//  the
//    peak resident size of the exec processes;
//  - 200 turns of one tool call each on one in-process agent; at turn 200 the agent's own time per turn is
//  the
//    turn's time minus its two model exchanges (measured alone with the same request over the same transport)
//    and its four conversation saves (measured alone on the same conversation), and the preparation of one
//    request at turn 200 timed on its own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>

#include "agent/agent.hpp"
#include "agent/testing.hpp"
#include "elapsed.hpp"
#include "support/http_answer.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "transport/chat.hpp"
#include "transport/request.hpp"

namespace {

using platform::Task;
using testsupport::FakeHttpServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kKeyVars[] = {"QWEN_API_KEY",     "DASHSCOPE_API_KEY",   "KIMI_API_KEY",
                                    "MOONSHOT_API_KEY", "KIMI_CODING_API_KEY", "OPENROUTER_API_KEY",
                                    "OPENAI_API_KEY",   "OPEN_ROUTER_API_KEY"};

struct ExecEnv {
  testsupport::TempDir home;
  testsupport::TempDir work;
  int runs = 0;
  std::string body;  // the request the exec sent, for curl

  void configure(const std::string& base_url) {
    support::write_fake_provider(home.path(), base_url);
    support::write_file(work.file("prompt.txt"), "Say hello.");
  }
  testsupport::RunOptions options() const {
    testsupport::RunOptions o;
    o.env["HOME"] = home.path();
    for (const char* v : kKeyVars) o.env[v] = std::nullopt;
    o.cwd = work.path();
    return o;
  }
  Task<testsupport::RunResult> exec() {
    auto args = std::vector<std::string>{"exec",
                                         "--model",
                                         "fake/m",
                                         "--prompt-file",
                                         "prompt.txt",
                                         "--log-file",
                                         "logs/" + std::to_string(runs++) + ".jsonl"};
    auto o = options();
    co_return co_await platform::run_blocking([args, o] { return testsupport::run_tarnwick(args, o); });
  }
};

ExecEnv& exec_env() {
  static ExecEnv env;
  return env;
}

void BM_ExecOneTurn(benchmark::State& state) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    auto& env = exec_env();
    env.configure(s.url() + "/v1");
    s.set_default(agent::testing::text_reply({"Hello", " there."}));
    auto warm = co_await env.exec();
    if (warm.status != 0) {
      state.SkipWithError(("exec failed: " + warm.out).c_str());
      co_return;
    }
    env.body = s.requests().back().body;
    for (auto _ : state) {
      auto r = co_await env.exec();
      if (r.status != 0) state.SkipWithError("exec failed");
    }
  });
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ExecOneTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_CurlSameRequest(benchmark::State& state) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    auto& env = exec_env();
    if (env.body.empty()) {
      state.SkipWithError("run BM_ExecOneTurn first");
      co_return;
    }
    s.set_default(agent::testing::text_reply({"Hello", " there."}));
    support::write_file(env.work.file("body.json"), env.body);
    // The same request from curl: the body the client sent, from a file.
    const std::vector<std::string> argv = testsupport::curl_request(
        s.url() + "/v1/chat/completions", {"-sS", "-N", "-o", "/dev/null", "-X", "POST"},
        {"Authorization: Bearer sk-test"}, "@" + env.work.file("body.json"));
    for (auto _ : state) {
      auto r = co_await platform::run_blocking([argv] { return testsupport::run(argv); });
      if (r.status != 0) state.SkipWithError("curl failed");
    }
  });
}
BENCHMARK(BM_CurlSameRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

tool::Tool<std::string> echo_tool() {
  return tool::Tool<std::string>::create(
      "Echoes text.", "echo", platform::json::parse(R"({"type":"object"})"),
      [](platform::json::value args) -> Task<tool::ToolResult<std::string>> {
        co_return platform::json::write(args);
      });
}

void BM_TwoHundredToolTurns(benchmark::State& state) {
  constexpr int kTurns = 200;
  constexpr int kTail = 10;     // turns averaged at the end
  constexpr int kSamples = 20;  // exchanges and saves measured alone
  support::TempHome home;
  testsupport::TempDir cwd;
  for (auto _ : state) {
    support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      agent::Options o;
      o.model = agent::testing::fake_model(s.url() + "/v1");
      o.cwd = cwd.path();
      o.system_prompt = "You are a benchmark.";
      o.logger = internal::pino::logger("agent", internal::pino::Transport::file(cwd.file("agent.log")));
      auto a = co_await agent::create(std::move(o));
      a->add_tool(echo_tool());
      double tail_ms = 0;
      for (int t = 0; t < kTurns; ++t) {
        s.push(agent::testing::tool_reply(
            {{"call_" + std::to_string(t), "echo", R"({"text":"turn )" + std::to_string(t) + R"("})"}}));
        s.push(agent::testing::text_reply({"Done with turn ", std::to_string(t), "."}));
        auto start = Clock::now();
        a->queue_message(ai::Message::user("Please echo turn " + std::to_string(t)));
        co_await a->start();
        if (t >= kTurns - kTail) tail_ms += bench::ms_since(start);
      }
      const double turn_ms = tail_ms / kTail;

      // The same request over the same transport, without the agent.
      transport::Request request;
      request.model = "m";
      for (const auto& m : a->conversation()->messages(true)) request.messages.push_back(m.to_openai());
      for (const auto& d : a->tools_desc()) request.tools.push_back(d.to_openai());
      request.stream = true;
      double exchange_ms = 0;
      for (int i = 0; i < kSamples; ++i) {
        s.push(agent::testing::text_reply({"Done with turn ", "x", "."}));
        auto start = Clock::now();
        co_await transport::chat_with_text_deltas(a->model(), request, {});
        exchange_ms += bench::ms_since(start);
      }
      exchange_ms /= kSamples;
      double save_ms = 0;
      for (int i = 0; i < kSamples; ++i) {
        auto start = Clock::now();
        co_await a->conversation_manager()->save(*a->conversation());
        save_ms += bench::ms_since(start);
      }
      save_ms /= kSamples;
      // The agent's own preparation of one request at turn 200 (pruning, messages, skills, rules, marks).
      double prepare_ms = 0;
      for (int i = 0; i < kSamples; ++i) {
        auto start = Clock::now();
        auto prepared = co_await a->prepare_messages_for_request(a->tools_desc());
        benchmark::DoNotOptimize(prepared);
        prepare_ms += bench::ms_since(start);
      }
      prepare_ms /= kSamples;
      state.counters["prepare_ms"] = prepare_ms;
      state.counters["turn_ms_at_200"] = turn_ms;
      state.counters["exchange_ms"] = exchange_ms;
      state.counters["save_ms"] = save_ms;
      state.counters["agent_overhead_ms"] = turn_ms - 2 * exchange_ms - 4 * save_ms;
      state.counters["events"] = static_cast<double>(a->conversation()->events().size());
    });
  }
}
BENCHMARK(BM_TwoHundredToolTurns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
