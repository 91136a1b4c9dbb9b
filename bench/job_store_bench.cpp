// Loading a job store of 10,000 job definitions and 100,000 runs (each with its run directory, meta.json and
// steps directory, every tenth run with two step runs), beside the same at a tenth of the size (the load
// should grow linearly) and beside plainly reading every file the load reads (the floor). Goal: under 1 s
// for the full size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "job/paths.hpp"
#include "job/store/store.hpp"
#include "platform/json.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;

void write_raw(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
}

struct Fixture {
  testsupport::TempDir dir;
  std::string root;
  std::size_t files = 0;
};

// A store with `jobs` definitions and `runs` runs, written directly, then loaded once so that the runs index
// exists as it would in a store in use.
Fixture& fixture(int jobs, int runs) {
  static std::map<std::pair<int, int>, std::unique_ptr<Fixture>> made;
  auto& slot = made[{jobs, runs}];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  f.root = f.dir.file("jobs");
  fs::create_directories(f.root + "/runs");

  job::DefinitionsIndexFile definitions;
  for (int i = 0; i < jobs; ++i) {
    job::JobDefinition d;
    d.id = "job-" + std::to_string(i);
    d.kind = "job.proposal";
    d.config =
        boost::json::object{{"workspace", "/srv/books/b" + std::to_string(i % 50)}, {"goal", "collect"}};
    d.schedule = job::SchedulePolicy{"interval", 60, "UTC"};
    d.retry_policy = job::RetryPolicy{3, 5000};
    d.workflow_id = "workflow.proposal." + std::to_string(i);
    d.created_at = -598897461 + i;
    d.updated_at = -598897461 + 2 * i;
    d.tags = {"nightly", "books"};
    definitions.definitions.push_back(std::move(d));
  }
  write_raw(f.root + "/definitions.json", platform::json::write(definitions.to_json()));
  ++f.files;

  for (int i = 0; i < runs; ++i) {
    job::JobRun run;
    run.id = "run-" + std::to_string(i);
    run.job_id = "job-" + std::to_string(i % jobs);
    run.trigger = i % 3 ? job::TriggerSource::scheduled() : job::TriggerSource::manual();
    run.status = job::RunStatus::Succeeded;
    run.workspace_dir = f.root + "/" + run.id;
    run.started_at = 1000 * i;
    run.finished_at = 1000 * i + 500;
    run.summary = "completed";
    std::string run_dir = f.root + "/runs/" + run.id;
    fs::create_directories(run_dir + "/steps");
    write_raw(run_dir + "/meta.json", platform::json::write(run.to_json()));
    ++f.files;
    if (i % 10 == 0) {
      for (const char* step_id : {"collect", "summarise"}) {
        job::JobStepRun step;
        step.id = run.id + ":" + step_id;
        step.run_id = run.id;
        step.step_id = step_id;
        step.status = job::RunStatus::Succeeded;
        step.metrics = boost::json::object{{"tokens", 1200}};
        step.logs = {"started", "finished"};
        step.output = boost::json::object{{"ok", true}};
        write_raw(run_dir + "/steps/" + job::safe_step_file_segment(step_id) + ".json",
                  platform::json::write(step.to_json()));
        ++f.files;
      }
    }
  }
  job::SystemStore store(f.root);
  platform::block_on(store.load());
  ++f.files;  // the runs index
  return f;
}

void BM_LoadStore(benchmark::State& state) {
  int jobs = static_cast<int>(state.range(0)), runs = static_cast<int>(state.range(1));
  Fixture& f = fixture(jobs, runs);
  for (auto _ : state) {
    job::SystemStore store(f.root);
    platform::block_on(store.load());
    if (store.runs.size() != static_cast<std::size_t>(runs))
      state.SkipWithError("runs missing after the load");
    benchmark::DoNotOptimize(store.definitions.size());
  }
  state.counters["runs"] = runs;
}
BENCHMARK(BM_LoadStore)
    ->Args({1000, 10000})
    ->Args({10000, 100000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Reads (without parsing) every file the load reads once: the definitions, each meta.json and step file, the
// runs index.
void BM_ReadEveryFile(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(f.root))
      if (entry.is_regular_file()) bytes += testsupport::read_file(entry.path().string()).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadEveryFile)
    ->Args({1000, 10000})
    ->Args({10000, 100000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
