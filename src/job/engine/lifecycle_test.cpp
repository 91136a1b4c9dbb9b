/*
 * Drives execute_run_lifecycle to its end on the harness's store and checks what it leaves behind:
 * the run record, the event log, the workspace commits and the hook calls in their order. The
 * cases set up a job and its run "r1", script the steps' answers or write records by hand, then
 * call the fixture's lifecycle() and compare. They cover runs that reach the engine, a run resumed
 * after waiting for input, runs refused before an engine is made, runs whose executor is gone, and
 * saves that meet a held store lock. The recorded calls and the engine count live in the fixture
 * and add up across calls, so a test that starts the lifecycle twice, or loops over cases, has to
 * clear them itself.
 */
#include "job/engine/lifecycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "job/engine/test_harness.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"

namespace {

using enginetest::Answer;
using enginetest::fail;
using enginetest::raise;
using enginetest::step;
using job::RunStatus;
using platform::block_on;
using Lines = std::vector<std::string>;

// The hooks record every call, in order, in `hook_calls`: "info: ..", "warn: ..", "started <status>",
// "finished <status>".
class LifecycleTest : public enginetest::EngineHarness {
 protected:
  // Both factories return closures that capture their label by value, because the hooks are called
  // long after the factory's argument is gone. They write to one shared list, so the order between
  // log lines and run hooks can be compared too.
  job::RunExecutionHooks hooks() {
    auto run_hook = [this](const std::string& what) {
      return [this, what](const job::JobDefinition& definition, const job::JobRun& run) {
        // Checks on every run hook call that the definition handed over is the run's own job.
        EXPECT_EQ(definition.id, "job");
        hook_calls.push_back(what + " " + job::run_status_name(run.status));
        return enginetest::done();
      };
    };
    auto sink = [this](const std::string& level) {
      return [this, level](const std::string& message) {
        hook_calls.push_back(level + ": " + message);
        return enginetest::done();
      };
    };
    // The order is positional: start hook, finish hook, info log, warning log. Swapping two of the
    // same signature would still compile and only mislabel the recorded calls.
    return {run_hook("started"), run_hook("finished"), sink("info"), sink("warn")};
  }
  // Blocks until the lifecycle has ended; an error it raises comes out of this call, which the
  // tests expecting a throw rely on.
  void lifecycle(const std::string& run_id = "r1", std::optional<std::string> resume_instruction = {}) {
    block_on(job::execute_run_lifecycle(
        manager(), run_id, now,
        [this] {
          // Counted inside the factory, so a count of 0 shows that the lifecycle ended before it
          // reached the engine.
          ++engines_made;
          return engine();
        },
        std::move(resume_instruction), control(), hooks()));
  }
  // Fixed to run "r1", whatever run id lifecycle() was given.
  std::string workspace() const { return case_dir() + "/suite/.ostrane/products/tarnwick/jobs/r1"; }

