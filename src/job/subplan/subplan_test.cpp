// Adaptive verdicts of analysis steps run end to end: a real store and workflow engine, analysis steps
// answered from a queue of scripted replies, child subplans compiled by a fake compiler and run in process
// (or through a fake child-run executor).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "job/analysis/model.hpp"
#include "job/analysis/test_json.hpp"
#include "job/engine/run_events.hpp"
#include "job/subplan/followup.hpp"
#include "job/subplan/test_harness.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

using job::RunStatus;
using platform::json::parse;
using subplantest::analysis_step;
using subplantest::kCompleted;

using jobtest::keys_of;

// Tells the extra model calls (judgments and fills) from a step's own call by the shape of the
// request: the one skill, tools off and web search off must all hold. The tests use it to check
// which kind of call took which reply from the shared queue.
bool adaptive(const job::AnalysisRequest& r) {
  return r.preferred_skills == std::vector<std::string>{"analysis-adaptation"} && !r.enable_tools &&
         !r.web_search;
}

// Writes to the first candidate path for the root. The parent directories are created first
// because neither a run workspace nor a case's home has to contain them yet.
void write_config(const std::string& root, const std::string& text) {
  std::string path = job::tarnwick_config_path_candidates(root, std::nullopt).front();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testsupport::write_file(path, text);
}

class SubplanTest : public subplantest::SubplanHarness {
 protected:
  // The harness has to be set up before a case is opened in it. Tests that loop over a table call
  // fresh_case again for each row, so rows don't share runs, proposals or config files.
  void SetUp() override {
    SubplanHarness::SetUp();
    fresh_case();
  }
};

// The second substep has a title but no prompt on purpose: the compiled step is later expected to
// carry "Sum up" as its prompt, so the title stands in for a missing one.
constexpr const char* kTwoSubsteps =
    R"({"verdict":"needs_subplan","summary":"Split the survey",)"
    R"("suggested_substeps":[{"title":"Collect","prompt":"Collect the notes"},{"title":"Sum up"}]})";

