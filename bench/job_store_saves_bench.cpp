// The saves a workflow run makes, into a fresh job store: for each of N runs of a three-step workflow, the
// run is saved when created, started and finished, and each step run when it starts and when it ends (3 run
// saves and 6 step saves per run, each one refreshing index/runs.json). Goal: 1,000 runs in under 2 s,
// store writes included.
//
// Each case runs on the disk (under /tmp) and on tmpfs (under /dev/shm); the difference is what the durable
// writes (fsync of each file and of its directory) cost. BM_RecordFilesOnly writes the same record files
// without the store lock and the runs index, the floor under the saves; BM_WorkerTrips is the cost of the
// trips to the worker pool and back that every file operation makes, on this machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "job/store/store.hpp"
#include "platform/loop/async.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;

const char* const kBases[] = {"/tmp", "/dev/shm"};

constexpr const char* kStepIds[] = {"collect", "draft", "review"};

job::JobRun make_run(int i) {
  job::JobRun run;
  run.id = "run-" + std::to_string(i);
  run.job_id = "job-" + std::to_string(i % 7);
  run.trigger = job::TriggerSource::manual();
  run.status = job::RunStatus::Pending;
  return run;
}

job::JobStepRun make_step(const job::JobRun& run, const char* step_id) {
  job::JobStepRun step;
  step.id = run.id + ":" + step_id;
  step.run_id = run.id;
  step.step_id = step_id;
  step.status = job::RunStatus::Running;
  step.started_at = 1000;
  step.metrics = boost::json::object();
  return step;
}

// The nine saves of one run, through `save_run` and `save_step`.
template <class SaveRun, class SaveStep>
platform::Task<void> one_workflow_run(int i, SaveRun save_run, SaveStep save_step) {
  job::JobRun run = make_run(i);
  co_await save_run(run);
  run.status = job::RunStatus::Running;
  run.started_at = 1000;
  co_await save_run(run);
  for (const char* step_id : kStepIds) {
    job::JobStepRun step = make_step(run, step_id);
    co_await save_step(step);
    step.status = job::RunStatus::Succeeded;
    step.finished_at = 2000;
    step.summary = "done";
    step.output = boost::json::object{{"ok", true}};
    co_await save_step(step);
  }
  run.status = job::RunStatus::Succeeded;
  run.finished_at = 3000;
  run.summary = "completed";
  co_await save_run(run);
}

// Times `runs` workflow runs into a fresh, loaded store under the case's base directory (the set-up and the
// removal are not timed).
template <class SaveRun, class SaveStep>
void time_workflow_runs(benchmark::State& state, SaveRun save_run, SaveStep save_step) {
  const std::string base = kBases[state.range(0)];
  const int runs = static_cast<int>(state.range(1));
  if (!fs::is_directory(base)) {
    state.SkipWithError(("no such directory: " + base).c_str());
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    testsupport::TempDir dir(base);
    job::SystemStore store(dir.file("jobs"));
    platform::block_on(store.load());
    auto started = std::chrono::steady_clock::now();
    platform::block_on([](job::SystemStore* s, int n, SaveRun r, SaveStep st) -> platform::Task<void> {
      for (int i = 0; i < n; ++i)
        co_await one_workflow_run(
            i, [s, r](job::JobRun run) { return r(*s, std::move(run)); },
            [s, st](job::JobStepRun step) { return st(*s, std::move(step)); });
    }(&store, runs, save_run, save_step));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    if (store.runs.size() != static_cast<std::size_t>(runs) ||
        store.step_runs.size() != static_cast<std::size_t>(3 * runs))
      state.SkipWithError("records missing after the saves");
  }
  state.SetLabel(base);
  state.counters["saves"] = 9.0 * runs;
  state.counters["us_per_save"] = seconds * 1e6 / (9.0 * runs * static_cast<double>(state.iterations()));
}

void BM_WorkflowSaves(benchmark::State& state) {
  time_workflow_runs(
      state, [](job::SystemStore& s, job::JobRun run) { return s.save_run(std::move(run)); },
      [](job::SystemStore& s, job::JobStepRun step) { return s.save_step_run(std::move(step)); });
}
BENCHMARK(BM_WorkflowSaves)
    ->ArgsProduct({{0, 1}, {100, 1000}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// The same record files (meta.json and step files, each an atomic replace), without the lock and the index.
void BM_RecordFilesOnly(benchmark::State& state) {
  time_workflow_runs(
      state,
      [](job::SystemStore& s, job::JobRun run) { return s.save_reconciled_run_unlocked(std::move(run)); },
      [](job::SystemStore& s, job::JobStepRun step) {
        return s.save_reconciled_step_run_unlocked(std::move(step));
      });
}
BENCHMARK(BM_RecordFilesOnly)
    ->ArgsProduct({{0, 1}, {1000}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// 9,000 trips to the worker pool and back with nothing to do.
void BM_WorkerTrips(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    platform::block_on([]() -> platform::Task<void> {
      for (int i = 0; i < 9000; ++i) co_await platform::run_blocking([] {});
    }());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  state.counters["us_per_trip"] = seconds * 1e6 / (9000.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_WorkerTrips)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
