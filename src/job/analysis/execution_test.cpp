/*
 * Runs analysis requests through execute_analysis_request and through the default executor,
 * blocking on each until its one outcome is there. The policy tests use small made-up executors
 * that answer after a delay or raise, so time-outs, budgets and failure texts can be checked
 * without a model. The dispatch tests choose the runner by execution mode and tell the routes
 * apart by the text that comes back. The last one starts a real shell command under a fake model
 * server and checks by process id that a time-out ends it.
 */
#include "job/analysis/execution.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/testing.hpp"
#include "job/analysis/journal.hpp"
#include "support/pace.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

namespace json = boost::json;
using job::AnalysisExecution;
using job::AnalysisOutcome;
using job::AnalysisPolicy;
using job::AnalysisRequest;
using platform::Task;
using platform::json::write;

// The metadata plays no part in the journal's path, so a test can call request() again without it
// to work out the path named in a message.
AnalysisRequest request(json::value metadata = json::object{}) {
  AnalysisRequest r;
  r.job_id = "j";
  r.run_id = "r";
  r.step_id = "s1";
  r.model = "m";
  r.cwd = "/suite/books/b1";
  r.metadata = std::move(metadata);
  return r;
}

// An executor that answers after `ms` with the given total of tokens (none: no usage).
job::AnalysisExecutor answering(std::int64_t ms, std::optional<std::int32_t> total = std::nullopt) {
  // `total` is read after the sleep, out of the lambda object itself, so the executor holding the
  // lambda must stay alive until the coroutine ends.
  return {[ms, total](AnalysisRequest) -> Task<AnalysisOutcome> {
    co_await platform::sleep_ms(ms);
    AnalysisExecution e{.model = "m", .content = "done"};
    // The whole count goes into the first argument and zero into the second, so the total the
    // budget sees equals `total`: 1001 gives 1001.
    if (total) e.usage = ai::usage(*total, 0);
    co_return e;
  }};
}

job::AnalysisExecutor raising(std::exception_ptr error) {
  return {[error](AnalysisRequest) -> Task<AnalysisOutcome> {
    // The co_await also makes this lambda a coroutine. Without it the error would leave the plain
    // call instead of coming out of the awaited task.
    co_await platform::sleep_ms(0);
    std::rethrow_exception(error);
  }};
}

// The step id is fixed to "s1", the same as in request(), so the id in a message and the one in
// the journal's path agree.
AnalysisOutcome run(job::AnalysisExecutor executor, AnalysisRequest r, AnalysisPolicy policy) {
  return platform::block_on(job::execute_analysis_request(std::move(executor), std::move(r), policy, "s1"));
}

// The flag is given as the string "true" here and the outcome is still a failure: only a JSON
// boolean turns best effort on.
TEST(AnalysisExecutionPolicy, TimeOutCancelsTheExecutorAndNamesTheJournal) {
  const auto started = std::chrono::steady_clock::now();
  AnalysisOutcome out = run(answering(2 * std::int64_t{testsupport::kLoadedMachineBoundMs}),
                            request(json::object{{"best_effort_on_timeout", "true"}}), {.timeout_ms = 50});
  // Before the executor's own answer past a hung run's bound: the time-out cancelled it.
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.text(), "Analysis step s1 timed out after 50ms (tool journal: " +
                            job::analysis_tool_journal_path(request()) + ")");
}

// The executor would report 5000 tokens against a cap of 10, but only after 10 seconds. The
// time-out at 50 ms comes first, so that usage never arrives and the budget has nothing to refuse.
TEST(AnalysisExecutionPolicy, BestEffortOnTimeOutAlsoFromNestedStepMetadata) {
  AnalysisOutcome out =
      run(answering(10000, 5000),
          request(json::object{{"step_metadata", json::object{{"best_effort_on_timeout", true}}}}),
          {.timeout_ms = 50, .max_total_tokens = 10});
  ASSERT_TRUE(out.ok()) << out.text();
  EXPECT_EQ(out.value().content,
            "Analysis step s1 timed out after 50ms; continuing because `best_effort_on_timeout` is enabled. "
            "Inspect workspace artifacts and blockers for the bounded result.");
  EXPECT_EQ(out.value().model, "m");
  EXPECT_FALSE(out.value().usage);
  // Compared as written text, so the order of the keys is checked along with their values.
  EXPECT_EQ(write(out.value().metadata),
            R"({"job_id":"j","run_id":"r","step_id":"s1","best_effort_on_timeout":true,"timeout_ms":50,)"
            R"("tool_call_journal_path":")" +
                job::analysis_tool_journal_path(request()) + R"("})");
}