TEST_F(SubplanTest, NeedsSubplanRunsAChildOneLevelDeeperAndReportsIntoTheParentStep) {
  define_run({analysis_step("plan", "Survey the field")});
  // Replies are taken strictly in call order: the plan step's verdict, step_1's answer, its
  // judgment, step_2's answer, its judgment. The plan step needs no judgment because its content
  // already is a verdict.
  replies = {kTwoSubsteps, "Notes collected", kCompleted, "Summed up", kCompleted};
  auto outcome = run_r1();
  ASSERT_TRUE(outcome.ok()) << outcome.text();
  EXPECT_EQ(outcome.value().run.status, RunStatus::Succeeded);
  // An empty queue proves that each scripted call was made. One call too many would have been
  // answered with the failure "no scripted reply".
  EXPECT_TRUE(replies.empty());

  // Has to be an ASSERT, since the next line indexes the list.
  ASSERT_EQ(children().size(), 1U);
  job::JobRun child = children()[0];
  EXPECT_EQ(child.depth, 1);
  EXPECT_EQ(child.parent_run_id, "r1");
  EXPECT_EQ(child.parent_step_id, "plan");
  EXPECT_EQ(platform::json::write(child.trigger.to_json()), R"(["Custom","analysis-subplan"])");
  EXPECT_EQ(child.status, RunStatus::Succeeded);
  std::vector<std::string> child_steps;
  for (const auto& s : manager().store.list_step_runs(child.id)) child_steps.push_back(s.step_id);
  // The substeps in the reply carry no ids, so these are numbered by position, starting at 1.
  EXPECT_EQ(child_steps, (std::vector<std::string>{"step_1", "step_2"}));

  const boost::json::value& output = outcome.value().outputs.find("plan")[0];
  // Comparing vectors pins the order of the keys as well as their names. The first pass's own
  // fields stay, and the three child fields follow them.
  EXPECT_EQ(keys_of(output), (std::vector<std::string>{"status", "model", "content", "conversation_id",
                                                       "report_artifact_id", "result_artifact_id", "usage",
                                                       "child_job_id", "child_run_id", "child_outputs"}));
  EXPECT_EQ(output.at("status"), "subplanned");
  // The scripted execution sets only the model and the content, so the conversation id is written
  // as null and its key is still present.
  EXPECT_EQ(output.at("conversation_id"), nullptr);
  EXPECT_EQ(output.at("child_run_id"), boost::json::value(child.id));
  EXPECT_EQ(output.at("child_job_id"), boost::json::value(child.job_id));
  EXPECT_EQ(keys_of(output.at("child_outputs")), (std::vector<std::string>{"step_1", "step_2"}));
  auto step = manager().store.get_step_run("r1", "plan");
  ASSERT_TRUE(step);
  EXPECT_EQ(step->summary, "Analysis requested and completed a child subplan");

  // The parent's child-run events, in order, with their data keys.
  std::vector<std::string> child_events;
  // Other events of the parent run may lie between these, so only the "child_run." ones are kept.
  // Their relative order is what the comparison checks.
  for (const auto& e : events()) {
    if (!e.event_type.starts_with("child_run.")) continue;
    child_events.push_back(e.event_type + "|" + job::run_status_name(*e.status) + "|" + e.message);
    EXPECT_EQ(keys_of(e.data), (std::vector<std::string>{"child_job_id", "child_run_id", "child_family"}));
    EXPECT_EQ(e.data.at("child_family"), "generic");
  }
  EXPECT_EQ(child_events, (std::vector<std::string>{
                              "child_run.started|Running|Child run " + child.id + " started for step plan",
                              "child_run.succeeded|Succeeded|Child run " + child.id + " completed"}));

  // Only the confirmed proposal is stored, with the compiled ids and the child's policy.
  auto proposals = manager().store.list_job_proposals();
  ASSERT_EQ(proposals.size(), 1U);
  EXPECT_EQ(proposals[0].status, job::JobProposalStatus::Confirmed);
  EXPECT_EQ(proposals[0].job_id, child.job_id);
  EXPECT_EQ(proposals[0].tags, (std::vector<std::string>{"job", "adaptive-subplan"}));
  EXPECT_EQ(proposals[0].title, "Split the survey");
  // Title used as the prompt, as the reply gave none for this substep.
  EXPECT_EQ(proposals[0].steps[1].prompt, "Sum up");
  EXPECT_TRUE(manager().store.get_chat_binding("binding." + proposals[0].id));
  ASSERT_EQ(compiles.size(), 1U);
  // The child is compiled against the parent run's workspace, so both work in the same directory.
  // The home is "." because the step config names none.
  EXPECT_EQ(compiles[0].workspace, run_workspace);
  EXPECT_EQ(compiles[0].home, ".");

  // The prose answers of the children were judged by adaptive requests without tools.
  ASSERT_EQ(requests.size(), 5U);
  EXPECT_FALSE(adaptive(requests[0]));
  EXPECT_EQ(requests[1].step_id, "step_1");
  EXPECT_TRUE(adaptive(requests[2]));
  EXPECT_EQ(requests[2].system_prompt, job::adaptive_decision_system_prompt());
}

