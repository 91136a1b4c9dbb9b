/*
 * Tests the output file names, the receipt rules and the whole recovery as a process load performs
 * it. The load tests first save definitions, workflows and running runs through one store and let
 * it go, then put result files into the workspaces, and finally load a runtime manager on the same
 * root. What they check afterwards is the step records, the runs closed from them and the events
 * in each run's log. One run is kept locked by a separate process to show that recovery leaves it
 * alone.
 */
#include "job/analysis/recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "job/engine/run_events.hpp"
#include "job/engine/runtime_manager.hpp"
#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using platform::block_on;
using platform::json::parse;

// Starts from an encoded AnalysisStepConfig so that the result decodes again. The metadata is
// replaced as a whole, while artifacts are set key by key and leave the other settings as encoded.
job::WorkflowStepDefinition analysis_step(const std::string& id,
                                          boost::json::value metadata = boost::json::object(),
                                          const boost::json::object& artifacts = {}) {
  boost::json::object config = job::AnalysisStepConfig{.prompt = "p"}.to_json().as_object();
  config["metadata"] = std::move(metadata);
  for (const auto& [key, value] : artifacts) config["artifacts"].as_object()[key] = value;
  return job::WorkflowStepDefinition{id, "job.analysis", config, std::nullopt};
}

// A proposal job `id` run by workflow `workflow_id`, saved in `store`.
void save_job(job::SystemStore& store, const std::string& id, const std::string& workflow_id) {
  job::JobDefinition d;
  d.id = id;
  d.kind = "job.proposal";
  d.workflow_id = workflow_id;
  block_on(store.save_definition(d));
}

// A run of `job_id` that its executor marked Running at 77, working in `workspace`.
job::JobRun running_run(const std::string& id, const std::string& job_id, const std::string& workspace) {
  job::JobRun run;
  run.id = id;
  run.job_id = job_id;
  run.status = job::RunStatus::Running;
  run.workspace_dir = workspace;
  // The value that comes back as the finish time of recovered runs.
  run.started_at = 77;
  return run;
}

// The types of the events in the log of run `id`, in order.
std::vector<std::string> logged_types(job::SystemStore& store, const std::string& id) {
  std::vector<std::string> types;
  for (const auto& event : block_on(store.list_run_events(id))) types.push_back(event.event_type);
  return types;
}

TEST(StepOutputFiles, DefaultAndConfiguredNames) {
  EXPECT_EQ(job::workspace_output_slug("Collect  Sources!"), "collect-sources");
  EXPECT_EQ(job::workspace_output_slug(std::string(40, 'a')), std::string(32, 'a'));
  // The space takes the 32nd place as "-", the first "b" no longer fits, and the trailing "-" is
  // trimmed.
  EXPECT_EQ(job::workspace_output_slug(std::string(31, 'a') + " bb"), std::string(31, 'a'));
  // The two accented letters are separators at the ends, so only the "t" between them stays.
  EXPECT_EQ(job::workspace_output_slug("\xc3\x89t\xc3\xa9"), "t");
  EXPECT_EQ(job::workspace_output_slug("!!"), "step");
  // With an empty label nothing stands between the two dashes, and the empty slug becomes "step".
  EXPECT_EQ(job::workspace_report_file_name("", ""), "step--step.md");
  EXPECT_EQ(job::workspace_report_file_name("Fetch/Data", "Fetch/Data"), "step-Fetch-Data-fetch-data.md");
  EXPECT_EQ(job::workspace_result_file_name("Summary_2", "Summary_2"), "step-Summary_2-summary-2.json");

  // An empty configuration leads to the default name, and the step's kind plays no part in it.
  auto plain = job::WorkflowStepDefinition{"analysis", "job.delegate", boost::json::object(), std::nullopt};
  EXPECT_EQ(job::workspace_report_file_for_step("/w", plain), "/w/outputs/step-analysis-analysis.md");
  auto named = analysis_step("a", boost::json::object(), {{"report_file_name", "r.md"}});
  EXPECT_EQ(job::workspace_report_file_for_step("/w", named), "/w/outputs/r.md");
  // The two names are configured separately: setting the report's leaves the result's at its
  // default.
  EXPECT_EQ(job::workspace_result_file_for_step("/w", named), "/w/outputs/step-a-a.json");
  // Two of these climb out of outputs/ and two are absolute; the last is refused although it
  // points inside.
  for (const char* escaping : {"../r.md", "/etc/r.md", "x/../../r.md", "/w/outputs/x.md"}) {
    auto bad = analysis_step("a", boost::json::object(), {{"report_file_name", escaping}});
    EXPECT_EQ(job::workspace_report_file_for_step("/w", bad), "/w/outputs/step-a-a.md") << escaping;
  }
  // A ".." that stays within outputs/ is accepted, and the path comes back resolved.
  auto inside = analysis_step("a", boost::json::object(), {{"report_file_name", "sub/../x.md"}});
  EXPECT_EQ(job::workspace_report_file_for_step("/w", inside), "/w/outputs/x.md");
}

