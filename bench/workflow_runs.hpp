#pragma once
// What the workflow benchmarks share: `runs` runs of one three-step job whose handlers do nothing, created
// by the run manager and executed by the workflow engine in a fresh store under `root`; the timed loop that
// gives each iteration a store root of its own; and the time per run or step.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>

#include "job/engine/engine.hpp"
#include "job/engine/runtime_manager.hpp"
#include "platform/loop/async.hpp"
#include "support/run.hpp"

namespace bench {

inline platform::Task<job::WorkflowStepAnswer> no_op(job::WorkflowStepContext context) {
  co_return job::WorkflowStepResult(boost::json::object{{"step", context.step.id}});
}

// The first fault's text, or nothing. `check` looks at the store after the runs (its text is a fault).
inline platform::Task<std::string> execute_runs(std::string root, int runs, std::string kind = "job.proposal",
                                                std::function<std::string(job::RuntimeManager&)> check = {}) {
  job::RuntimeManager manager(root + "/jobs");
  job::JobDefinition definition;
  definition.id = "job";
  definition.kind = kind;
  definition.config = boost::json::object();
  definition.workflow_id = "wf";
  co_await manager.register_definition(definition);
  std::vector<job::WorkflowStepDefinition> steps;
  for (const char* id : {"collect", "analyse", "report"})
    steps.push_back({id, "bench.noop", boost::json::object(), std::nullopt});
  co_await manager.register_workflow(job::WorkflowDefinition{"wf", "job.proposal", steps, {}});

  job::WorkflowEngine engine(manager);
  engine.register_handler({"bench.noop", no_op});
  job::JobTime clock = 0;
  auto now = [&clock] { return ++clock; };
  for (int i = 0; i < runs; ++i) {
    std::string run_id = "run-" + std::to_string(i);
    job::OrText<job::JobRun> created =
        co_await manager.create_run(run_id, "job", job::TriggerSource::manual(), now());
    if (!created.ok()) co_return created.text();
    job::OrText<job::WorkflowRunOutcome> outcome = co_await engine.execute_run(run_id, now);
    if (!outcome.ok()) co_return outcome.text();
    if (outcome.value().run.status != job::RunStatus::Succeeded)
      co_return "run " + run_id + " did not succeed";
  }
  co_return check ? check(manager) : std::string();
}

// Runs `execute` on a fresh store root once per iteration: each root a temporary directory below `parent`,
// made and removed outside the timing. `execute` gives the first fault's text or nothing; a fault stops the
// benchmark with its text.
inline void time_in_fresh_roots(benchmark::State& state, const std::string& parent,
                                const std::function<platform::Task<std::string>(std::string)>& execute) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<testsupport::TempDir>(parent);
    state.ResumeTiming();
    std::string fault = platform::block_on(execute(dir->path()));
    if (!fault.empty()) {
      state.SkipWithError(fault.c_str());
      break;
    }
    state.PauseTiming();
    dir.reset();
    state.ResumeTiming();
  }
}

// The real time of an iteration per one of its `count` units (runs, steps), shown in seconds with an SI
// prefix ("2.1m" is 2.1 ms).
inline benchmark::Counter time_per(int count) {
  return benchmark::Counter(count,
                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// How the run-count benchmarks are measured: one iteration at `Small` runs and one at `Large`, in wall-clock
// time, shown in milliseconds. For BENCHMARK(...)->Apply(once_at<Small, Large>).
template <int Small, int Large>
void once_at(benchmark::internal::Benchmark* b) {
  b->Arg(Small)->Arg(Large)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

}  // namespace bench