TEST_F(SubplanTest, SubplansNestThreeLevelsOnEnginesFromTheFactory) {
  define_run({analysis_step("plan", "Top")});
  const char* one = R"({"verdict":"needs_subplan","substeps":[{"title":"Deeper"}]})";
  // The plan step at depth 0 and the first child's step at depth 1 both ask for a subplan. The
  // step at depth 2 answers in prose, which costs one further call to judge it.
  replies = {one, one, "Leaf answer", kCompleted};
  auto outcome = run_r1();
  ASSERT_TRUE(outcome.ok()) << outcome.text();
  EXPECT_TRUE(replies.empty());
  ASSERT_EQ(children().size(), 2U);
  EXPECT_EQ(children()[0].depth, 1);
  EXPECT_EQ(children()[1].depth, 2);
  EXPECT_EQ(children()[1].parent_run_id, children()[0].id);
  for (const auto& c : children()) EXPECT_EQ(c.status, RunStatus::Succeeded) << c.id;
  const auto& top = outcome.value().outputs.find("plan")[0];
  EXPECT_EQ(top.at("child_run_id"), boost::json::value(children()[0].id));
  // The outputs nest like the runs: the first child's step_1 output is itself a "subplanned"
  // result that holds the second child's outputs.
  const auto& middle = top.at("child_outputs").at("step_1");
  EXPECT_EQ(middle.at("status"), "subplanned");
  EXPECT_EQ(middle.at("child_run_id"), boost::json::value(children()[1].id));
  EXPECT_EQ(middle.at("child_outputs").at("step_1").at("content"), "Leaf answer");
  // Each level's engine kept its own run: the top run's steps are only its own. Each level's step names the
  // model calls it made at its depth.
  EXPECT_EQ(manager().store.list_step_runs("r1").size(), 1U);
  // A step run that isn't stored counts as not having the line, so the check fails instead of
  // dereferencing an empty optional.
  auto has_line = [](const std::optional<job::JobStepRun>& s, const std::string& line) {
    return s && std::find(s->logs.begin(), s->logs.end(), line) != s->logs.end();
  };
  EXPECT_TRUE(has_line(manager().store.get_step_run("r1", "plan"),
                       "analysis model calls at depth 0: 1 (adaptive 0)"));
  EXPECT_TRUE(has_line(manager().store.get_step_run(children()[0].id, "step_1"),
                       "analysis model calls at depth 1: 1 (adaptive 0)"));
  // Two calls here, the leaf answer and its judgment. The upper levels show one each, because a
  // verdict in the content needs no judgment and a child's calls aren't added to its parent's
  // count.
  EXPECT_TRUE(has_line(manager().store.get_step_run(children()[1].id, "step_1"),
                       "analysis model calls at depth 2: 2 (adaptive 1)"));
}

TEST_F(SubplanTest, TheDepthLimitComesFromTheWorkingDirectoryThenTheHomeElseFive) {
  struct Case {
    std::optional<int> cwd_limit, home_limit;
    int depth;
    const char* error;  // nullptr: the child is created
  };
  // A subplan is refused once the run's depth is at least the limit. The third row shows that the
  // working directory wins: with the home's limit of 3, depth 1 would have been allowed. With a
  // limit of 0 even a top-level run is refused.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 5, "Adaptive subplan depth limit reached: 5 >= 5"},
      {std::nullopt, 2, 2, "Adaptive subplan depth limit reached: 2 >= 2"},
      {1, 3, 1, "Adaptive subplan depth limit reached: 1 >= 1"},
      {0, std::nullopt, 0, "Adaptive subplan depth limit reached: 0 >= 0"},
  };
  for (const auto& c : cases) {
    fresh_case();
    std::string home = case_dir() + "/home";
    job::AnalysisStepConfig config{.prompt = "Top", .home = home};
    define_run({{"plan", "job.analysis", config.to_json(), std::nullopt}});
    // Must come after define_run, which sets run_workspace. A row without a limit writes no file,
    // so the next source is used.
    if (c.cwd_limit)
      write_config(run_workspace, R"({"jobs":{"analysis":{"adaptive":{"max_depth":)" +
                                      std::to_string(*c.cwd_limit) + "}}}}");
    if (c.home_limit)
      write_config(
          home, R"({"jobs":{"analysis":{"adaptive":{"max_depth":)" + std::to_string(*c.home_limit) + "}}}}");
    job::JobRun r1 = run();
    // Storing the depth on the run before it executes tests a deep run without nesting that many
    // real children.
    r1.depth = c.depth;
    platform::block_on(manager().store.save_run(r1));
    replies = {R"({"verdict":"needs_subplan","substeps":[{"title":"Deeper"}]})"};
    auto outcome = run_r1();
    EXPECT_FALSE(outcome.ok());
    if (!outcome.ok()) EXPECT_EQ(outcome.text(), c.error);
    // The limit is checked before anything is created: a refusal leaves no child run and no stored
    // proposal, and the compiler is never called.
    EXPECT_TRUE(children().empty());
    EXPECT_TRUE(manager().store.list_job_proposals().empty());
    EXPECT_TRUE(compiles.empty());
  }
}