// Four runs, all Running since 77, cover the outcomes: r1 has both results, r2 lacks a required
// receipt, r3 has one unreadable result, and r4 is still being executed elsewhere.
TEST(AnalysisRecovery, LoadFinishesStepsAndRunsFromResultFilesInTheWorkspace) {
  testsupport::TempDir dir;
  std::string root = dir.file("jobs"), workspace = dir.file("ws");
  boost::json::object receipt_meta{{"patch_receipt_contract", "vantrope.repair.patch_receipt.v1"}};
  {
    // The inner scope destroys this store before the manager opens the same root.
    job::SystemStore store(root);
    save_job(store, "job", "wf");
    block_on(store.save_workflow(
        job::WorkflowDefinition{"wf", "job.proposal", {analysis_step("one"), analysis_step("two")}, {}}));
    block_on(store.save_workflow(
        job::WorkflowDefinition{"wf-receipt", "job.proposal", {analysis_step("one", receipt_meta)}, {}}));
    save_job(store, "job-receipt", "wf-receipt");
    job::JobRun run = running_run("r1", "job", workspace);
    block_on(store.save_run(run));
    // r2 keeps r1's workspace, so its single step "one" finds the same {"answer":1} file, which
    // carries no receipt.
    run.id = "r2";
    run.job_id = "job-receipt";
    block_on(store.save_run(run));
    run.id = "r3";
    run.job_id = "job";
    run.workspace_dir = dir.file("ws3");
    block_on(store.save_run(run));
    run.id = "r4";
    run.workspace_dir = dir.file("ws4");
    block_on(store.save_run(run));
  }
  // r4's executor, another process, holds its run lock while it writes its outputs.
  fs::create_directories(dir.file("ws4/outputs"));
  // Both results are complete and parse, so the held lock is the only thing that keeps r4 from
  // being recovered.
  testsupport::write_file(dir.file("ws4/outputs/step-one-one.json"), R"({"answer":4})");
  testsupport::write_file(dir.file("ws4/outputs/step-two-two.json"), R"({"answer":4})");
  // The handshake with the other process: it creates "held" once it has the lock and keeps the
  // lock until "stop" appears.
  const std::string held = dir.file("held"), stop = dir.file("stop");
  // The lock has to be taken in another process, because fcntl locks belong to a process and do
  // not conflict within it. The thread is there because running the script blocks until it exits.
  std::thread executor([&] {
    testsupport::RunOptions options;
    options.env["CI"] = std::nullopt;
    (void)testsupport::run({"python3", "-c",
                            "import fcntl, os, sys, time\n"
                            "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o644)\n"
                            "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
                            "open(sys.argv[2], 'w').close()\n"
                            "while not os.path.exists(sys.argv[3]): time.sleep(0.01)\n",
                            root + "/runs/r4/.run.lock", held, stop},
                           options);
  });
  // Loading before the lock is taken would let r4 be recovered like the others.
  testsupport::wait_until([&] { return fs::exists(held); }, testsupport::kLoadedMachineBoundMs, 10);
  fs::create_directories(workspace + "/outputs");
  fs::create_directories(dir.file("ws3/outputs"));
  testsupport::write_file(workspace + "/outputs/step-one-one.json", R"({"answer":1})");
  testsupport::write_file(workspace + "/outputs/step-two-two.json", R"({"answer":2})");
  testsupport::write_file(dir.file("ws3/outputs/step-one-one.json"), R"({"answer":3})");
  testsupport::write_file(dir.file("ws3/outputs/step-two-two.json"), "not json");

  // Loaded as a process loads it: the store, whose recovery fills the steps, then the rule for runs without
  // an executor, which closes the runs from them.
  job::RuntimeManager manager(root);
  block_on(manager.load());
  job::SystemStore& store = manager.store;
  // Written only after the load, so the lock was held throughout it.
  testsupport::write_file(stop, "");
  // The join comes before the ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would terminate the program.
  executor.join();
  ASSERT_TRUE(fs::exists(held)) << "the executor never took the run lock";

  // A run executed elsewhere is left to its executor.
  EXPECT_EQ(store.get_run("r4")->status, job::RunStatus::Running);
  // Not even a step record is made for the locked run.
  EXPECT_FALSE(store.get_step_run("r4", "one"));

  // Each recovered end is in the run's log too, once.
  EXPECT_EQ(logged_types(store, "r1"), std::vector<std::string>{"job.completed"});
  EXPECT_EQ(logged_types(store, "r2"), std::vector<std::string>{"job.failed"});
  EXPECT_EQ(logged_types(store, "r3"), std::vector<std::string>{"job.failed"});

  auto r1 = *store.get_run("r1");
  EXPECT_EQ(r1.status, job::RunStatus::Succeeded);
  EXPECT_EQ(r1.summary, "Recovered workflow completion from materialized analysis outputs");
  // The run's start, 77, not the time of the load.
  EXPECT_EQ(r1.finished_at, 77);
  auto one = *store.get_step_run("r1", "one");
  EXPECT_EQ(one.id, "r1:one");
  EXPECT_EQ(one.status, job::RunStatus::Succeeded);
  EXPECT_EQ(platform::json::write(*one.output), R"({"answer":1})");
  // The report path is logged although this test never writes a report file.
  EXPECT_EQ(one.logs, std::vector<std::string>{"reconciled materialized analysis output report=" + workspace +
                                               "/outputs/step-one-one.md result=" + workspace +
                                               "/outputs/step-one-one.json"});

  // A required receipt that the result lacks fails the step and the run.
  auto r2 = *store.get_run("r2");
  EXPECT_EQ(r2.status, job::RunStatus::Failed);
  EXPECT_EQ(r2.summary, "Recovered workflow failure from materialized analysis outputs");
  // The failed step's error becomes the run's error, word for word.
  EXPECT_EQ(r2.error, "analysis output missing vantrope.repair.patch_receipt.v1 evidence");
  EXPECT_EQ(store.get_step_run("r2", "one")->error,
            "analysis output missing vantrope.repair.patch_receipt.v1 evidence");

  // An unreadable result leaves its step unfinished; the readable one is recorded. The run, whose steps did
  // not all end, was interrupted mid-way.
  EXPECT_EQ(store.get_run("r3")->status, job::RunStatus::Failed);
  EXPECT_EQ(store.get_run("r3")->summary, "Job execution interrupted");
  EXPECT_EQ(store.get_step_run("r3", "one")->status, job::RunStatus::Succeeded);
  // The text "not json" cannot be parsed, so step two gets no record, and the run cannot be closed
  // as completed.
  EXPECT_FALSE(store.get_step_run("r3", "two"));

  // The files and, once the store is flushed, the index hold the recovered records.
  EXPECT_EQ(job::JobRun::from_json(parse(testsupport::read_file(root + "/runs/r1/meta.json"))), r1);
  // The run's own file is compared before the flush, the index after it.
  block_on(store.flush());
  auto index = job::RunsIndexFile::from_json(parse(testsupport::read_file(root + "/index/runs.json")));
  // Two steps of r1, one of r2 and the readable one of r3; r4 adds none.
  EXPECT_EQ(index.steps.size(), 4u);
  for (const auto& r : index.runs)
    if (r.id == "r1") EXPECT_EQ(r.status, job::RunStatus::Succeeded);
}

