// The gateway's job figures, driven by bench/gateway_jobs_bench.sh:
//   seed-ui <home> <events>   a finished run "r1" with that many step events in the home's job store;
//                             prints the events.jsonl path
//   seed-due <home> <count>   that many enabled interval definitions, all due
//   tick <home> 0             one tick's work in a gateway built over the home (the scheduling pass, then
//                             the notification pass); prints the runs created and the milliseconds taken
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "elapsed.hpp"
#include "gateway/server/core/gateway.hpp"
#include "job/engine/run_events.hpp"
#include "job/paths.hpp"
#include "job/store/records.hpp"
#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "run_events.hpp"
#include "support/run.hpp"

namespace {

using platform::block_on;

job::JobDefinition definition(std::string id) {
  job::JobDefinition d;
  d.id = std::move(id);
  d.kind = "bench";
  d.config = boost::json::object{{"title", "Bench"}};
  d.workflow_id = "wf";
  return d;
}

int seed_ui(const std::string& home, int events) {
  job::SystemStore store(job::tarnwick_jobs_root(home));
  block_on(store.load());
  job::WorkflowDefinition workflow;
  workflow.id = "wf";
  workflow.kind = "bench";
  workflow.steps.push_back(job::WorkflowStepDefinition{
      "s1", "job.analysis", boost::json::object{{"prompt", "step"}}, std::nullopt});
  block_on(store.save_workflow(workflow));
  block_on(store.save_definition(definition("job")));
  block_on(store.save_run(bench::finished_run()));
  block_on(store.append_run_event(bench::started_event()));
  block_on(store.flush());
  const std::string events_file = bench::events_file_under(job::tarnwick_jobs_root(home));
  bench::write_step_events(
      events_file, events, [](int) { return std::string("s1"); }, [](int i) { return i; });
  std::cout << events_file << '\n';
  return 0;
}

platform::Task<int> seed_due(std::string home, int definitions) {
  job::SystemStore store(job::tarnwick_jobs_root(home));
  co_await store.load();
  for (int i = 0; i < definitions; ++i) {
    auto d = definition("job-" + std::to_string(i));
    d.schedule = job::SchedulePolicy{"interval", 60, std::nullopt};
    co_await store.save_definition(std::move(d));
  }
  co_await store.flush();
  co_return 0;
}

platform::Task<int> tick(std::string home) {
  gateway::server::GatewayOptions options;
  options.port = 0;
  options.home = home;
  options.cwd = home;
  options.logger =
      internal::pino::logger("gateway", internal::pino::Level::Error, internal::pino::Transport::console());
  auto gateway = co_await gateway::server::Gateway::create(std::move(options));
  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  auto created = co_await gateway->job_runs().schedule_due_jobs();
  const auto scheduled_ms = bench::ms_since(begin);
  co_await gateway->job_runs().maybe_notify_active_jobs();
  std::cout << created.size() << " runs, " << bench::ms_since(begin) << " ms (scheduling " << scheduled_ms
            << " ms)\n";
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: gateway_jobs_bench seed-ui|tick <home> <count>\n";
    return 2;
  }
  const std::string mode = argv[1];
  const std::string home = argv[2];
  const int count = std::stoi(argv[3]);
  if (mode == "seed-ui") return seed_ui(home, count);
  if (mode == "seed-due") return block_on(seed_due(home, count));
  if (mode == "tick") return block_on(tick(home));
  return 2;
}