TEST_F(SubplanTest, NeedsInputWaitsWithTheMissingInputsOrWhatTheFillNames) {
  struct Case {
    std::vector<std::string> replies;
    const char* waiting;  // the step's error
    std::size_t requests;
  };
  // In order: listed inputs are trimmed and joined; a fill supplies the inputs even though its own
  // verdict says "completed"; an unreadable fill falls back to the summary; a failed fill with no
  // summary falls back to the fixed text; a lone generic item is still reported, without a fill.
  const Case cases[] = {
      {{R"({"verdict":"needs_input","summary":"s","missing_inputs":["budget"," owner "]})"},
       "Analysis requires input: budget; owner",
       1},
      {{R"({"verdict":"NEEDS_INPUT","summary":"Blocked"})",
        R"({"verdict":"completed","missing_inputs":["deadline"]})"},
       "Analysis requires input: deadline",
       2},
      {{R"({"verdict":"needs_input","summary":"Blocked"})", "no json here"},
       "Analysis requires input: Blocked",
       2},
      {{R"({"verdict":"needs_input"})", "FAIL:model down"},
       "Analysis requires input: Analysis requires additional inputs.",
       2},
      {{R"({"verdict":"needs_input","missing_inputs":["missing inputs"]})"},
       "Analysis requires input: missing inputs",
       1},
  };
  for (const auto& c : cases) {
    fresh_case();
    define_run({analysis_step("ask", "Price the job")});
    requests.clear();
    replies = {c.replies.begin(), c.replies.end()};
    auto outcome = run_r1();
    // Waiting for input is an ok outcome with its own run status. The text about the missing
    // inputs is kept as the step's error.
    ASSERT_TRUE(outcome.ok()) << outcome.text();
    EXPECT_EQ(outcome.value().run.status, RunStatus::WaitingForInput) << c.waiting;
    EXPECT_EQ(manager().store.get_step_run("r1", "ask")->error, c.waiting);
    EXPECT_EQ(requests.size(), c.requests) << c.waiting;
    if (c.requests == 2) {
      EXPECT_EQ(requests[1].system_prompt, job::adaptive_missing_inputs_fill_system_prompt());
      EXPECT_TRUE(adaptive(requests[1]));
    }
  }
}

TEST_F(SubplanTest, TheJudgmentAsksOnceMoreOnlyWhenItsAnswerDoesNotParse) {
  struct Case {
    std::vector<std::string> replies;
    boost::json::object metadata;
    std::size_t requests;
    RunStatus status;
  };
  // Prose is judged, and judged again only if the answer doesn't parse; after a second unreadable
  // answer the first pass stands. A failed judgment call isn't repeated. The last four rows make
  // no extra call: adaptation is disabled, the content is a plan packet, or it already holds a
  // verdict, where " Completed " is normalized and "maybe" is unknown.
  const Case cases[] = {
      {{"Plain prose", "Still prose", kCompleted}, {}, 3, RunStatus::Succeeded},
      {{"Plain prose", "Still prose", "More prose"}, {}, 3, RunStatus::Succeeded},
      {{"Plain prose", R"({"verdict":"needs_input","missing_inputs":["x"]})"},
       {},
       2,
       RunStatus::WaitingForInput},
      {{"Plain prose", "FAIL:timeout"}, {}, 2, RunStatus::Succeeded},
      {{R"({"verdict":"needs_input","missing_inputs":["x"]})"},
       {{"disable_adaptive", true}},
       1,
       RunStatus::Succeeded},
      {{R"({"packet_type":"wardel.plan.packet.v1","status":"ok"})"}, {}, 1, RunStatus::Succeeded},
      {{R"({"verdict":" Completed "})"}, {}, 1, RunStatus::Succeeded},
      {{R"({"verdict":"maybe"})"}, {}, 1, RunStatus::Succeeded},
  };
  for (const auto& c : cases) {
    fresh_case();
    define_run({analysis_step("judge", "Judge me", c.metadata)});
    requests.clear();
    replies = {c.replies.begin(), c.replies.end()};
    auto outcome = run_r1();
    ASSERT_TRUE(outcome.ok()) << outcome.text();
    EXPECT_EQ(outcome.value().run.status, c.status) << c.replies[0];
    ASSERT_EQ(requests.size(), c.requests) << c.replies[0];
    // Each row that reaches a judgment starts from "Plain prose", so one expected prefix serves
    // them all.
    if (c.requests >= 2) {
      EXPECT_TRUE(
          requests[1].prompt.starts_with("Original step prompt:\n\nJudge me\n\nStep id: judge\n\n"
                                         "Current analysis output:\n\nPlain prose\n\n"));
      EXPECT_TRUE(requests[1].prompt.ends_with("next actions, it is not completed."));
    }
    // The repeated request quotes the rejected answer, here the second reply, so the model sees
    // what failed to parse.
    if (c.requests == 3)
      EXPECT_TRUE(
          requests[2].prompt.ends_with("The previous judgment did not follow the required JSON "
                                       "schema.\n\nReturn strict JSON only with one "
                                       "of these verdicts: completed, needs_input, "
                                       "needs_subplan.\n\nPrevious judgment output:\n\nStill prose"));
  }
}

