// What the job UI document costs: building and writing (compact JSON, to a file) the document of a run with
// 200 steps, 50 child runs and 20,000 events, against `jq -c .` reading and re-writing the same
// events.jsonl. Goal: within 2x of jq's wall time. Store root on tmpfs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "job/store/store.hpp"
#include "job/ui/ui.hpp"
#include "platform/json/value.hpp"
#include "run_events.hpp"
#include "support/run.hpp"

namespace {

using platform::block_on;

// Both benchmarks work from one instance of this data: the constructor fills a store with a
// workflow, a job, a run with its steps and children, and then an event file. One benchmark builds
// the document through the store, while the other hands the event file's path to jq. The directory
// is declared before the store because the store's path comes from it.
struct Fixture {
  testsupport::TempDir dir{std::string("/dev/shm")};
  job::SystemStore store{dir.file("jobs")};
  std::string events_file;

  Fixture() {
    job::WorkflowDefinition workflow;
    workflow.id = "wf";
    workflow.kind = "job.proposal";
    for (int i = 0; i < 200; ++i)
      workflow.steps.push_back(job::WorkflowStepDefinition{
          "s" + std::to_string(i), "job.analysis", boost::json::object{{"prompt", "step"}}, std::nullopt});
    block_on(store.save_workflow(workflow));
    job::JobDefinition definition;
    definition.id = "job";
    definition.kind = "job.proposal";
    definition.config = boost::json::object{{"title", "Bench"}};
    definition.workflow_id = "wf";
    block_on(store.save_definition(definition));
    block_on(store.save_run(bench::finished_run()));
    // Step i runs from i * 10 to i * 10 + 5, so s3 starts at 30 and finishes at 35.
    for (int i = 0; i < 200; ++i) {
      job::JobStepRun step;
      step.id = "r1:s" + std::to_string(i);
      step.run_id = "r1";
      step.step_id = "s" + std::to_string(i);
      step.status = job::RunStatus::Succeeded;
      step.started_at = i * 10;
      step.finished_at = i * 10 + 5;
      block_on(store.save_step_run(step));
    }
    // The children hang from s0 to s49, one each; s50 to s199 have none.
    for (int i = 0; i < 50; ++i) {
      job::JobRun child;
      child.id = "c" + std::to_string(i);
      child.job_id = "job";
      child.parent_run_id = "r1";
      child.parent_step_id = "s" + std::to_string(i);
      child.depth = 1;
      child.status = job::RunStatus::Succeeded;
      block_on(store.save_run(child));
    }
    block_on(store.append_run_event(bench::started_event()));
    events_file = bench::events_file_under(dir.file("jobs"));
    // The step index wraps at 200, so each step gets 100 events, and the times fall from 20000 to
    // 1.
    bench::write_step_events(
        events_file, 20000, [](int i) { return "s" + std::to_string(i % 200); },
        [](int i) { return 20000 - i; });  // out of time order, so the sort has work
  }
};

// Built on the first call, which both benchmarks make before their loop, so the set-up is not
// timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_JobUiDocument(benchmark::State& state) {
  auto& f = fixture();
  const std::string out = f.dir.file("snapshot.json");
  for (auto _ : state) {
    auto doc = block_on(job::build_job_ui_snapshot(f.store, "r1", {}, {}));
    if (!doc || doc->timeline.size() != 20000) {
      state.SkipWithError("document incomplete");
      break;
    }
    // The temporary stream closes at the end of this statement, so flushing the file is part of
    // the measured time.
    std::ofstream(out) << platform::json::write(doc->to_json());
  }
}
BENCHMARK(BM_JobUiDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JqReadWriteEvents(benchmark::State& state) {
  auto& f = fixture();
  const std::string command = "jq -c . '" + f.events_file + "' > '" + f.dir.file("jq.out") + "'";
  for (auto _ : state) {
    // Each iteration includes starting the shell and jq; a missing jq gives a nonzero status and
    // ends the benchmark.
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("jq failed");
      break;
    }
  }
}
// Wall time is needed here because jq's work happens in a child process, outside this process's
// own CPU time.
BENCHMARK(BM_JqReadWriteEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