// The executor wrote the run's end event, then died before its record said so: the outputs fill in the
// steps, and the rule settles the run from its log, with no second end.
TEST(AnalysisRecovery, ARunWhoseLogHoldsItsEndGetsNoSecondEnd) {
  testsupport::TempDir dir;
  const std::string root = dir.file("jobs"), workspace = dir.file("ws");
  {
    job::SystemStore store(root);
    save_job(store, "job", "wf");
    block_on(store.save_workflow(job::WorkflowDefinition{"wf", "job.proposal", {analysis_step("one")}, {}}));
    block_on(store.save_run(running_run("r", "job", workspace)));
    // The end is logged at 90, while the saved run record still says Running.
    block_on(store.append_run_event(job::JobRunEvent{
        "r", "job", "job.failed", 90, std::nullopt, job::RunStatus::Failed, "Step one failed", {}}));
  }
  fs::create_directories(workspace + "/outputs");
  testsupport::write_file(workspace + "/outputs/step-one-one.json", R"({"answer":1})");

  job::RuntimeManager manager(root);
  block_on(manager.load());
  job::SystemStore& store = manager.store;
  // The step follows its result file, even though the run ends as failed.
  EXPECT_EQ(store.get_step_run("r", "one")->status, job::RunStatus::Succeeded);
  EXPECT_EQ(store.get_run("r")->status, job::RunStatus::Failed);
  EXPECT_EQ(store.get_run("r")->error, "Step one failed");
  // Taken from the logged event; a finish derived from the run's start would be 77.
  EXPECT_EQ(store.get_run("r")->finished_at, 90);
  // Still the single event written during the setup.
  EXPECT_EQ(logged_types(store, "r"), std::vector<std::string>{"job.failed"});
}