TEST_F(SubplanTest, ASubplanWithoutSubstepsAsksOnceThenWaitsOrKeepsAResumedFirstPass) {
  const char* empty = R"({"verdict":"needs_subplan","summary":"Too broad"})";
  // Not resumed: the fill brings nothing, the step waits on the summary.
  define_run({analysis_step("plan", "Do it all")});
  // The fill answers with an empty list, which is no better than the verdict it was meant to
  // complete, so the summary of that first verdict becomes the waiting text.
  replies = {empty, R"({"verdict":"needs_subplan","suggested_substeps":[]})"};
  auto waited = run_r1();
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(manager().store.get_step_run("r1", "plan")->error, "Analysis requires input: Too broad");
  EXPECT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].system_prompt, job::adaptive_subplan_fill_system_prompt());

  // Resumed with prose: the judgment asks for a subplan, the fill brings none, the first pass stands.
  fresh_case();
  define_run({analysis_step("plan", "Do it all")});
  // Cleared so that the indexes below count from this run's first call: the step, the judgment,
  // the fill.
  requests.clear();
  // The failed fill doesn't fail the step: with resumed prose at hand, the run succeeds on that
  // answer.
  replies = {"Done with assumptions", empty, "FAIL:no plan"};
  auto kept = run_r1(parse(R"({"resume_content":"Assume defaults"})"));
  ASSERT_TRUE(kept.ok()) << kept.text();
  EXPECT_EQ(kept.value().run.status, RunStatus::Succeeded);
  EXPECT_EQ(requests.size(), 3U);
  // The operator's guidance reaches the judgment but is left out of the fill request.
  EXPECT_NE(requests[1].prompt.find("Operator resume guidance:\n\nAssume defaults"), std::string::npos);
  EXPECT_EQ(requests[2].prompt.find("Operator resume guidance:"), std::string::npos);
  EXPECT_TRUE(children().empty());
}