TEST(AnalysisExecutionPolicy, OutcomesBecomeOneValue) {
  struct Case {
    std::string name;
    job::AnalysisExecutor executor;
    json::value metadata;
    AnalysisPolicy policy;
    std::string expected;  // "ok" or the message
  };
  // Limits are tested at their edge: 1000 tokens pass a cap of 1000 and 1001 do not. The first
  // case answers after 100 ms although its metadata says 1 ms, which shows that only the policy's
  // time-out is enforced. In the last case the executor itself raises a time-out error with no
  // policy bound, so it counts as any other raised error and the best-effort flag changes nothing.
  const Case cases[] = {
      {"no policy bound: metadata time-out ignored",
       answering(100),
       json::object{{"timeout_ms", 1}},
       {},
       "ok"},
      {"budget at its cap", answering(0, 1000), json::object{}, {.max_total_tokens = 1000}, "ok"},
      {"budget over its cap",
       answering(0, 1001),
       json::object{},
       {.max_total_tokens = 1000},
       "Analysis exceeded token budget: 1001 > 1000"},
      {"no usage passes a budget", answering(0), json::object{}, {.max_total_tokens = 0}, "ok"},
      {"executor's own failure text",
       {[](AnalysisRequest) -> Task<AnalysisOutcome> {
         // A refusal is returned, not raised, so its text arrives without the "Analysis execution
         // failed: " prefix.
         co_return AnalysisOutcome::refused("Model not found: m");
       }},
       json::object{},
       {.timeout_ms = 5000},
       "Model not found: m"},
      {"raised failure",
       raising(std::make_exception_ptr(platform::Failure("boom"))),
       json::object{},
       {.timeout_ms = 5000},
       "Analysis execution failed: Failure(boom)"},
      {"time-out error without a policy bound",
       raising(std::make_exception_ptr(platform::TimeoutError())),
       json::object{{"best_effort_on_timeout", true}},
       {},
       "Analysis execution failed: Timeout"},
  };
  for (const auto& c : cases) {
    AnalysisOutcome out = run(c.executor, request(c.metadata), c.policy);
    EXPECT_EQ(out.ok() ? "ok" : out.text(), c.expected) << c.name;
  }
  EXPECT_EQ(job::policy_budget_exceeded(AnalysisExecution{.usage = ai::usage(7, 0)}, {.max_total_tokens = 6}),
            "Analysis exceeded token budget: 7 > 6");
}

TEST(AnalysisExecutionPolicy, RequestSettings) {
  // Fractions are cut off (2500.7 gives 2500), numbers past the 32-bit range stop at its maximum,
  // and a numeric string counts as absent. A negative value comes through unchanged, so a caller
  // of this function must expect one.
  const std::pair<json::value, std::optional<std::int32_t>> timeouts[] = {
      {json::object{{"timeout_ms", 2500.7}}, 2500},
      {json::object{{"timeout_ms", "2500"}}, std::nullopt},
      {json::object{{"step_metadata", json::object{{"timeout_ms", -3}}}}, -3},
      {json::object{{"timeout_ms", 1e12}}, 2147483647},
      {json::object{}, std::nullopt},
  };
  for (const auto& [metadata, expected] : timeouts)
    EXPECT_EQ(job::analysis_request_timeout_ms(request(metadata)), expected) << write(metadata);
  // Surrounding white space is ignored but case is not: " acp\n" matches and "ACP" does not.
  EXPECT_TRUE(job::acp_analysis_execution_requested(" acp\n"));
  EXPECT_FALSE(job::acp_analysis_execution_requested("ACP"));
  EXPECT_FALSE(job::acp_analysis_execution_requested(std::nullopt));
  EXPECT_TRUE(job::provider_execution_requested(" Extension.Task "));
  EXPECT_FALSE(job::provider_execution_requested("acp-session"));
  EXPECT_FALSE(job::provider_execution_requested("local"));
}

