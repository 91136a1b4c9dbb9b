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
  bench::time_in_fresh_roots(state, parent,
                             [&](std::string root) { return bench::execute_runs(std::move(root), runs); });
  state.counters["runs"] = runs;
  state.counters["time_per_run"] = bench::time_per(runs);
}
BENCHMARK_CAPTURE(BM_ExecuteThousandRuns, disk, fs::temp_directory_path().string())
    ->Apply(bench::once_at<1000, 10000>);
BENCHMARK_CAPTURE(BM_ExecuteThousandRuns, tmpfs, std::string("/dev/shm"))->Apply(bench::once_at<1000, 10000>);

}  // namespace

BENCHMARK_MAIN();
