// What the controller bookkeeping costs. (1) Runs of a three-step workflow whose handlers do nothing,
// created by the run manager and executed by the workflow engine, as an ordinary job and as a controller job
// (state, root iteration, one iteration and edge per step, the completions; the saves within the interval of
// the last controller rewrite are held back, and the run's end writes what is pending). Goal: the controller
// job within 1.5x of the ordinary one over the first 100 runs. (2) One iteration save into a store that
// already holds N iterations: written at once (the save and its rewrite of controller_iterations.json, which
// grows with N), and held back (a save within the interval). Both with the store root on tmpfs.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "job/controller/records.hpp"
#include "support/run.hpp"
#include "workflow_runs.hpp"

namespace {

namespace fs = std::filesystem;

std::string iterations_present(job::RuntimeManager& manager, int runs) {
  return manager.store.controller_iterations.keys().size() == std::size_t(runs) * 4
             ? std::string()
             : std::string("controller iterations missing");
}

void BM_Runs(benchmark::State& state, const std::string& kind) {
  const int runs = static_cast<int>(state.range(0));
  bench::time_in_fresh_roots(state, "/dev/shm", [&](std::string root) {
    return bench::execute_runs(std::move(root), runs, kind, [&](job::RuntimeManager& manager) {
      return kind == "job.controller" ? iterations_present(manager, runs) : std::string();
    });
  });
  state.counters["time_per_run"] = bench::time_per(runs);
}
BENCHMARK_CAPTURE(BM_Runs, ordinary, std::string("job.proposal"))->Apply(bench::once_at<100, 1000>);
BENCHMARK_CAPTURE(BM_Runs, controller, std::string("job.controller"))->Apply(bench::once_at<100, 1000>);

job::JobControllerIteration iteration(int i) {
  job::JobControllerIteration it;
  it.id = "run-" + std::to_string(i / 4) + ":iter:step-" + std::to_string(i % 4);
  it.controller_job_id = "job";
  it.controller_run_id = "run-" + std::to_string(i / 4);
  it.parent_iteration_id = "run-" + std::to_string(i / 4) + ":iter:root";
  it.title = "Collect the sources";
  it.hypothesis = "Collect the sources of the report";
  it.status = "completed";
  it.decision = "accepted";
  it.metadata = boost::json::object{{"step_id", "collect"}, {"step_kind", "job.analysis"}};
  it.created_at = i;
  it.updated_at = i;
  return it;
}

// One save into a store that holds `range(0)` iterations already, with its file written at once.
void BM_IterationSave(benchmark::State& state) {
  const int held = static_cast<int>(state.range(0));
  testsupport::TempDir dir(std::string("/dev/shm"));
  job::SystemStore store(dir.path() + "/jobs");
  for (int i = 0; i < held; ++i) store.controller_iterations.set(iteration(i).id, iteration(i));
  int next = held;
  for (auto _ : state) {
    platform::block_on([&]() -> platform::Task<void> {
      co_await store.save_controller_iteration(iteration(next));
      co_await store.flush_controller_files();
    }());
    state.PauseTiming();
    store.controller_iterations.erase(iteration(next).id);
    state.ResumeTiming();
    ++next;
  }
}
BENCHMARK(BM_IterationSave)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same save within the interval of the last rewrite: held back, the map only.
void BM_IterationSaveHeldBack(benchmark::State& state) {
  const int held = static_cast<int>(state.range(0));
  testsupport::TempDir dir(std::string("/dev/shm"));
  job::SystemStore store(dir.path() + "/jobs");
  for (int i = 0; i < held; ++i) store.controller_iterations.set(iteration(i).id, iteration(i));
  int next = held;
  platform::block_on(store.save_controller_iteration(iteration(next++)));  // the rewrite that starts it
  for (auto _ : state) {
    platform::block_on(store.save_controller_iteration(iteration(next)));
    state.PauseTiming();
    store.controller_iterations.erase(iteration(next).id);
    // A rewrite now and then keeps the saves within the interval of the last one.
    if (next % 256 == 0) platform::block_on(store.flush_controller_files());
    state.ResumeTiming();
    ++next;
  }
}
BENCHMARK(BM_IterationSaveHeldBack)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
