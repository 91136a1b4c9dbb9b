// "/job-status <run>" and "/jobs" answered by the gateway's message handler on a job store of 10,000 runs
// (ten of them running), next to `jq` selecting the same runs from the store's runs index file (goal: each
// reply within 2x of jq's wall time). The gateway loads the store when it is created; the first "/jobs"
// is reported apart (first_jobs_ms), the replies after it are the best of five.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "elapsed.hpp"
#include "gateway/server/core/gateway.hpp"
#include "job/app/app.hpp"
#include "platform/json/value.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using platform::Task;
using Clock = std::chrono::steady_clock;
namespace json = platform::json;

constexpr int kRuns = 10000;
constexpr int kRunning = 10;
constexpr int kRepeats = 5;
const std::string kTargetRun = "run-20260101-000000-r05000";

std::string run_id(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "run-20260101-000000-r%05d", i);
  return buf;
}

// The runs (meta.json and one step record each) and the runs index, as a store writes them.
void write_store(const std::string& jobs) {
  json::array runs;
  json::array steps;
  for (int i = 0; i < kRuns; ++i) {
    const auto id = run_id(i);
    const bool running = i >= kRuns - kRunning;
    json::object run{{"id", id},
                     {"job_id", "job.bench." + std::to_string(i)},
                     {"trigger", "Manual"},
                     {"depth", 0},
                     {"status", running ? "Running" : "Succeeded"},
                     {"attempt", 1},
                     {"started_at", 1000 + i},
                     {"summary", "Run " + std::to_string(i)}};
    if (!running) run["finished_at"] = 2000 + i;
    json::object step{{"id", id + ":execute"},
                      {"run_id", id},
                      {"step_id", "execute"},
                      {"status", "Succeeded"},
                      {"started_at", 1000 + i},
                      {"finished_at", 2000 + i},
                      {"metrics", json::object()},
                      {"logs", json::array{"attempt 1 started"}},
                      {"retry_count", 0},
                      {"summary", "done"},
                      {"output", json::object{{"status", "completed"}}}};
    std::filesystem::create_directories(jobs + "/runs/" + id + "/steps");
    std::ofstream(jobs + "/runs/" + id + "/meta.json") << json::write(run);
    std::ofstream(jobs + "/runs/" + id + "/steps/execute-1.json") << json::write(step);
    runs.push_back(std::move(run));
    steps.push_back(std::move(step));
  }
  std::filesystem::create_directories(jobs + "/index");
  std::ofstream(jobs + "/index/runs.json") << json::write(json::object{{"runs", runs}, {"steps", steps}});
}

template <class F>
Task<double> best_of(F f) {
  double best = 1e18;
  for (int n = 0; n < kRepeats; ++n) {
    const auto start = Clock::now();
    co_await f();
    best = std::min(best, bench::ms_since(start));
  }
  co_return best;
}

void BM_JobStatusAndJobsRepliesAgainstJq(benchmark::State& state) {
  for (auto _ : state) {
    support::TempHome home;
    testsupport::TempDir work;
    const auto jobs = home.path() + "/.ostrane/products/tarnwick/jobs";
    write_store(jobs);
    double first = 0, status_ms = 0, jobs_ms = 0, jq_status_ms = 0, jq_jobs_ms = 0;
    platform::block_on([&]() -> Task<void> {
      gateway::server::GatewayOptions o;
      o.port = 0;
      o.home = home.path();
      o.cwd = work.path();
      o.logger = internal::pino::Logger();
      auto gw = co_await gateway::server::Gateway::create(std::move(o));
      gateway::server::PersistedChannelState open{"weixin", channel::default_config(), {}};
      open.config.accounts["acct"] = boost::json::object{{"dm_policy", "open"}};
      gw->channel_state().put(open);
      auto say = [&gw](std::string text) -> Task<std::string> {
        channel::Message m;
        m.id = "m";
        m.chat_id = "chat";
        m.text = std::move(text);
        co_return (co_await gw->chat_http().handle_message("weixin", "acct", std::move(m))).text;
      };
      auto start = Clock::now();
      (void)co_await say("/jobs");
      first = bench::ms_since(start);
      auto* app = co_await gw->chat_http().chat_job_app();
      // The running jobs and the job of the run asked about have definitions (a run without one is unknown).
      std::vector<int> defined{kRuns / 2};
      for (int i = kRuns - kRunning; i < kRuns; ++i) defined.push_back(i);
      for (int i : defined) {
        job::JobDefinition d;
        d.id = "job.bench." + std::to_string(i);
        d.kind = "job.bench";
        co_await app->runtime().register_definition(d);
      }
      status_ms = co_await best_of([&]() -> Task<void> {
        auto text = co_await say("/job-status " + kTargetRun);
        if (text.find(kTargetRun) == std::string::npos || text.starts_with("Unknown"))
          throw platform::Failure("unexpected reply: " + text);
      });
      jobs_ms = co_await best_of([&]() -> Task<void> {
        auto text = co_await say("/jobs");
        if (text.find(run_id(kRuns - 1)) == std::string::npos)
          throw platform::Failure("unexpected reply: " + text);
      });
      const auto index = jobs + "/index/runs.json";
      jq_status_ms = co_await best_of([&]() -> Task<void> {
        co_await platform::run_blocking_void([&] {
          (void)testsupport::run({"jq", "-c", ".runs[] | select(.id == \"" + kTargetRun + "\")", index});
        });
      });
      jq_jobs_ms = co_await best_of([&]() -> Task<void> {
        co_await platform::run_blocking_void([&] {
          (void)testsupport::run(
              {"jq", "-c", "[.runs[] | select(.status == \"Pending\" or .status == \"Running\")]", index});
        });
      });
    }());
    state.counters["first_jobs_ms"] = first;
    state.counters["job_status_ms"] = status_ms;
    state.counters["jobs_ms"] = jobs_ms;
    state.counters["jq_status_ms"] = jq_status_ms;
    state.counters["jq_jobs_ms"] = jq_jobs_ms;
  }
}

BENCHMARK(BM_JobStatusAndJobsRepliesAgainstJq)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

BENCHMARK_MAIN();
