// One run of a 50-step workflow: every step a "job.analysis" step whose executor answers at once (compose,
// tool-call journal, step stamp, report and result artifacts, workspace files), against the same workflow
// of steps whose handler does nothing. Each in two forms: with a prepared run workspace (a git repository
// committed after every step, the analysis steps writing their outputs/ files), and without one (no git,
// no workspace files). The difference of the two forms is the share of git. Goal: the analysis steps within
// 3x of the no-op steps without git. Run with TMPDIR=/dev/shm to leave out the device flushes of the
// artifact store's synced writes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "job/analysis/step.hpp"
#include "job/engine/engine.hpp"
#include "job/engine/run_workspace.hpp"
#include "job/engine/runtime_manager.hpp"
#include "support/run.hpp"
#include "workflow_runs.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kSteps = 50;

platform::Task<job::WorkflowStepAnswer> no_op(job::WorkflowStepContext context) {
  co_return job::WorkflowStepResult(boost::json::object{{"step", context.step.id}});
}

platform::Task<job::AnalysisOutcome> instant(job::AnalysisRequest request) {
  co_return job::AnalysisExecution{.model = "bench", .content = "Report of " + request.step_id};
}

platform::Task<std::string> execute_once(std::string root, bool analysis, bool workspace) {
  job::RuntimeManager manager(root + "/jobs");
  job::JobDefinition definition;
  definition.id = "job";
  definition.kind = "job.proposal";
  definition.config = boost::json::object{{"workspace", root + "/suite"}};
  definition.workflow_id = "wf";
  co_await manager.register_definition(definition);
  std::vector<job::WorkflowStepDefinition> steps;
  for (int i = 0; i < kSteps; ++i) {
    job::AnalysisStepConfig config{.prompt = "step " + std::to_string(i)};
    config.artifacts.logical_key = "s" + std::to_string(i);
    config.cwd = root;  // the tool-call journals of runs without a workspace go below it
    steps.push_back(
        {"s" + std::to_string(i), analysis ? "job.analysis" : "bench.noop", config.to_json(), std::nullopt});
  }
  co_await manager.register_workflow(job::WorkflowDefinition{"wf", "job.proposal", steps, {}});
  job::JobTime clock = 0;
  auto now = [&clock] { return ++clock; };
  auto created = co_await manager.create_run("r1", "job", job::TriggerSource::manual(), now());
  if (!created.ok()) co_return created.text();
  if (workspace) co_await job::prepare_run_workspace(manager.store, definition, created.value());

  job::WorkflowEngine engine(manager);
  engine.register_handler({"bench.noop", no_op});
  job::AnalysisStepHandlerOptions options;
  options.executor = job::AnalysisExecutor{instant};
  engine.register_handler(job::analysis_step_handler(manager, options));
  auto outcome = co_await engine.execute_run("r1", now);
  if (!outcome.ok()) co_return outcome.text();
  if (outcome.value().run.status != job::RunStatus::Succeeded) co_return "run did not succeed";
  co_return "";
}

void BM_FiftySteps(benchmark::State& state, bool analysis, bool workspace) {
  testsupport::TempDir home;
  fs::create_directories(home.file("h"));
  testsupport::write_file(home.file("h/.gitconfig"), "[user]\n\tname = B\n\temail = b@example.invalid\n");
  ::setenv("HOME", home.file("h").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::unsetenv("CI");
  bench::time_in_fresh_roots(state, fs::temp_directory_path().string(), [&](std::string root) {
    return execute_once(std::move(root), analysis, workspace);
  });
  state.counters["time_per_step"] = bench::time_per(kSteps);
}
BENCHMARK_CAPTURE(BM_FiftySteps, noop_without_git, false, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FiftySteps, analysis_without_git, true, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FiftySteps, noop_with_git, false, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FiftySteps, analysis_with_git, true, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
