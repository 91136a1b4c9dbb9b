// A local-agent analysis step making 500 tool calls against a loopback fake OpenAI-compatible provider,
// with the tool-call journal (its file rewritten after every entry) and the execution metadata on, next to
// the same agent, tools and replies driven by agent::create alone. The journal's own cost is also timed
// alone: 1,000 rewrites of a journal file of the size it has once the journal is full.
#include <benchmark/benchmark.h>

#include <chrono>

#include "agent/agent.hpp"
#include "agent/testing.hpp"
#include "elapsed.hpp"
#include "file/manager.hpp"
#include "internal/pino/logger.hpp"
#include "job/analysis/journal.hpp"
#include "job/analysis/local_runner.hpp"
#include "model/loader.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "tools/read_file/read_file.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

namespace json = boost::json;
using platform::Task;
using testsupport::FakeHttpServer;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 500;

struct Env {
  support::TempHome home;
  testsupport::TempDir work;

  void configure(FakeHttpServer& s) {
    support::write_fake_provider(home.path(), s.url() + "/v1");
    support::write_file(work.file("notes.txt"), "some notes to read\n");
  }
  static void script(FakeHttpServer& s) {
    for (int n = 0; n < kCalls; ++n)
      s.push(agent::testing::tool_reply(
          {{"call_" + std::to_string(n), "read_file", R"({"path":"notes.txt"})"}}));
    s.push(agent::testing::text_reply({"Done."}));
  }
  job::AnalysisRequest request() const {
    job::AnalysisRequest r;
    r.job_id = "j";
    r.run_id = "r";
    r.step_id = "s";
    r.prompt = "Read the notes many times.";
    r.model = "fake/m";
    r.cwd = work.path();
    r.home = home.path();
    r.system_prompt = "You read.";
    r.tool_contract.read_files = true;
    return r;
  }
};

internal::pino::Logger quiet_logger() {
  return internal::pino::logger("bench", internal::pino::Level::Fatal, internal::pino::Transport::console());
}

// One iteration a fresh fake provider, configured and scripted; `run` gives the milliseconds to report.
template <class Run>
void time_on_scripted_provider(benchmark::State& state, Run run) {
  Env env;
  for (auto _ : state) {
    double ms = 0;
    support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      env.configure(s);
      Env::script(s);
      ms = co_await run(env);
    });
    state.SetIterationTime(ms / 1000.0);
  }
}

void BM_AnalysisStep500ToolCalls(benchmark::State& state) {
  time_on_scripted_provider(state, [](Env& env) -> Task<double> {
    const auto start = Clock::now();
    job::AnalysisOutcome out = co_await job::run_local_analysis_runner(env.request());
    const double ms = bench::ms_since(start);
    if (!out.ok()) throw std::runtime_error(out.text());
    co_return ms;
  });
}
BENCHMARK(BM_AnalysisStep500ToolCalls)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_AgentAlone500ToolCalls(benchmark::State& state) {
  time_on_scripted_provider(state, [](Env& env) -> Task<double> {
    const job::AnalysisRequest r = env.request();
    const auto start = Clock::now();
    std::optional<model::Model> m = co_await model::load(r.home, r.cwd, std::string("fake/m"));
    agent::Options o;
    o.model = *m;
    o.logger = quiet_logger();
    o.system_prompt = r.system_prompt;
    o.message = r.prompt;
    o.home = r.home;
    o.cwd = r.cwd;
    agent::AgentPtr a = co_await agent::create(std::move(o));
    a->add_agent_tool(tools::read_file::create(file::manager(r.cwd)).to_agent_tool(), true);
    co_await a->start();
    co_return bench::ms_since(start);
  });
}
BENCHMARK(BM_AgentAlone500ToolCalls)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_JournalRewrites1000(benchmark::State& state) {
  Env env;
  const job::AnalysisRequest r = env.request();
  job::AnalysisToolJournal entries{job::analysis_session_journal_entry(r)};
  for (int n = 0; n < 10; ++n) {
    ai::ToolCall call{
        .id = "call_" + std::to_string(n), .name = "read_file", .arguments = R"({"path":"notes.txt"})"};
    entries.push_back(job::analysis_tool_call_start_entry(call));
    entries.push_back(job::analysis_tool_call_finish_entry(
        call, true, json::object{{"content", "some notes to read\n"}}, "some notes to read"));
  }
  for (auto _ : state) {
    platform::block_on([&]() -> Task<void> {
      for (int n = 0; n < 2 * kCalls; ++n) co_await job::write_analysis_tool_journal(r, entries);
    }());
  }
}
BENCHMARK(BM_JournalRewrites1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

BENCHMARK_MAIN();