  Lines hook_calls;
  int engines_made = 0;
};

// One case for each way execute_locked_run can end once it has an engine: an outcome (a run
// waiting for input counts as one), a failure text, and a raised error, the last from a step's
// handler and from a commit.
TEST_F(LifecycleTest, EndsOfARun) {
  const std::string crash_text = "Job run r1 crashed before completion: ";
  struct Case {
    const char* name;
    // Left empty, step a simply succeeds, as in the first case.
    std::deque<Answer> answers_of_a;
    bool crash_at_succeeded_commit;
    RunStatus status;
    std::optional<std::string> summary, error;
    Lines commits;     // after "tarnwick: initialize workspace"
    Lines completion;  // hook calls after the start line and "started Pending"
  };
  const std::vector<Case> cases = {
      {"succeeded",
       {},
       false,
       RunStatus::Succeeded,
       "Workflow completed",
       std::nullopt,
       {"tarnwick: step a succeeded", R"(tarnwick: run finished "Succeeded")"},
       {"info: Completed job run job -> r1 with 1 step(s)", "finished Succeeded"}},
      {"waiting for input",
       {fail("Analysis requires input: the branch")},
       false,
       RunStatus::WaitingForInput,
       "Waiting for input on step a: the branch",
       std::nullopt,
       {"tarnwick: step a waiting for input", R"(tarnwick: run finished "WaitingForInput")"},
       {"info: Completed job run job -> r1 with 1 step(s)", "finished WaitingForInput"}},
      {"a failure text",
       {fail("boom")},
       false,
       RunStatus::Failed,
       "Workflow step a failed",
       "boom",
       {"tarnwick: step a failed", "tarnwick: run ended with error"},
       {"warn: Job run r1 finished with error: boom", "finished Failed"}},
      {"the handler raises",
       {raise("kaput")},
       false,
       RunStatus::Failed,
       "Job execution crashed",
       crash_text + "Failure(kaput)",
       {"tarnwick: job crashed"},
       {"warn: " + crash_text + "Failure(kaput)", "finished Failed"}},
      {"the commit after a succeeded step raises",
       {},
       true,
       RunStatus::Failed,
       "Job execution crashed",
       crash_text + "Failure(memory refresh failed)",
       {"tarnwick: job crashed"},
       {"warn: " + crash_text + "Failure(memory refresh failed)", "finished Failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_case();
    hook_calls.clear();
    engines_made = 0;
    script["a"] = c.answers_of_a;
    // The predicate looks at the stored step record, so the first commit, "initialize workspace",
    // passes: step a has not succeeded by then. The commit that follows the step's success is the
    // one that raises, which is why "step a succeeded" is absent from the expected commits.
    if (c.crash_at_succeeded_commit)
      raise_at_checkpoint = [](const job::SystemStore& store) {
        auto a = store.get_step_run("r1", "a");
        return a && a->status == RunStatus::Succeeded;
      };
    define({step("a")});

    lifecycle();

    // Also 1 for the crashes: a raised error finishes the run and does not execute it a second
    // time.
    EXPECT_EQ(engines_made, 1);
    EXPECT_EQ(run().status, c.status);
    EXPECT_EQ(run().summary, c.summary);
    EXPECT_EQ(run().error, c.error);
    EXPECT_EQ(run().workspace_dir, workspace());
    Lines expected_commits = {"tarnwick: initialize workspace"};
    expected_commits.insert(expected_commits.end(), c.commits.begin(), c.commits.end());
    EXPECT_EQ(commits(workspace()), expected_commits);
    // The start hook still sees Pending, since it is called with the prepared run before the
    // engine is built.
    Lines expected_calls = {"info: Starting job run job -> r1 in " + workspace(), "started Pending"};
    expected_calls.insert(expected_calls.end(), c.completion.begin(), c.completion.end());
    EXPECT_EQ(hook_calls, expected_calls);
    // Holds for WaitingForInput as well: a run that waits does not keep its job active.
    EXPECT_FALSE(manager().is_job_active("job"));
    // A run that ended has its one end event.
    if (job::run_status_is_terminal(c.status)) EXPECT_EQ(end_events(), 1);
    if (c.crash_at_succeeded_commit) {
      // The step's result was saved once and never announced; the crash commit holds its work, and the
      // run's end is in its log with the record that says it failed.
      EXPECT_EQ(step_run_lines(), Lines{"a|Succeeded|0|attempt 1 started"});
      // The "job.failed" comes from failed_event_unless_logged, which found no end in the log and
      // so added one.
      EXPECT_EQ(event_types(), (Lines{"job.started", "step.started", "job.failed"}));
    }
  }
}

// The first execution stops at step a for input, the second carries the answer "main". The start
// hook is skipped because the prepared run's status is WaitingForInput, while the "Starting" line
// is logged both times.
TEST_F(LifecycleTest, AResumedRunSkipsTheStartHook) {
  script["a"] = {fail("Analysis requires input: the branch")};
  define({step("a"), step("b")});
  lifecycle();
  ASSERT_EQ(run().status, RunStatus::WaitingForInput);
  // Drops the first execution's calls, among them its "started Pending", so that the list below
  // holds the resumed one alone.
  hook_calls.clear();

  lifecycle("r1", "main");
  EXPECT_EQ(run().status, RunStatus::Succeeded);
  EXPECT_EQ(hook_calls, (Lines{"info: Starting job run job -> r1 in " + workspace(),
                               "info: Completed job run job -> r1 with 2 step(s)", "finished Succeeded"}));
  // Step a asked for input, step a again with the instruction, then step b; index 1 is therefore
  // the resumed attempt.
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[1].context.resume_instruction, "main");
  EXPECT_EQ(commits(workspace()).back(), R"(tarnwick: run finished "Succeeded")");
}

// The exits before the engine: an unknown run is left alone with a warning, and the two faulty
// definitions finish the run Failed without calling a run hook.
TEST_F(LifecycleTest, RunsThatCannotExecute) {
  struct Case {
    const char* name;
    std::string run_id;
    // Applied after define() and before the lifecycle starts, so it alters a job and run that are
    // already stored.
    std::function<void()> change;
    Lines hook_calls;
    RunStatus status;
    std::optional<std::string> error;
    bool workspace_prepared;
  };
  const std::vector<Case> cases = {
      {"unknown run",
       "ghost",
       [] {},
       {"warn: Skipping unknown job run: ghost"},
       RunStatus::Pending,
       std::nullopt,
       false},
      {"missing definition",
       "r1",
       [this] { manager().store.definitions.erase("job"); },
       {"warn: Skipping job run r1; missing definition job"},
       RunStatus::Failed,
       "Missing job definition: job",
       false},
      {"no workflow_id",
       "r1",
       [this] {
         // A retry could not mend the definition: none is scheduled, whatever its policy.
         definition_.workflow_id.reset();
         definition_.retry_policy = job::RetryPolicy{2, 0};
         block_on(manager().register_definition(definition_));
       },
       {"warn: Skipping job run r1; no workflow configured"},
       RunStatus::Failed,
       "Job job has no workflow_id",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_case();
    hook_calls.clear();
    engines_made = 0;
    define({step("a")});
    c.change();

    lifecycle(c.run_id);

    EXPECT_EQ(hook_calls, c.hook_calls);
    EXPECT_EQ(engines_made, 0);
    EXPECT_TRUE(calls.empty());
    // run() is "r1" even in the "ghost" case, where it must still be Pending with no error and no
    // summary.
    EXPECT_EQ(run().status, c.status);
    EXPECT_EQ(run().error, c.error);
    EXPECT_EQ(run().summary, c.error ? std::optional<std::string>("Job execution failed") : std::nullopt);
    // A missing definition is refused before prepare_run_workspace, a missing workflow_id after
    // it. The latter therefore leaves a workspace holding only its initial commit.
    EXPECT_EQ(run().workspace_dir.has_value(), c.workspace_prepared);
    EXPECT_EQ(std::filesystem::exists(workspace()), c.workspace_prepared);
    if (c.workspace_prepared) EXPECT_EQ(commits(workspace()), Lines{"tarnwick: initialize workspace"});
    EXPECT_TRUE(events().empty());
    // Shows that finish_refused was taken: a failure open to retry would have moved these fields
    // under the policy set above.
    auto checkpoint = manager().checkpoints.get("job");
    EXPECT_TRUE(checkpoint && !checkpoint->next_retry_at && checkpoint->retry_attempts == 0);
  }
}

// A run that an executor for it reads Running under its run lock: the execution that marked it so is gone.
// It is settled by the one rule for such runs, never executed again: no engine is made, no step asked, and
// its record and events agree.
TEST_F(LifecycleTest, ARunReadRunningUnderItsLockIsSettledNotExecutedAgain) {
  struct StepLeft {
    std::string id;
    RunStatus status;
    // None for a step that was still running when its execution went away.
    std::optional<job::JobTime> finished_at;
    std::optional<std::string> error;
  };
  struct Case {
    const char* name;
    std::vector<StepLeft> steps;
    bool end_logged;  // its log holds "job.completed" at 1700
    RunStatus status;
    std::string summary;
    std::optional<std::string> error;
    std::optional<job::JobTime> finished_at;  // none: the lifecycle's now
    std::string end_event;                    // appended by the settle; empty: none
    // The record saved back afterwards from the Pending copy read before the start (a save of an older
    // copy): it says Pending, its log says the run started.
    bool saved_back_pending = false;
  };
  const std::string interrupted = "Job run r1 was interrupted: the process executing it ended";
  const std::vector<Case> cases = {
      {"mid-step",
       {{"a", RunStatus::Running, {}, {}}},
       false,
       RunStatus::Failed,
       "Job execution interrupted",
       interrupted,
       std::nullopt,
       "job.failed"},
      {"after its steps",
       {{"a", RunStatus::Succeeded, 1500, {}}, {"b", RunStatus::Succeeded, 1600, {}}},
       false,
       RunStatus::Succeeded,
       "Recovered workflow completion from terminal step runs",
       std::nullopt,
       1600,
       "job.completed"},
      {"after a failed step",
       {{"a", RunStatus::Succeeded, 1500, {}}, {"b", RunStatus::Failed, 1600, "boom"}},
       false,
       RunStatus::Failed,
       "Recovered workflow failure from terminal step runs",
       "boom",
       1600,
       "job.failed"},
      {"its log holds its end",
       {{"a", RunStatus::Succeeded, 1500, {}}, {"b", RunStatus::Succeeded, 1600, {}}},
       true,
       RunStatus::Succeeded,
       "Workflow completed",
       std::nullopt,
       1700,
       ""},
      {"its record saved back Pending mid-step",
       {{"a", RunStatus::Succeeded, 1500, {}}, {"b", RunStatus::Running, {}, {}}},
       false,
       RunStatus::Failed,
       "Job execution interrupted",
       interrupted,
       std::nullopt,
       "job.failed",
       true},
      {"its record saved back Pending after its steps",
       {{"a", RunStatus::Succeeded, 1500, {}}, {"b", RunStatus::Succeeded, 1600, {}}},
       false,
       RunStatus::Succeeded,
       "Recovered workflow completion from terminal step runs",
       std::nullopt,
       1600,
       "job.completed",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_case();
    hook_calls.clear();
    engines_made = 0;
    define({step("a"), step("b")});
    // What a killed execution left: the run marked started, its step records, its events.
    job::JobRunEvent started{"r1",
                             "job",
                             "job.started",
                             1100,
                             std::nullopt,
                             RunStatus::Running,
                             "Workflow run started",
                             boost::json::object()};
    // Copied before the run is marked started, so that saving it later puts an outdated Pending
    // record over the Running one.
    const job::JobRun pending = run();
    ASSERT_TRUE(block_on(manager().mark_run_started("r1", 1100, {started})));
    for (const StepLeft& left : c.steps) {
      job::JobStepRun record;
      record.id = "r1:" + left.id;
      record.run_id = "r1";
      record.step_id = left.id;
      record.status = left.status;
      record.started_at = 1200;
      record.finished_at = left.finished_at;
      record.error = left.error;
      record.metrics = boost::json::object();
      block_on(manager().store.save_step_run(record));
    }
    if (c.end_logged)
      block_on(manager().store.append_run_event({"r1", "job", "job.completed", 1700, std::nullopt,
                                                 RunStatus::Succeeded, "Workflow completed",
                                                 boost::json::object()}));
    // From here the record alone looks like a run never started; started_before has to see the
    // "job.started" event or the step records to keep it from being executed.
    if (c.saved_back_pending) block_on(manager().store.save_run(pending));
    // Taken after the optional "job.completed" was added, so the difference checked below counts
    // only what the settle appends.
    const std::size_t logged_before = events().size();
    const job::JobTime before = clock;

    // Thrown even where the settle gives Succeeded: the caller learns that this call executed
    // nothing, and the run's new status is in the store.
    EXPECT_THROW(lifecycle(), job::RunAlreadyEnded);

    EXPECT_EQ(engines_made, 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(run().status, c.status);
    EXPECT_EQ(run().summary, c.summary);
    EXPECT_EQ(run().error, c.error);
    // A recovered end takes the last step's time, 1600, and a logged end takes its event's time,
    // 1700 rather than 1600. Only an interrupted run is stamped with the lifecycle's now, which
    // must be later than the clock noted before the call.
    if (c.finished_at) {
      EXPECT_EQ(run().finished_at, c.finished_at);
    } else {
      ASSERT_TRUE(run().finished_at);
      EXPECT_GT(job::job_time_diff(*run().finished_at, before), 0);
    }
    // Reads the file as well as the store's map, since a later process sees only the file.
    const std::string meta = testsupport::read_file(case_dir() + "/jobs/runs/r1/meta.json");
    EXPECT_NE(meta.find(std::string("\"status\":\"") + job::run_status_name(c.status) + "\""),
              std::string::npos)
        << meta;
    auto logged = events();
    EXPECT_EQ(logged.size(), logged_before + (c.end_event.empty() ? 0 : 1));
    EXPECT_EQ(end_events(), 1);
    if (!c.end_event.empty()) {
      EXPECT_EQ(logged.back().event_type, c.end_event);
      EXPECT_EQ(logged.back().timestamp, *run().finished_at);
    }
    // The steps it left unended ended with it, in their files too.
    for (const StepLeft& left : c.steps) {
      const auto step = manager().store.get_step_run("r1", left.id);
      ASSERT_TRUE(step);
      // In "mid-step", a was Running and so ends Failed at the run's own finish time; in the
      // saved-back case a keeps Succeeded and 1500 while b ends with the run.
      const bool unended = !job::run_status_is_terminal(left.status);
      EXPECT_EQ(step->status, unended ? c.status : left.status) << left.id;
      EXPECT_EQ(step->finished_at, unended ? run().finished_at : left.finished_at) << left.id;
      const std::string file = testsupport::read_file(manager().store.step_meta_file("r1", left.id));
      EXPECT_NE(file.find(std::string("\"status\":\"") + job::run_status_name(step->status) + "\""),
                std::string::npos)
          << file;
    }
    // The settle's warning, then the finish hook; no "Starting" line and no start hook, as
    // execute_locked_run is not entered.
    ASSERT_EQ(hook_calls.size(), 2U);
    // rfind with position 0 tests for a prefix; the rest of the message differs by case.
    EXPECT_EQ(hook_calls[0].rfind("warn: Job run r1 ", 0), 0U) << hook_calls[0];
    EXPECT_EQ(hook_calls[1], std::string("finished ") + job::run_status_name(c.status));
    EXPECT_FALSE(manager().is_job_active("job"));
  }
}

}  // namespace

namespace {

// Saves that meet the store lock another process holds past their wait (0 here): the execution fails, and
// the run is settled Failed once the lock is free again (the settle tries again a second later), its file
// and the store's map saying the same, the finish reported once; never left Running.
TEST_F(LifecycleTest, ARunWhoseSavesMeetABusyStoreIsSettledOnceItIsFree) {
  fresh_case();
  hook_calls.clear();
  define({step("a")});
  // With no wait, a save that finds the lock taken fails at once instead of outlasting the holder.
  manager().store.lock_wait_ms = 0;
  const std::string lock = manager().store.store_lock_file();
  const std::string held = lock + ".held";
  std::thread holder;
  // Called while the step runs, so the run has already started and the saves that follow the step
  // are the ones that meet the lock.
  during_step = [&](const job::WorkflowStepContext&) {
    // Starts the holder once, even if the hook is called again; assigning to a joinable
    // std::thread would end the program.
    if (holder.joinable()) return;
    // A separate process takes the lock because fcntl record locks belong to a process and do not
    // conflict within one. It holds the lock for 1.5 s, so with pauses of 1000 ms the settle's
    // first tries fail and one at about 2 s can succeed, within its five attempts.
    holder = std::thread([lock, held] {
      testsupport::RunOptions options;
      options.env["CI"] = std::nullopt;
      (void)testsupport::run({"python3", "-c",
                              "import fcntl, os, sys, time\n"
                              "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o644)\n"
                              "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
                              "open(sys.argv[2], 'w').close()\n"
                              "time.sleep(1.5)\n",
                              lock, held},
                             options);
    });
    // Keeps the step from returning until the marker file shows that the lock is held; otherwise
    // the saves could get in first and the run would succeed.
    testsupport::wait_until([&] { return std::filesystem::exists(held); }, testsupport::kLoadedMachineBoundMs,
                            10);
  };
  // Settling the run does not swallow the error: the lifecycle rethrows the one that ended the
  // execution.
  EXPECT_ANY_THROW(lifecycle());
  // Joined before any assertion that can leave the test, as destroying a joinable std::thread
  // terminates the process.
  if (holder.joinable()) holder.join();
  ASSERT_TRUE(std::filesystem::exists(held)) << "the holder never took the lock";
  EXPECT_EQ(run().status, RunStatus::Failed);
  EXPECT_EQ(run().summary, "Job execution crashed");
  const std::string meta = testsupport::read_file(case_dir() + "/jobs/runs/r1/meta.json");
  EXPECT_NE(meta.find("\"status\":\"Failed\""), std::string::npos) << meta;
  // Exactly one report: the failed execution had not reached its finish hook, so the settle makes
  // the call, and repeated tries do not repeat it.
  EXPECT_EQ(std::count(hook_calls.begin(), hook_calls.end(), std::string("finished Failed")), 1)
      << hook_calls.size();
  // Each try reads the log again before adding "job.failed", so several tries still leave a single
  // end event.
  EXPECT_EQ(end_events(), 1);
  EXPECT_FALSE(manager().is_job_active("job"));
}

}  // namespace
