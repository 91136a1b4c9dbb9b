// Loading a job store of 10,000 job definitions and 100,000 runs (each with its run directory, meta.json and
// steps directory, every tenth run with two step runs), beside the same at a tenth of the size (the load
// should grow linearly) and beside plainly reading every file the load reads (the floor). Goal: under 1 s
// and under 400 MiB for the full size.
//
// The store is written under /dev/shm (tmpfs) when there is one, else under the temporary directory, so
// that the figures are those of the parsing and the bookkeeping, not of a disk. BM_LoadStore reports, beside
// its time: read_ms, the best of three plain read loops over every file (opendir/readdir, open/read, one
// thread) measured in the same run; x_read, the mean load time over read_ms; peak_MiB, the process's peak
// resident set size during a load (the peak is reset just before each load, so it starts from what the
// process holds then); cpu_ms, the CPU time of a load over all threads (user and system), which a busy
// machine disturbs less than the wall time. BM_LoadStoreStaleIndex is the load when index/runs.json differs
// from the scan in one record, so that the file is parsed and merged.
//   cmake -B build -DTARNWICK_BENCH=ON && cmake --build build --target bench_job_store_bench
//   build/bench_job_store_bench --benchmark_filter=BM_LoadStore
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "elapsed.hpp"
#include "job/paths.hpp"
#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;

void write_raw(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
}

std::string fixture_parent() {
  struct stat st{};
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0)
    return "/dev/shm";
  return fs::temp_directory_path().string();
}

// Every regular file under `dir`, each read whole with open/read into one reused buffer; the bytes read.
std::size_t read_tree(const std::string& dir, std::vector<char>& buffer) {
  std::size_t bytes = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (const dirent* entry = ::readdir(d)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    std::string path = dir + "/" + entry->d_name;
    if (entry->d_type == DT_DIR) {
      bytes += read_tree(path, buffer);
      continue;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = 0;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) bytes += static_cast<std::size_t>(n);
    ::close(fd);
  }
  ::closedir(d);
  return bytes;
}

// Resets the process's peak resident set size to what it holds now (Linux: "5" into clear_refs).
void reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// The CPU time (user and system, every thread) the process has used, in milliseconds.
double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The process's peak resident set size in MiB (VmHWM).
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

struct Fixture {
  testsupport::TempDir dir{fixture_parent()};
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
  std::vector<char> buffer(1 << 20);
  double read_ms = 0;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(read_tree(f.root, buffer));
    double ms = bench::ms_since(start);
    read_ms = i == 0 ? ms : std::min(read_ms, ms);
  }
  double load_ms = 0, peak = 0, cpu_ms = 0;
  for (auto _ : state) {
    reset_peak_rss();
    double cpu_start = process_cpu_ms();
    auto start = std::chrono::steady_clock::now();
    {
      job::SystemStore store(f.root);
      platform::block_on(store.load());
      if (store.runs.size() != static_cast<std::size_t>(runs))
        state.SkipWithError("runs missing after the load");
      benchmark::DoNotOptimize(store.definitions.size());
      peak = std::max(peak, peak_rss_mib());
    }
    load_ms += bench::ms_since(start);
    cpu_ms += process_cpu_ms() - cpu_start;
  }
  state.counters["runs"] = runs;
  state.counters["read_ms"] = read_ms;
  state.counters["x_read"] = load_ms / static_cast<double>(state.iterations()) / read_ms;
  state.counters["peak_MiB"] = peak;
  state.counters["cpu_ms"] = cpu_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LoadStore)
    ->Args({1000, 10000})
    ->Args({10000, 100000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same load when index/runs.json holds an older form of one run (another process's saves, a hand edit):
// the index file is then parsed and merged under the scan. The stale file is put back before each load,
// outside the timing.
void BM_LoadStoreStaleIndex(benchmark::State& state) {
  int jobs = static_cast<int>(state.range(0)), runs = static_cast<int>(state.range(1));
  Fixture& f = fixture(jobs, runs);
  std::string index_path = f.root + "/index/runs.json";
  std::string stale = testsupport::read_file(index_path);
  std::size_t at = stale.find(R"("summary":"completed")");
  if (at == std::string::npos) {
    state.SkipWithError("no run summary in the index");
    return;
  }
  stale.replace(at, 21, R"("summary":"older")");
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    write_raw(index_path, stale);
    reset_peak_rss();
    state.ResumeTiming();
    job::SystemStore store(f.root);
    platform::block_on(store.load());
    if (store.runs.size() != static_cast<std::size_t>(runs))
      state.SkipWithError("runs missing after the load");
    peak = std::max(peak, peak_rss_mib());
  }
  state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_LoadStoreStaleIndex)->Args({10000, 100000})->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads (without parsing) every file the load reads once: the definitions, each meta.json and step file, the
// runs index; a plain loop on one thread (the floor BM_LoadStore's x_read divides by).
void BM_ReadEveryFile(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(read_tree(f.root, buffer));
}
BENCHMARK(BM_ReadEveryFile)
    ->Args({1000, 10000})
    ->Args({10000, 100000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