TEST_F(SubplanTest, TheChildRunExecutorDeclinesAnswersOrFails) {
  struct Case {
    const char* mode;
    RunStatus parent;
    RunStatus child;
  };
  // Declining makes the child run in process, so it ends Succeeded. When the executor answers or
  // fails, the child's stored status stays Pending; only the parent's result shows what happened.
  const Case cases[] = {
      {"decline", RunStatus::Succeeded, RunStatus::Succeeded},
      {"answer", RunStatus::Succeeded, RunStatus::Pending},
      {"fail", RunStatus::Failed, RunStatus::Pending},
  };
  for (const auto& c : cases) {
    fresh_case();
    define_run({analysis_step("plan", "Survey")});
    asked.clear();
    executor_mode = c.mode;
    // Set before run_r1, because the engine copies the executor into its handlers when it is
    // built.
    child_executor = scripted_child_executor();
    replies = {R"({"verdict":"needs_subplan","substeps":[{"title":"One"}]})", "One done", kCompleted};
    auto outcome = run_r1();
    child_executor.reset();
    ASSERT_EQ(asked.size(), 1U) << c.mode;
    // The request carries the parent step's prompt, not the substep's, and the depth limit in
    // force, which is 5 here as no config file sets one.
    EXPECT_EQ(asked[0].subjob_config.request_text, "Survey");
    EXPECT_EQ(asked[0].subjob_config.max_depth, 5);
    EXPECT_EQ(asked[0].subjob_config.cwd, run_workspace);
    EXPECT_EQ(asked[0].subjob_config.home, ".");
    ASSERT_EQ(children().size(), 1U);
    EXPECT_EQ(children()[0].status, c.child) << c.mode;
    EXPECT_EQ(run().status, c.parent) << c.mode;
    // The mode is wrapped in std::string because comparing two char pointers with == would compare
    // addresses.
    if (std::string(c.mode) == "answer")
      EXPECT_EQ(outcome.value().outputs.find("plan")->at("child_outputs"), parse(R"({"remote":"done"})"));
    if (std::string(c.mode) == "fail") {
      EXPECT_EQ(run().error, "agent crashed");
      EXPECT_EQ(event_types().back(), "job.failed");
      bool failed_event = false;
      for (const auto& e : events())
        failed_event =
            failed_event || (e.event_type == "child_run.failed" &&
                             e.message == "Child run " + children()[0].id + " failed: agent crashed");
      EXPECT_TRUE(failed_event);
    }
  }
}

TEST_F(SubplanTest, CancellingTheParentStopsTheChildBeforeItsNextStep) {
  define_run({analysis_step("plan", "Survey")});
  replies = {kTwoSubsteps, "Notes collected", kCompleted, "never asked"};
  on_request = [this](const job::AnalysisRequest& r) {
    // Judgment requests are excluded, so the flag is raised during step_1's own call. The reply to
    // that call is still delivered.
    if (r.step_id == "step_1" && !adaptive(r)) cancel = true;
  };
  auto outcome = run_r1();
  ASSERT_EQ(children().size(), 1U);
  job::JobRun child = children()[0];
  EXPECT_EQ(child.status, RunStatus::Cancelled);
  EXPECT_FALSE(manager().store.get_step_run(child.id, "step_2"));
  EXPECT_NE(run().status, RunStatus::Running);
  // Three of the four replies are used, step_1's judgment among them: the cancel takes effect
  // between steps and doesn't cut short the one in progress. The reply for step_2 stays in the
  // queue.
  EXPECT_EQ(replies.size(), 1U);
}

// A waiting child doesn't make the parent wait. The parent step fails, and its error wraps the
// child's own text together with the child's run id.
TEST_F(SubplanTest, AFailingOrWaitingChildFailsTheParentStepWithItsText) {
  define_run({analysis_step("plan", "Survey")});
  replies = {R"({"verdict":"needs_subplan","substeps":[{"title":"One"}]})",
             R"({"verdict":"needs_input","missing_inputs":["the key"]})"};
  auto outcome = run_r1();
  ASSERT_EQ(children().size(), 1U);
  std::string id = children()[0].id;
  EXPECT_EQ(children()[0].status, RunStatus::WaitingForInput);
  EXPECT_EQ(run().status, RunStatus::Failed);
  EXPECT_EQ(run().error, "Subjob " + id + " is waiting for input: Waiting for input on step step_1: the key");
}

TEST_F(SubplanTest, WithoutACompilerASubplanFails) {
  define_run({analysis_step("plan", "Survey")});
  replies = {R"({"verdict":"needs_subplan","substeps":[{"title":"One"}]})"};
  // Built by hand instead of with child_engine, which always supplies a compiler. The first pass
  // still runs and uses the reply; the failure comes only when its verdict asks for a subplan.
  job::WorkflowEngine e = engine();
  job::AnalysisStepHandlerOptions o;
  o.executor = executor();
  o.clock = now;
  e.register_handler(job::analysis_step_handler(manager(), std::move(o)));
  auto outcome = platform::block_on(e.execute_run("r1", now, {}, control()));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.text(), "Adaptive subplanning requested but no compiler is configured");
}

}  // namespace
