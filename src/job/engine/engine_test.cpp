/*
 * Drives the workflow engine through scripted step handlers and compares what a run leaves behind:
 * its events, commits, step records, waits between attempts and final run record. A test defines
 * the steps, queues answers per step id in `script`, executes the run and then reads these traces
 * back through the harness. The answers must be queued before the execution that consumes them; a
 * step whose queue is empty succeeds by default. The table tests start each row with
 * `fresh_case()`, so that no row sees the events or calls of the one before. The last test needs
 * no run and checks the parsing of settings and waiting messages directly.
 */
#include "job/engine/engine.hpp"

#include <gtest/gtest.h>

#include "job/app/config.hpp"
#include "job/engine/test_harness.hpp"

namespace {

using enginetest::Answer;
using enginetest::fail;
using enginetest::step;
using enginetest::succeed;
using job::RetryPolicy;
using job::RunStatus;
using platform::block_on;
using Lines = std::vector<std::string>;
namespace json = boost::json;

// Adds nothing to the harness and only gives the suite its name. GoogleTest builds a new fixture
// object for each TEST_F, so scripted answers and recorded calls held in its members do not pass
// from one test to the next.
class EngineTest : public enginetest::EngineHarness {};

// Comparing written text makes the order of object members count, which the equality of two
// json::value objects ignores.
std::string write(const json::value& v) { return platform::json::write(v); }

// Takes the text by value because a coroutine keeps its parameters in its own frame: the task may
// run after the caller's string is gone.
platform::Task<job::WorkflowStepAnswer> refuse(std::string text) {
  co_return job::WorkflowStepAnswer::refused(std::move(text));
}

// Follows one step through two failures and a success, looking at the stored record at three
// moments: while a handler runs, at each commit and after the run.
TEST_F(EngineTest, RetriedStepLeavesItsEventsCommitsAndRecordInOrder) {
  // Three attempts with 500 ms between them, so the success queued third is the last one the
  // policy allows.
  define({step("fetch", RetryPolicy{3, 500})});
  std::string workspace = prepare();
  // The empty summary given to the success counts as none: its event falls back to "Step fetch
  // succeeded" and the final record has no summary.
  script["fetch"] = {fail("timeout"), fail("reset"),
                     succeed(json::object{{"rows", 3}}, "", {"fetched 3 rows"})};

  auto result = execute();
  ASSERT_TRUE(result.ok()) << result.text();

  // A line reads type, step id, status, message and data, with "-" where the event belongs to no
  // step. The two failures produce step.failed but no job.failed, because attempts were still
  // left.
  EXPECT_EQ(
      event_lines(),
      (Lines{
          R"(job.started|-|Running|Workflow run started|{"workflow_id":"wf","workflow_kind":"job.proposal"})",
          R"(step.started|fetch|Running|Step fetch started|{"step_kind":"test.step","attempt":1})",
          R"(step.failed|fetch|Failed|timeout|{"attempt":1})",
          R"(step.started|fetch|Running|Step fetch started|{"step_kind":"test.step","attempt":2})",
          R"(step.failed|fetch|Failed|reset|{"attempt":2})",
          R"(step.started|fetch|Running|Step fetch started|{"step_kind":"test.step","attempt":3})",
          R"(step.succeeded|fetch|Succeeded|Step fetch succeeded|{"attempt":3,"metrics":{"calls":3}})",
          R"(job.completed|-|Succeeded|Workflow completed|{"step_count":1})",
      }));
  // Three attempts make two waits: the delay lies between attempts, and none follows the last.
  EXPECT_EQ(sleeps, (std::vector<std::int32_t>{500, 500}));
  EXPECT_EQ(commits(workspace), (Lines{"tarnwick: initialize workspace", "tarnwick: step fetch failed",
                                       "tarnwick: step fetch failed", "tarnwick: step fetch succeeded"}));

  // The record as each attempt's handler found it (Running), as each commit found it, and at the end.
  ASSERT_EQ(calls.size(), 3U);
  // The log lines of one attempt. The record accumulates them, so a later attempt's record begins
  // with the lines of the earlier ones.
  const Lines attempt1 = {"attempt 1 started", "attempt 1 failed: timeout"};
  const Lines attempt2 = {"attempt 2 started", "attempt 2 failed: reset"};
  auto joined = [](Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Lines kept = joined(attempt1, attempt2);
  // Index i is the attempt number less one, which is also the number of failures before it.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& stored = calls[i].stored;
    ASSERT_TRUE(stored) << i;
    EXPECT_EQ(stored->status, RunStatus::Running);
    // A starting attempt does not count itself: the third one (i = 2) finds a retry_count of 2,
    // for the two failures before it.
    EXPECT_EQ(stored->retry_count, static_cast<std::int32_t>(i));
    // The finish time of the previous failure must be gone once the next attempt runs, or a
    // running step would look finished.
    EXPECT_FALSE(stored->finished_at);
    Lines earlier = i == 0 ? Lines{} : i == 1 ? attempt1 : kept;
    EXPECT_EQ(stored->logs, joined(earlier, {"attempt " + std::to_string(i + 1) + " started"}));
    // Event 0 is job.started, then each failed attempt adds a started and a failed event, so the
    // starts are at 1, 3 and 5.
    EXPECT_EQ(events()[1 + 2 * i].timestamp, stored->started_at)
        << "step.started carries the attempt's start";
  }
  ASSERT_EQ(checkpoint_step_runs.size(), 4U);  // the first commit of the workspace, then one per outcome
  // Index 0 is the workspace's first commit, so checkpoints 1 and 2 belong to the two failures.
  // Finding the Failed record there shows that it was saved before the commit was made.
  for (std::size_t i = 1; i <= 2; ++i) {
    const job::JobStepRun& failed = checkpoint_step_runs[i].at(0);
    EXPECT_EQ(failed.status, RunStatus::Failed);
    EXPECT_EQ(failed.retry_count, static_cast<std::int32_t>(i)) << "a failed attempt counts itself";
    EXPECT_EQ(failed.logs, i == 1 ? attempt1 : kept);
    // A failure message goes into both fields, so that the summary of a failed step tells its
    // reason.
    EXPECT_EQ(failed.error, failed.summary);
    EXPECT_TRUE(failed.finished_at);
  }

  job::JobStepRun final_record = *manager().store.get_step_run("r1", "fetch");
  EXPECT_EQ(final_record.id, "r1:fetch");
  EXPECT_EQ(final_record.status, RunStatus::Succeeded);
  // Stays at the two failures; the successful attempt adds nothing.
  EXPECT_EQ(final_record.retry_count, 2);
  // The handler's own log lines follow the engine's line for the attempt that returned them.
  EXPECT_EQ(final_record.logs, joined(kept, {"attempt 3 started", "fetched 3 rows"}));
  EXPECT_EQ(write(final_record.metrics), R"({"calls":3})");
  EXPECT_EQ(write(*final_record.output), R"({"rows":3})");
  // The success replaces the whole outcome: neither the summary nor the error of the second
  // failure, "reset", may survive in the record.
  EXPECT_FALSE(final_record.summary);
  EXPECT_FALSE(final_record.error);
  // The start time is that of the third attempt, not of the first, so the record's times span only
  // the last attempt.
  EXPECT_EQ(final_record.started_at, calls[2].stored->started_at);

  const job::WorkflowRunOutcome& outcome = result.value();
  // The outcome carries the run as stored after its last status change, not the copy made when it
  // was started.
  EXPECT_EQ(outcome.run, run());
  EXPECT_EQ(outcome.run.status, RunStatus::Succeeded);
  EXPECT_EQ(outcome.run.summary, "Workflow completed");
  EXPECT_EQ(outcome.workflow.id, "wf");
  EXPECT_EQ(outcome.outputs.keys(), Lines{"fetch"});
  // Three attempts still yield one step run, since they share the key "r1:fetch" and each save
  // replaces the one before.
  EXPECT_EQ(outcome.step_runs, std::vector<job::JobStepRun>{final_record});
  EXPECT_FALSE(manager().is_job_active("job"));
}

// Covers the parts that work without executing a run: the handler registry, the retry policy
// lookup, the stop texts and the defaults of the plain structs.
TEST_F(EngineTest, RegistryPoliciesAndDefaults) {
  job::WorkflowEngine e(manager());
  // Builds handlers that differ only in their refusal text, so that the text of an answer tells
  // which one was called.
  auto answering = [](const std::string& text) {
    return job::WorkflowStepHandler{"k", [text](const job::WorkflowStepContext&) { return refuse(text); }};
  };
  e.register_handler(answering("first"));
  e.register_handler(answering("second"));
  auto handler = e.handler_for_step(step("s", {}, {}, "k"));
  ASSERT_TRUE(handler);
  job::JobRun r;
  // The answer "second" shows that registering the same kind again replaced the first handler.
  EXPECT_EQ(block_on(handler->run(job::WorkflowStepContext(r, step("s")))).text(), "second");
  EXPECT_FALSE(e.handler_for_step(step("s", {}, {}, "never.registered")));

  EXPECT_EQ(job::WorkflowEngine::step_retry_policy(step("s")), (RetryPolicy{1, std::nullopt}));
  // The step's policy comes back as written, even with 0 attempts and a negative delay. The limits
  // are applied during execution, as the rows of RunsThatFail with such values show.
  EXPECT_EQ(job::WorkflowEngine::step_retry_policy(step("s", RetryPolicy{0, -5})), (RetryPolicy{0, -5}));

  auto yes = [] { return true; };
  EXPECT_EQ(job::WorkflowEngine::control_message(job::WorkflowExecutionControl()), std::nullopt);
  EXPECT_EQ(job::WorkflowEngine::control_message(job::WorkflowExecutionControl(yes)), "Workflow cancelled");
  EXPECT_EQ(job::WorkflowEngine::control_message(job::WorkflowExecutionControl({}, yes)),
            "Workflow force-stopped");
  // With both probes answering true the stronger request wins, so the order in which they are read
  // matters.
  EXPECT_EQ(job::WorkflowEngine::control_message(job::WorkflowExecutionControl(yes, yes)),
            "Workflow force-stopped");

  job::WorkflowStepResult result(json::value(1));
  EXPECT_FALSE(result.summary);
  EXPECT_EQ(write(result.metrics), "{}");
  EXPECT_TRUE(result.logs.empty());
  job::WorkflowStepContext context(r, step("s"));
  EXPECT_FALSE(context.resume_instruction);
  EXPECT_TRUE(context.step_outputs.empty());
  // Probes left out must still be callable: invoking an empty std::function would throw
  // std::bad_function_call.
  EXPECT_FALSE(context.control.should_cancel() || context.control.should_force_stop());

  // Each default hook has to return a task that completes; block_on would not come back from one
  // that never does.
  job::RunExecutionHooks hooks;
  block_on(hooks.on_run_started(job::JobDefinition{}, r));
  block_on(hooks.on_run_finished(job::JobDefinition{}, r));
  block_on(hooks.log_info("i"));
  block_on(hooks.log_warn("w"));
}

// A run whose job or workflow cannot be found must be refused before it is marked started, so
// neither its record nor its events may change.
TEST_F(EngineTest, RunsThatCannotBeResolvedAreLeftUntouched) {
  struct Case {
    const char* name;
    // Damages the store after the job was defined, removing one link of the chain from run to job
    // definition to workflow.
    std::function<void(job::SystemStore&)> change;
    std::string run_id;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"unknown run", [](job::SystemStore&) {}, "ghost", "Unknown job run: ghost"},
      {"definition gone", [](job::SystemStore& s) { s.definitions.erase("job"); }, "r1",
       "Unknown job definition: job"},
      {"no workflow_id", [](job::SystemStore& s) { s.definitions.find("job")->workflow_id.reset(); }, "r1",
       "Job job has no workflow_id"},
      {"workflow gone", [](job::SystemStore& s) { s.workflows.erase("wf"); }, "r1",
       "Unknown workflow definition: wf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_case();
    // The definition has to exist before the row's change, which erases or edits it.
    define({step("a")});
    c.change(manager().store);
    // The copy is taken after the change, so the later comparison sees only what execute_run did.
    // It is the defined run even in the "ghost" row, whose id matches no run.
    job::JobRun before = run();
    job::WorkflowEngine e = engine();
    // Called directly with the row's own run id, since the first row needs an unknown one.
    auto result = block_on(e.execute_run(c.run_id, now));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.text(), c.text);
    EXPECT_EQ(run(), before);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(calls.empty());
  }
}

