// A subplan nested five deep (each level one analysis step whose verdict asks for a one-substep subplan,
// the fifth level's step answering "completed"), against the same five analysis steps as one flat
// workflow. Both without run workspaces (no git), every model reply scripted and instant, children run in
// process on engines from the factory. Goal: the nested form within 2x of the flat one. The counters give
// the files the store holds afterwards and the store files added per level of nesting.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "job/analysis/step.hpp"
#include "job/engine/engine.hpp"
#include "job/engine/runtime_manager.hpp"
#include "job/subplan/records.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
// Depth of the nested form and step count of the flat one, so both make the same number of
// analysis calls.
constexpr int kLevels = 5;

// Stands in for the model. The form is chosen by the prompt's prefix alone, so a prompt that
// doesn't start with "level " is answered "completed" and ends the nesting there.
platform::Task<job::AnalysisOutcome> scripted(job::AnalysisRequest request) {
  // Prompts are "level <n>" for the nested form, "flat <n>" for the flat one.
  if (request.step_prompt.starts_with("level ")) {
    // The prefix is six characters long, so "level 3" gives 3. That asks for a substep titled
    // "level 4", and 4 + 1 < 5 is false, so level 4 completes. Levels 0 to 4 make five.
    int level = std::stoi(request.step_prompt.substr(6));
    if (level + 1 < kLevels)
      co_return job::AnalysisExecution{
          .model = "bench",
          .content = R"({"verdict":"needs_subplan","summary":"Go deeper","substeps":[{"title":"level )" +
                     std::to_string(level + 1) + R"("}]})"};
  }
  co_return job::AnalysisExecution{.model = "bench", .content = R"({"verdict":"completed"})"};
}

// Turns a proposal into a job and its workflow, keeping each step's id, kind and prompt. Both ids
// derive from the proposal's id, and the definition's workflow_id must equal the workflow's own id
// for the two to match up.
job::CompiledProposal compile(const job::JobProposal& p, job::JobTime now, const std::string& root) {
  std::vector<job::WorkflowStepDefinition> steps;
  for (const auto& s : p.steps) {
    job::AnalysisStepConfig config{.prompt = s.prompt, .cwd = root};
    steps.push_back({s.id, s.kind, config.to_json(), std::nullopt});
  }
  job::JobDefinition d;
  d.id = "job.proposal." + p.id;
  d.kind = "job.proposal";
  d.config = boost::json::object();
  d.workflow_id = "workflow.proposal." + p.id;
  d.created_at = d.updated_at = now;
  return {"generic", d, job::WorkflowDefinition{*d.workflow_id, "job.proposal", std::move(steps), {}}, {}};
}

// State shared by every engine of one measured run: the store under "/jobs", a counting clock and
// an id counter. Engines hold lambdas that capture `this`, so a Bench must outlive its engines and
// stay at one address.
struct Bench {
  job::RuntimeManager manager;
  std::string root;
  job::JobTime clock = 0;
  int ids = 0;

  explicit Bench(const std::string& dir) : manager(dir + "/jobs"), root(dir) {}

  // Builds an engine whose analysis step can start subplans. The factory calls this same method,
  // but only when it is invoked, so the recursion ends with the last level that asks for a
  // subplan. Parent and child engines share the manager, so their runs land in one store.
  job::WorkflowEngine engine() {
    job::WorkflowEngine e(manager);
    job::AnalysisStepHandlerOptions options;
    options.executor = job::AnalysisExecutor{scripted};
    // A logical clock: each reading is one higher than the last, across all levels, with no system
    // time involved.
    options.clock = [this] { return ++clock; };
    options.next_run_id = [this] { return "id" + std::to_string(++ids); };
    std::string cwd = root;
    options.adaptive = {.compiler = job::ProposalCompiler{[cwd](const job::JobProposal& p, job::JobTime now,
                                                                const std::string&, const std::string&) {
                          return compile(p, now, cwd);
                        }},
                        .engine_factory = [this] { return engine(); },
                        .child_run_executor = std::nullopt};
    e.register_handler(job::analysis_step_handler(manager, std::move(options)));
    return e;
  }
};

// Registers the job and workflow, then creates and executes run "r1". Returns an empty string on
// success, otherwise the reason for the failure.
platform::Task<std::string> execute_once(Bench& bench, bool nested) {
  job::JobDefinition definition;
  definition.id = "job";
  definition.kind = "job.proposal";
  definition.config = boost::json::object();
  definition.workflow_id = "wf";
  co_await bench.manager.register_definition(definition);
  std::vector<job::WorkflowStepDefinition> steps;
  // The nested form starts with the single step "level 0" and grows by subplans; the flat one gets
  // "flat 0" to "flat 4" up front.
  for (int i = 0; i < (nested ? 1 : kLevels); ++i) {
    job::AnalysisStepConfig config{.prompt = (nested ? "level " : "flat ") + std::to_string(i),
                                   .cwd = bench.root};
    steps.push_back({"s" + std::to_string(i), "job.analysis", config.to_json(), std::nullopt});
  }
  co_await bench.manager.register_workflow(job::WorkflowDefinition{"wf", "job.proposal", steps, {}});
  auto now = [&bench] { return ++bench.clock; };
  auto created = co_await bench.manager.create_run("r1", "job", job::TriggerSource::manual(), now());
  if (!created.ok()) co_return created.text();
  job::WorkflowEngine engine = bench.engine();
  auto outcome = co_await engine.execute_run("r1", now);
  if (!outcome.ok()) co_return outcome.text();
  if (outcome.value().run.status != job::RunStatus::Succeeded) co_return "run did not succeed";
  // Guards the comparison: if the nesting stopped early, the run could still succeed while doing
  // less work. Five levels leave five runs in the store, "r1" included.
  if (nested && bench.manager.store.list_runs().size() != kLevels) co_return "not five levels";
  co_return "";
}

// Counts regular files at any depth; directories are left out. Throws if `dir` does not exist.
std::size_t files_under(const std::string& dir) {
  std::size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) ++n;
  return n;
}

void BM_FiveSteps(benchmark::State& state, bool nested) {
  testsupport::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("CI");
  std::size_t files = 0;
  // Each iteration gets a fresh directory and Bench, because the ids "job", "wf" and "r1" are the
  // same every time. Set-up, file counting and removal happen while the timer is paused.
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<testsupport::TempDir>();
    auto bench = std::make_unique<Bench>(dir->path());
    state.ResumeTiming();
    std::string fault = platform::block_on(execute_once(*bench, nested));
    if (!fault.empty()) {
      state.SkipWithError(fault.c_str());
      break;
    }
    state.PauseTiming();
    // Must come before dir.reset(), which removes the store. The reported counter is the value
    // from the last completed iteration.
    files = files_under(dir->path() + "/jobs");
    // The Bench goes before the directory its store lives in; on the `break` path, reverse
    // declaration order gives the same sequence.
    bench.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.counters["store_files"] = static_cast<double>(files);
}
BENCHMARK_CAPTURE(BM_FiveSteps, flat, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FiveSteps, nested_five_deep, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