TEST(AnalysisExecutionDispatch, ByExecutionMode) {
  // No provider is written into this home, so the local runner stops at "Model not found". That
  // text marks the local route without any agent having to run.
  support::TempHome home;
  testsupport::TempDir work;
  std::vector<std::string> acp_calls;
  // Keeps the mode as it was received. The check for " acp " with its spaces shows that trimming
  // serves only the choice of runner and the request is passed on unaltered.
  job::AnalysisRunner acp = [&acp_calls](AnalysisRequest r) -> Task<AnalysisOutcome> {
    acp_calls.push_back(*r.execution_mode);
    co_return AnalysisExecution{.model = "agent", .content = "patched"};
  };
  job::AnalysisExecutor executor = job::default_analysis_executor(acp);
  auto dispatch = [&](std::optional<std::string> mode) {
    AnalysisRequest r = request();
    r.cwd = work.path();
    r.home = home.path();
    r.model = "nosuch/model";
    r.execution_mode = std::move(mode);
    AnalysisOutcome out = platform::block_on(executor.execute(r));
    return out.ok() ? out.value().content : out.text();
  };
  EXPECT_EQ(dispatch(" acp "), "patched");
  EXPECT_EQ(acp_calls, std::vector<std::string>{" acp "});
  EXPECT_EQ(dispatch("Extension.Task"),
            "Extension task execution requires execution_target or exactly one registered provider target");
  EXPECT_EQ(dispatch("ACP"), "Model not found: nosuch/model");
  EXPECT_EQ(dispatch(std::nullopt), "Model not found: nosuch/model");
  // Still one call after three more dispatches, so neither "ACP" nor an absent mode reached the
  // ACP runner.
  EXPECT_EQ(acp_calls.size(), 1u);
  AnalysisRequest r = request();
  r.execution_mode = "acp";
  // The temporary executor lives until the end of this full expression, and block_on finishes the
  // coroutine within it.
  AnalysisOutcome missing = platform::block_on(job::default_analysis_executor().execute(r));
  EXPECT_EQ(missing.text(), job::kAcpRunnerMissing);
}

// The policy's time-out cancels a local agent in the middle of a shell command: the command's process
// group ends with it, nothing outlives the step. The time-out leaves the shell room to start on a loaded
// machine (CI runs the suite beside builds).
TEST(AnalysisExecutionDispatch, TimedOutLocalAgentLeavesNoChildBehind) {
  support::TempHome home;
  testsupport::TempDir work;
  support::with_fake_server([&](testsupport::FakeHttpServer& s) -> Task<void> {
    support::write_fake_provider(home.path(), s.url() + "/v1");
    // The shell puts `sleep 60` in the background, writes its process id to child.pid and waits,
    // so the time-out strikes while the command runs. Ending the shell alone would leave the sleep
    // behind, which is what the test looks for.
    s.push(agent::testing::tool_reply(
        {{"c1", "execute_command",
          write(json::object{{"command", "sleep 60 & echo $! > child.pid; wait"}})}}));
    AnalysisRequest r = request();
    // Has to be a real folder, since the command writes child.pid into its working directory.
    r.cwd = work.path();
    r.home = home.path();
    r.model = "fake/m";
    r.tool_contract = job::default_analysis_tool_contract(true);
    AnalysisOutcome out = co_await job::execute_analysis_request(job::default_analysis_executor(), r,
                                                                 {.timeout_ms = 4000}, "s1");
    EXPECT_FALSE(out.ok());
    // rfind with position 0 can match only at the start, so this is a prefix check. The journal's
    // path after it is left open.
    EXPECT_EQ(out.text().rfind("Analysis step s1 timed out after 4000ms (tool journal: ", 0), 0u)
        << out.text();
  });
  const std::string pid_text = testsupport::read_file(work.file("child.pid"));
  // An empty text would mean the command never got as far as writing its id; the test would then
  // prove nothing, and stoi would throw.
  ASSERT_FALSE(pid_text.empty());
  const pid_t pid = std::stoi(pid_text);
  // Signal 0 delivers nothing and only asks whether the process exists. An ended child still
  // counts as existing until it is reaped, hence the polling instead of a single look.
  EXPECT_TRUE(testsupport::wait_until([&] { return ::kill(pid, 0) != 0; }))
      << "child " << pid << " outlived the step";
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
