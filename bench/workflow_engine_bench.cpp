// Executing 1,000 and 10,000 runs of a three-step workflow whose handlers do nothing: each run created by
// the run manager and executed by the workflow engine, every store write included (the run's meta.json at
// creation, start and finish, the step runs, the runs index, the checkpoints, the events, the barrier when a
// run ends). No run workspace is prepared, so the workspace commits do nothing. Measured with the store root
// on the disk (a temporary directory) and on tmpfs (/dev/shm), which shows what flushing to the device
// costs. Goals: 1,000 runs under 2 s on tmpfs; on disk within 3x SQLite storing the same records
// (bench/workflow_store_side_by_side.sh runs both); 10x the runs within 12x the time.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "support/run.hpp"
#include "workflow_runs.hpp"

namespace {

namespace fs = std::filesystem;

void BM_ExecuteThousandRuns(benchmark::State& state, const std::string& parent) {
  if (!fs::is_directory(parent)) {
    state.SkipWithError(("no directory " + parent).c_str());
    return;
  }
  const int runs = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<testsupport::TempDir>(parent);
    state.ResumeTiming();
    std::string fault = platform::block_on(bench::execute_runs(dir->path(), runs));
    if (!fault.empty()) {
      state.SkipWithError(fault.c_str());
      break;
    }
    state.PauseTiming();
    dir.reset();
    state.ResumeTiming();
  }
  state.counters["runs"] = runs;
  // Real time per run, shown in seconds with an SI prefix ("2.1m" is 2.1 ms).
  state.counters["time_per_run"] =
      benchmark::Counter(runs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BM_ExecuteThousandRuns, disk, fs::temp_directory_path().string())
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ExecuteThousandRuns, tmpfs, std::string("/dev/shm"))
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