TEST(AnalysisRecovery, PatchReceiptRules) {
  // Found two "metadata" levels down.
  EXPECT_TRUE(job::materialized_analysis_result_satisfies_patch_receipt(parse(
      R"({"metadata":{"metadata":{"patch_receipt":{"contract":"vantrope.repair.patch_receipt.v1"}}}})")));
  // The search descends through "metadata" only, so a receipt under another key does not count.
  EXPECT_FALSE(job::materialized_analysis_result_satisfies_patch_receipt(
      parse(R"({"other":{"patch_receipt":{"contract":"vantrope.repair.patch_receipt.v1"}}})")));
  // The schema name has to stand in the receipt's "contract"; the bare string is not enough.
  EXPECT_FALSE(job::materialized_analysis_result_satisfies_patch_receipt(
      parse(R"({"patch_receipt":"vantrope.repair.patch_receipt.v1"})")));
  EXPECT_FALSE(job::materialized_analysis_result_satisfies_patch_receipt(
      parse(R"({"patch_receipt":{"contract":"other.v1"}})")));
  // The contract may also stand under "step_metadata"; the load test above gives it at the top of
  // the metadata.
  EXPECT_TRUE(job::analysis_step_requires_patch_receipt(analysis_step(
      "a", boost::json::object{
               {"step_metadata", {{"patch_receipt_contract", "vantrope.repair.patch_receipt.v1"}}}})));
  EXPECT_FALSE(job::analysis_step_requires_patch_receipt(
      job::WorkflowStepDefinition{"a", "job.analysis", boost::json::object(), std::nullopt}));
}

}  // namespace