// Runs that end Failed, either for want of a handler or because the attempts are used up. Each row
// lists every trace the failure leaves.
TEST_F(EngineTest, RunsThatFail) {
  struct Case {
    const char* name;
    std::vector<job::WorkflowStepDefinition> steps;
    std::map<std::string, std::deque<Answer>> script;
    std::string text;  // the failure, also the run's error
    Lines events;      // after "job.started"
    // Set to "Workflow step a failed" when the attempts run out, but absent when a handler is
    // missing, where no step was attempted.
    std::optional<std::string> summary;
    Lines step_runs;
    Lines commits;  // after the first one
    std::vector<std::int32_t> sleeps;
  };
  // In the first row step b gets a job.failed event but no step.started, no step run and no
  // commit, because its handler is looked up before an attempt begins. In the other rows 0 and -3
  // attempts both become one, and a delay of -5 leads to a second attempt without a call of the
  // sleeper.
  const std::vector<Case> cases = {
      {"a step kind without a handler",
       {step("a"), step("b", {}, json::object(), "test.unknown")},
       {},
       "No workflow step handler registered for kind test.unknown",
       {R"(step.started|a|Running|Step a started|{"step_kind":"test.step","attempt":1})",
        R"(step.succeeded|a|Succeeded|done a|{"attempt":1,"metrics":{"calls":1}})",
        R"(job.failed|b|Failed|No workflow step handler registered for kind test.unknown|{"step_kind":"test.unknown"})"},
       std::nullopt,
       {"a|Succeeded|0|attempt 1 started"},
       {"tarnwick: step a succeeded"},
       {}},
      {"max_attempts 0 makes one attempt",
       {step("a", RetryPolicy{0, 500})},
       {{"a", {fail("boom")}}},
       "boom",
       {R"(step.started|a|Running|Step a started|{"step_kind":"test.step","attempt":1})",
        R"(step.failed|a|Failed|boom|{"attempt":1})", R"(job.failed|a|Failed|boom|{})"},
       "Workflow step a failed",
       {"a|Failed|1|attempt 1 started / attempt 1 failed: boom"},
       {"tarnwick: step a failed"},
       {}},
      {"negative max_attempts makes one attempt",
       {step("a", RetryPolicy{-3, std::nullopt})},
       {{"a", {fail("boom")}}},
       "boom",
       {R"(step.started|a|Running|Step a started|{"step_kind":"test.step","attempt":1})",
        R"(step.failed|a|Failed|boom|{"attempt":1})", R"(job.failed|a|Failed|boom|{})"},
       "Workflow step a failed",
       {"a|Failed|1|attempt 1 started / attempt 1 failed: boom"},
       {"tarnwick: step a failed"},
       {}},
      {"a negative back-off retries at once; the last message wins",
       {step("a", RetryPolicy{2, -5}), step("b")},
       {{"a", {fail("first"), fail("second")}}},
       "second",
       {R"(step.started|a|Running|Step a started|{"step_kind":"test.step","attempt":1})",
        R"(step.failed|a|Failed|first|{"attempt":1})",
        R"(step.started|a|Running|Step a started|{"step_kind":"test.step","attempt":2})",
        R"(step.failed|a|Failed|second|{"attempt":2})", R"(job.failed|a|Failed|second|{})"},
       "Workflow step a failed",
       {"a|Failed|2|attempt 1 started / attempt 1 failed: first / attempt 2 started / attempt 2 failed: "
        "second"},
       {"tarnwick: step a failed", "tarnwick: step a failed"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_case();
    script = c.script;
    // Queued behind the row's failures, this success exposes one attempt too many: with
    // max_attempts 0, a second attempt would take it and the run would succeed. In the first row
    // it is the only answer of step a.
    script["a"].push_back(succeed(json::object{{"step", "a"}}, "done a"));
    define(c.steps);
    std::string workspace = prepare();
    auto result = execute();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.text(), c.text);
    Lines expected_events = {
        R"(job.started|-|Running|Workflow run started|{"workflow_id":"wf","workflow_kind":"job.proposal"})"};
    expected_events.insert(expected_events.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(event_lines(), expected_events);
    EXPECT_EQ(run().status, RunStatus::Failed);
    // The run's error is the same text that the caller receives, so a stored run explains its
    // failure without its events.
    EXPECT_EQ(run().error, c.text);
    EXPECT_EQ(run().summary, c.summary);
    EXPECT_EQ(step_run_lines(), c.step_runs);
    Lines expected_commits = {"tarnwick: initialize workspace"};
    expected_commits.insert(expected_commits.end(), c.commits.begin(), c.commits.end());
    EXPECT_EQ(commits(workspace), expected_commits);
    // Empty in all rows, also for the delay of 500 ms: with a single attempt there is nothing to
    // wait for.
    EXPECT_EQ(sleeps, c.sleeps);
    // A failed run has to release its job, as a completed one does.
    EXPECT_FALSE(manager().is_job_active("job"));
  }
}

// Stops asked before the run, during a step and ahead of a retry. A handler that is already
// running finishes and its outcome is recorded; the request takes effect at the next point where
// the probes are read.
TEST_F(EngineTest, StopRequests) {
  const std::string started_a =
      R"(step.started|a|Running|Step a started|{"step_kind":"test.step","attempt":1})";
  struct Case {
    const char* name;
    std::vector<job::WorkflowStepDefinition> steps;
    bool cancel_before, cancel_in_a, force_in_a;  // cancel asked before the run / while step a runs
    std::map<std::string, std::deque<Answer>> script;
    std::string text;
    Lines events;  // between "job.started" and "job.cancelled"
    Lines step_runs;
    Lines commits;  // after the first one
    std::vector<std::int32_t> sleeps;
  };
  // The last row fails attempt 1, waits 100 ms and then sees the force-stop. The step.cancelled
  // event names attempt 2, yet retry_count stays 1 and the logs hold no "attempt 2 started",
  // because the probes are read before the attempt is opened.
  const std::vector<Case> cases = {
      {"cancel asked before the run: no step starts",
       {step("a")},
       true,
       false,
       false,
       {},
       "Workflow cancelled",
       {},
       {},
       {},
       {}},
      {"cancel asked while step a runs: a is recorded, b never starts",
       {step("a"), step("b")},
       false,
       true,
       false,
       {},
       "Workflow cancelled",
       {started_a, R"(step.succeeded|a|Succeeded|Step a succeeded|{"attempt":1,"metrics":{"calls":1}})"},
       {"a|Succeeded|0|attempt 1 started"},
       {"tarnwick: step a succeeded"},
       {}},
      {"force-stop and cancel both asked: force-stop",
       {step("a"), step("b")},
       false,
       true,
       true,
       {},
       "Workflow force-stopped",
       {started_a, R"(step.succeeded|a|Succeeded|Step a succeeded|{"attempt":1,"metrics":{"calls":1}})"},
       {"a|Succeeded|0|attempt 1 started"},
       {"tarnwick: step a succeeded"},
       {}},
      {"force-stop seen before a retry cancels the step",
       {step("a", RetryPolicy{3, 100}), step("b")},
       false,
       false,
       true,
       {{"a", {fail("flaky")}}},
       "Workflow force-stopped",
       {started_a, R"(step.failed|a|Failed|flaky|{"attempt":1})",
        R"(step.cancelled|a|Cancelled|Workflow force-stopped|{"attempt":2})"},
       {"a|Cancelled|1|attempt 1 started / attempt 1 failed: flaky"},
       {"tarnwick: step a failed", "tarnwick: step a cancelled"},
       {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_case();
    script = c.script;
    define(c.steps);
    std::string workspace = prepare();
    cancel = c.cancel_before;
    // Runs while a handler is at work, which is how a request arrives in the middle of a step. It
    // holds the row by reference, so it must not be called after this pass of the loop.
    during_step = [this, &c](const job::WorkflowStepContext& context) {
      if (context.step.id != "a") return;
      // Or-ing keeps a request that was already made; a plain assignment would withdraw the cancel
      // that the first row asks before the run.
      cancel = cancel || c.cancel_in_a;
      force_stop = force_stop || c.force_in_a;
    };
    auto result = execute();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.text(), c.text);
    Lines expected = {
        R"(job.started|-|Running|Workflow run started|{"workflow_id":"wf","workflow_kind":"job.proposal"})"};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    // The run's event names no step, even when a step was cancelled too; that step has its own
    // event just before.
    expected.push_back("job.cancelled|-|Cancelled|" + c.text + "|{}");
    EXPECT_EQ(event_lines(), expected);
    EXPECT_EQ(step_run_lines(), c.step_runs);
    EXPECT_EQ(calls_of("b"), 0U);
    EXPECT_EQ(run().status, RunStatus::Cancelled);
    EXPECT_EQ(run().summary, c.text);
    // A stop is no failure of the run: its text goes into the summary and the error stays empty. A
    // cancelled step run, checked below, carries the text in both.
    EXPECT_FALSE(run().error);
    Lines expected_commits = {"tarnwick: initialize workspace"};
    expected_commits.insert(expected_commits.end(), c.commits.begin(), c.commits.end());
    EXPECT_EQ(commits(workspace), expected_commits);
    EXPECT_EQ(sleeps, c.sleeps);
    // Applies to the last row alone; elsewhere step a either succeeded or never started.
    if (auto a = manager().store.get_step_run("r1", "a"); a && a->status == RunStatus::Cancelled) {
      EXPECT_EQ(a->summary, c.text);
      EXPECT_EQ(a->error, c.text);
      // The times lie one clock reading apart, so the cancelled record has a start of its own
      // instead of keeping that of the failed attempt.
      EXPECT_EQ(a->started_at, a->finished_at.value() - 10) << "start and finish read in that order";
    }
  }
}

// Stops a run at its third step to ask for input, then executes the same run again with the
// answer. What the first execution stored must be enough to go on from.
TEST_F(EngineTest, WaitsForInputAndResumesWithoutRepeatingSucceededSteps) {
  // The extra spaces show which fields are trimmed: the waiting text becomes "which branch?",
  // while the step's error keeps the message as it came.
  const std::string request = "Analysis requires input:  which branch? ";
  define({step("a"), step("b"), step("c")});
  std::string workspace = prepare();
  script["b"] = {succeed(json::object{{"answer", 42}}, "b done")};
  script["c"] = {fail(request)};

  auto waiting = execute();
  // Waiting is a result and not a refusal, so callers must look at the run's status to tell it
  // from success.
  ASSERT_TRUE(waiting.ok()) << waiting.text();
  EXPECT_EQ(waiting.value().run.status, RunStatus::WaitingForInput);
  EXPECT_EQ(waiting.value().run.summary, "Waiting for input on step c: which branch?");
  EXPECT_EQ(waiting.value().run, run());
  EXPECT_EQ(waiting.value().outputs.keys(), (Lines{"a", "b"}));
  // Step c keeps a retry_count of 0, because an attempt that asks for input does not count as
  // failed.
  EXPECT_EQ(step_run_lines(),
            (Lines{"a|Succeeded|0|attempt 1 started", "b|Succeeded|0|attempt 1 started",
                   "c|WaitingForInput|0|attempt 1 started / attempt 1 waiting for input: which branch?"}));
  ASSERT_EQ(waiting.value().step_runs.size(), 3U);
  const job::JobStepRun& c_record = waiting.value().step_runs[2];
  EXPECT_EQ(c_record, *manager().store.get_step_run("r1", "c"));
  EXPECT_EQ(c_record.summary, "which branch?");
  EXPECT_EQ(c_record.error, request);
  EXPECT_FALSE(c_record.output);
  Lines lines = event_lines();
  ASSERT_GE(lines.size(), 3U);
  // The step's event comes before the run's. The wait consumes the attempt that asked, and no
  // retry follows.
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
            (Lines{R"(step.started|c|Running|Step c started|{"step_kind":"test.step","attempt":1})",
                   R"(step.waiting_for_input|c|WaitingForInput|which branch?|{"attempt":1})",
                   R"(job.waiting_for_input|c|WaitingForInput|which branch?|{})"}));
  EXPECT_EQ(commits(workspace).back(), "tarnwick: step c waiting for input");
  // A waiting run does not keep its job active.
  EXPECT_FALSE(manager().is_job_active("job"));

  // The user answers: only c runs again, with the instruction and the earlier outputs in step order.
  calls.clear();
  // Events of both executions go to the same log, so this count marks where those of the second
  // one begin.
  const std::size_t before = lines.size();
  // The one scripted answer of step c is used up, so this time it succeeds by default.
  auto resumed = execute("use main");
  ASSERT_TRUE(resumed.ok()) << resumed.text();
  ASSERT_EQ(calls.size(), 1U);
  const job::WorkflowStepContext& context = calls[0].context;
  EXPECT_EQ(context.step.id, "c");
  EXPECT_EQ(context.resume_instruction, "use main");
  EXPECT_EQ(context.run.status, RunStatus::Running);
  // Steps a and b did not run in this execution; their outputs are read back from their stored
  // step runs.
  EXPECT_EQ(context.step_outputs.keys(), (Lines{"a", "b"}));
  EXPECT_EQ(write(*context.step_outputs.find("b")), R"({"answer":42})");
  lines = event_lines();
  // The run is announced as job.resumed, and attempts of step c are counted from 1 again. The
  // final step_count of 3 includes the two skipped steps.
  EXPECT_EQ(
      Lines(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
      (Lines{
          R"(job.resumed|-|Running|Workflow run resumed|{"workflow_id":"wf","workflow_kind":"job.proposal"})",
          R"(step.started|c|Running|Step c started|{"step_kind":"test.step","attempt":1})",
          R"(step.succeeded|c|Succeeded|Step c succeeded|{"attempt":1,"metrics":{"calls":1}})",
          R"(job.completed|-|Succeeded|Workflow completed|{"step_count":3})"}));
  EXPECT_EQ(resumed.value().run.status, RunStatus::Succeeded);
  EXPECT_EQ(resumed.value().outputs.keys(), (Lines{"a", "b", "c"}));
  std::vector<std::string> collected;
  for (const auto& s : resumed.value().step_runs)
    collected.push_back(s.step_id + ":" + job::run_status_name(s.status));
  EXPECT_EQ(collected, (Lines{"a:Succeeded", "b:Succeeded", "c:Succeeded"}));
}

// Only a waiting run is resumed. A failed one begins anew, repeating even the steps that had
// succeeded.
TEST_F(EngineTest, AFinishedRunIsStartedAgainFromItsFirstStep) {
  define({step("a"), step("b")});
  script["b"] = {fail("broken")};
  ASSERT_FALSE(execute().ok());
  ASSERT_EQ(run().status, RunStatus::Failed);
  auto again = execute();
  ASSERT_TRUE(again.ok()) << again.text();
  // Once per execution, although its success from the first one was still stored.
  EXPECT_EQ(calls_of("a"), 2U);
  EXPECT_EQ(again.value().step_runs.size(), 2U);
  // The first execution wrote six events, at 0 to 5: job.started, two for step a, two for step b
  // and job.failed. Index 6 is thus the first event of the second execution.
  EXPECT_EQ(
      event_lines().at(6),
      R"(job.started|-|Running|Workflow run started|{"workflow_id":"wf","workflow_kind":"job.proposal"})");
}

// With no steps the run passes from started to completed, and the result is a success with no step
// runs.
TEST_F(EngineTest, AWorkflowWithoutStepsCompletes) {
  define({});
  auto result = execute();
  ASSERT_TRUE(result.ok()) << result.text();
  EXPECT_EQ(
      event_lines(),
      (Lines{
          R"(job.started|-|Running|Workflow run started|{"workflow_id":"wf","workflow_kind":"job.proposal"})",
          R"(job.completed|-|Succeeded|Workflow completed|{"step_count":0})"}));
  EXPECT_EQ(run().status, RunStatus::Succeeded);
  EXPECT_TRUE(result.value().step_runs.empty());
}

// Decides what happens to a request for input under each mix of settings. Best effort is
// considered first, then disabled waiting, and waiting is what remains.
TEST_F(EngineTest, RequestsForInputContinueWaitOrFail) {
  const std::string request = "Analysis requires input: the target file";
  const json::object best_effort{{"best_effort_on_missing_input", true}};
  const json::object no_best_effort{{"best_effort_on_missing_input", false}};
  const json::object no_waiting{{"disable_waiting_for_input", true}};
  struct Case {
    const char* name;
    json::object step_config, job_config;
    std::string job_kind = "job.proposal";
    std::string step_id = "s";
    std::optional<RetryPolicy> policy;
    std::string message;  // empty: the request above
    RunStatus expected;
    std::size_t attempts = 1;
  };
  // A step's boolean beats the job's, and a value such as the text "true" is passed over as if it
  // were missing. Without a setting, only the job kind together with the step id can choose best
  // effort. Where waiting is disabled, the request is an ordinary failure, so a policy of two
  // attempts repeats it.
  const std::vector<Case> cases = {
      {"no settings: wait", {}, {}, "job.proposal", "s", {}, "", RunStatus::WaitingForInput},
      {"job config: best effort", {}, best_effort, "job.proposal", "s", {}, "", RunStatus::Succeeded},
      {"job profile_metadata: best effort",
       {},
       {{"profile_metadata", best_effort}},
       "job.proposal",
       "s",
       {},
       "",
       RunStatus::Succeeded},
      {"step_metadata of the step config: best effort",
       {{"step_metadata", best_effort}},
       {},
       "job.proposal",
       "s",
       {},
       "",
       RunStatus::Succeeded},
      {"step false beats job true: wait",
       no_best_effort,
       best_effort,
       "job.proposal",
       "s",
       {},
       "",
       RunStatus::WaitingForInput},
      {"a setting that is not a boolean counts as absent",
       {{"best_effort_on_missing_input", "true"}},
       {},
       "job.proposal",
       "s",
       {},
       "",
       RunStatus::WaitingForInput},
      {"controller step with locate: best effort",
       {},
       {},
       "job.controller",
       "locate_sources",
       {},
       "",
       RunStatus::Succeeded},
      {"controller step with search: best effort",
       {},
       {},
       "job.controller",
       "web-search",
       {},
       "",
       RunStatus::Succeeded},
      {"controller step with neither: wait",
       {},
       {},
       "job.controller",
       "draft",
       {},
       "",
       RunStatus::WaitingForInput},
      {"locate in a job that is no controller: wait",
       {},
       {},
       "job.proposal",
       "locate",
       {},
       "",
       RunStatus::WaitingForInput},
      {"waiting disabled and best effort: best effort",
       {{"disable_waiting_for_input", true}, {"best_effort_on_missing_input", true}},
       {},
       "job.proposal",
       "s",
       {},
       "",
       RunStatus::Succeeded},
      {"waiting disabled in the job profile: fail",
       {},
       {{"profile_metadata", no_waiting}},
       "job.proposal",
       "s",
       {},
       "",
       RunStatus::Failed},
      {"waiting disabled with two attempts: retried, then fail",
       no_waiting,
       {},
       "job.proposal",
       "s",
       RetryPolicy{2, std::nullopt},
       "",
       RunStatus::Failed,
       2},
      {"the prefix without its space is an ordinary failure",
       {},
       best_effort,
       "job.proposal",
       "s",
       {},
       "Analysis requires input:the target file",
       RunStatus::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_case();
    std::string message = c.message.empty() ? request : c.message;
    // Two equal answers cover the one row with two attempts. In the others the second stays
    // unused, and the count of calls shows that no retry took place.
    script[c.step_id] = {fail(message), fail(message)};
    // The step "next" tells whether the run went on: it is called only when the request ended in a
    // best-effort success.
    define({step(c.step_id, c.policy, c.step_config), step("next")}, c.job_config, c.job_kind);
    auto result = execute();
    EXPECT_EQ(run().status, c.expected);
    EXPECT_EQ(calls_of(c.step_id), c.attempts);
    EXPECT_EQ(calls_of("next"), c.expected == RunStatus::Succeeded ? 1U : 0U);
    if (c.expected == RunStatus::Failed) {
      ASSERT_FALSE(result.ok());
      // The caller gets the handler's message with its prefix, not the trimmed waiting text.
      EXPECT_EQ(result.text(), message);
      EXPECT_EQ(run().error, message);
    } else {
      EXPECT_TRUE(result.ok());
    }
  }
}

// A best-effort step counts as succeeded with a made-up output, which later steps receive like any
// other.
TEST_F(EngineTest, BestEffortRecordsAndHandsOnItsPlaceholder) {
  define({step("locate", {}, json::object{{"best_effort_on_missing_input", true}}), step("next")});
  std::string workspace = prepare();
  script["locate"] = {fail("Analysis requires input:   a ; b;; c  ")};
  auto result = execute();
  ASSERT_TRUE(result.ok()) << result.text();

  // Only the ends of the message are trimmed, so "a ; b;; c" keeps its inner spacing, while
  // missing_inputs holds the parts between semicolons, trimmed and without the empty one.
  const std::string placeholder =
      R"({"status":"best_effort_missing_input","step_id":"locate","message":"a ; b;; c",)"
      R"("missing_inputs":["a","b","c"],"review_queued":true})";
  job::JobStepRun record = *manager().store.get_step_run("r1", "locate");
  EXPECT_EQ(record.status, RunStatus::Succeeded);
  EXPECT_EQ(record.retry_count, 0);
  EXPECT_EQ(record.logs,
            (Lines{"attempt 1 started", "attempt 1 continued best-effort after missing input: a ; b;; c"}));
  EXPECT_EQ(write(record.metrics), "{}");
  EXPECT_EQ(record.summary, "Best-effort continuation after missing input: a ; b;; c");
  EXPECT_EQ(write(*record.output), placeholder);
  // The request is not kept as an error, since the step succeeded; the summary and the log line
  // still tell what was missing.
  EXPECT_FALSE(record.error);
  // Index 2 follows job.started and step.started. The flag in the data sets this event apart from
  // a normal success, which carries metrics instead.
  EXPECT_EQ(event_lines().at(2),
            "step.succeeded|locate|Succeeded|Best-effort continuation after missing input: a ; b;; c|"
            R"({"attempt":1,"best_effort_missing_input":true})");
  // One call per step: the request did not cause another attempt of "locate".
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(write(*calls[1].context.step_outputs.find("locate")), placeholder);
  EXPECT_EQ(commits(workspace), (Lines{"tarnwick: initialize workspace",
                                       "tarnwick: step locate continued best-effort after missing input",
                                       "tarnwick: step next succeeded"}));
  EXPECT_EQ(event_lines().back(), R"(job.completed|-|Succeeded|Workflow completed|{"step_count":2})");
}

// Plain functions over text and JSON, so the test needs neither a store nor a workspace.
TEST(JobConfigTest, MissingInputSettingsAndWaitingTexts) {
  struct TextCase {
    std::string message;
    std::optional<std::string> waiting;
  };
  // A request with nothing but white space after the prefix is still a request and gives an empty
  // text, which differs from none. The prefix must match exactly from the first character: other
  // case, a missing space or a leading space makes the message an ordinary one.
  for (const TextCase& c : std::vector<TextCase>{{"Analysis requires input: x ", "x"},
                                                 {"Analysis requires input: \t\n", ""},
                                                 {"Analysis requires input:x", std::nullopt},
                                                 {"analysis requires input: x", std::nullopt},
                                                 {" Analysis requires input: x", std::nullopt}})
    EXPECT_EQ(job::waiting_for_input_message(c.message), c.waiting) << c.message;

  EXPECT_EQ(job::waiting_message_items(" a ;\tb;; c\n"), (Lines{"a", "b", "c"}));
  EXPECT_EQ(job::waiting_message_items(""), Lines{});
  // Parts that are empty after trimming are dropped, so a message of separators alone names no
  // inputs.
  EXPECT_EQ(job::waiting_message_items(" ; ;"), Lines{});

  struct ConfigCase {
    const char* config;
    std::optional<bool> answer;
  };
  // The setting may stand at the top or inside metadata objects, also one within another. A value
  // that is not a boolean does not end the search: in the row with "yes" the answer is the false
  // found in profile_metadata.
  for (const ConfigCase& c : std::vector<ConfigCase>{
           {R"({})", std::nullopt},
           {R"(null)", std::nullopt},
           {R"({"disable_waiting_for_input":true})", true},
           {R"({"step_metadata":{"disable_waiting_for_input":false}})", false},
           {R"({"metadata":{"disable_waiting_for_input":true}})", true},
           {R"({"profile_metadata":{"metadata":{"disable_waiting_for_input":true}}})", true},
           {R"({"disable_waiting_for_input":"yes","profile_metadata":{"disable_waiting_for_input":false}})",
            false},
           {R"({"disable_waiting_for_input":null})", std::nullopt},
       }) {
    json::value config = platform::json::parse(c.config);
    EXPECT_EQ(job::disable_waiting_for_input_in_job_config(config), c.answer) << c.config;
    // Reuses the row for the other setting by renaming the key, since both are looked up by the
    // same rules.
    std::string other = c.config;
    // The name replaced is 25 characters long. The loop is needed because one row holds it twice,
    // and it ends because the new name does not contain the old one.
    for (std::size_t at; (at = other.find("disable_waiting_for_input")) != std::string::npos;)
      other.replace(at, 25, "best_effort_on_missing_input");
    EXPECT_EQ(job::best_effort_on_missing_input_in_job_config(platform::json::parse(other)), c.answer)
        << other;
  }
}

}  // namespace
