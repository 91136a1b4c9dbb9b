/*
 * Tests the controller hooks in two ways: through whole workflow runs, where the engine calls
 * them, and by calling one hook directly with chosen times. The fixture turns stored iterations,
 * edges and decisions into text lines, so that a test can compare a whole set of records at once.
 * Each case starts with fresh_case and then define, after which run "r1" exists and, for a
 * controller job, already has its state and root iteration. The tables cover how runs end and what
 * decisions are read from step outputs.
 */
#include "job/controller/hooks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "job/controller/decisions.hpp"
#include "job/controller/runs.hpp"
#include "job/engine/test_harness.hpp"

namespace {

using enginetest::fail;
using enginetest::step;
using enginetest::succeed;
using job::RunStatus;
using platform::block_on;
using platform::json::parse;
using platform::json::write;
using Lines = std::vector<std::string>;

// The harness supplies the manager, the scripted step answers and the case directory; this class
// adds ways to look at the controller records of run "r1".
class ControllerHooksTest : public enginetest::EngineHarness {
 protected:
  const job::SystemStore& store() const { return manager().store; }
  // Returns a value, so a state taken before a run can be held against one taken after it. value()
  // throws when the run has no state, which fails the test.
  job::JobControllerState state() const { return job::get_controller_state(store(), "r1").value(); }
  // Each iteration as "id|parent|status|decision|title|hypothesis" ("-" for absent).
  Lines iteration_lines() const {
    // The lines follow the order in which iterations were first saved, not the order of their ids:
    // "n1" is expected after "r1:iter:root" in the decision cases below.
    Lines out;
    for (const auto& [id, it] : store().controller_iterations)
      out.push_back(id + "|" + it.parent_iteration_id.value_or("-") + "|" + it.status + "|" +
                    it.decision.value_or("-") + "|" + it.title + "|" + it.hypothesis);
    return out;
  }
  // Each edge as "id|from>to|kind|metadata".
  Lines edge_lines() const {
    Lines out;
    for (const auto& [id, e] : store().controller_lineage_edges)
      out.push_back(id + "|" + e.from_iteration_id + ">" + e.to_iteration_id + "|" + e.edge_kind + "|" +
                    write(e.metadata));
    return out;
  }
  // Each decision as "id|iteration|verdict|reason|next action|metadata".
  Lines decision_lines() const {
    Lines out;
    for (const auto& d : job::list_controller_decisions(store(), "r1"))
      out.push_back(d.id + "|" + d.iteration_id + "|" + d.verdict + "|" + d.reason.value_or("-") + "|" +
                    d.next_action.value_or("-") + "|" + write(d.metadata));
    return out;
  }
  // Looks at the disk and not at the maps, so it tells whether a hook caused a file to be written.
  bool file_exists(const std::string& name) const {
    return std::filesystem::exists(case_dir() + "/jobs/" + name);
  }
};

// The three steps take their titles and hypotheses from different places: a from its request text,
// b from its metadata and prompt, and c, which has neither, from its id.
TEST_F(ControllerHooksTest, ThreeStepRunKeepsIterationsLineageAndState) {
  fresh_case();
  // The profile metadata is a plain string here, to show that the state takes it over whatever its
  // JSON type.
  boost::json::object config{{"family", "research"}, {"profile_metadata", "meta"}};
  define({step("a", {}, parse(R"({"request_text":"  Find sources  \nthen more"})")),
          step("b", {}, parse(R"({"metadata":{"proposal_step_title":" Titled "},"prompt":"p"})")), step("c")},
         config, "job.controller");
  // Taken before execute, so these values come from creating the run, with no step started yet.
  auto created = state();
  EXPECT_EQ(created.family, "research");
  EXPECT_EQ(created.objective, "job");
  EXPECT_EQ(created.metadata, "meta");
  EXPECT_EQ(created.active_iteration_ids, Lines{"r1:iter:root"});
  EXPECT_EQ(write(store().controller_iterations.find("r1:iter:root")->metadata),
            R"({"kind":"root","trigger":"Manual"})");

  auto result = execute();
  ASSERT_TRUE(result.ok()) << result.text();
  // The title of a is the trimmed first line of its request text, while its hypothesis keeps the
  // full text with its spaces. The title of b stays untrimmed.
  EXPECT_EQ(iteration_lines(),
            (Lines{
                "r1:iter:root|-|completed|accepted|Root iteration|job",
                "r1:iter:a|r1:iter:root|completed|accepted|Find sources|  Find sources  \nthen more",
                "r1:iter:b|r1:iter:root|completed|accepted| Titled |p",
                "r1:iter:c|r1:iter:root|completed|accepted|c|c",
            }));
  EXPECT_EQ(edge_lines(),
            (Lines{
                R"(r1:edge:root:a|r1:iter:root>r1:iter:a|step|{"step_id":"a","step_kind":"test.step"})",
                R"(r1:edge:root:b|r1:iter:root>r1:iter:b|step|{"step_id":"b","step_kind":"test.step"})",
                R"(r1:edge:root:c|r1:iter:root>r1:iter:c|step|{"step_id":"c","step_kind":"test.step"})",
            }));
  // Completing the run takes the root off the active list only, so the frontier still holds it.
  // Steps are accepted in the order they ran, and the last one, c, is the best.
  auto end = state();
  EXPECT_TRUE(end.active_iteration_ids.empty());
  EXPECT_EQ(end.frontier, Lines{"r1:iter:root"});
  EXPECT_EQ(end.accepted_iteration_ids, (Lines{"r1:iter:a", "r1:iter:b", "r1:iter:c"}));
  EXPECT_EQ(end.best_iteration_id, "r1:iter:c");
  EXPECT_TRUE(decision_lines().empty());  // {"step": id} carries no decision

  // What is on disk, once the held-back controller rewrites are written, is what the maps hold.
  block_on(manager().store.flush());
  // A second store over the same directory starts with nothing in memory, so what it holds came
  // from the files. Four iterations and three edges are expected, because the root has no edge
  // leading to it.
  job::SystemStore reloaded(case_dir() + "/jobs");
  block_on(reloaded.load());
  EXPECT_EQ(job::get_controller_state(reloaded, "r1"), end);
  EXPECT_EQ(reloaded.controller_iterations.keys().size(), 4u);
  EXPECT_EQ(reloaded.controller_lineage_edges.keys().size(), 3u);
}

// Each case runs a, b and c and lets b decide how the run ends. No case lists an iteration for c,
// since a step gets one only once the run reaches it.
TEST_F(ControllerHooksTest, RunEndsSetTheRootAndStepStatuses) {
  struct Case {
    const char* name;
    std::string kind;
    enginetest::Answer b;
    bool cancel_in_b;
    // Lines of the form "id|status|decision", shorter than those of the fixture because titles do
    // not matter here.
    Lines iterations;
    Lines rejected;
  };
  const Case cases[] = {
      {"failed",
       "job.controller",
       fail("broken"),
       false,
       {"r1:iter:root|failed|rejected", "r1:iter:a|completed|accepted", "r1:iter:b|failed|rejected"},
       {"r1:iter:b"}},
      // A "job.controller" job continues past missing input; a controller by role waits.
      {"waiting",
       "job.proposal",
       fail("Analysis requires input: which year?"),
       false,
       {"r1:iter:root|waiting_input|-", "r1:iter:a|completed|accepted", "r1:iter:b|waiting_input|-"},
       {}},
      // A stop asked during b: b still completes, then the cancelled run calls no hook (root stays active).
      {"cancelled",
       "job.controller",
       succeed(boost::json::object{}),
       true,
       {"r1:iter:root|active|-", "r1:iter:a|completed|accepted", "r1:iter:b|completed|accepted"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_case();
    // The role makes the "job.proposal" case a controller too, although its kind does not.
    define({step("a"), step("b"), step("c")}, {{"role", "controller"}}, c.kind);
    script["b"] = {c.b};
    // The flag is raised while b is running, so b can still finish and have its iteration
    // completed before the run stops.
    if (c.cancel_in_b)
      during_step = [this](const job::WorkflowStepContext& context) { cancel = context.step.id == "b"; };
    (void)execute();
    Lines got;
    for (const auto& [id, it] : store().controller_iterations)
      got.push_back(id + "|" + it.status + "|" + it.decision.value_or("-"));
    EXPECT_EQ(got, c.iterations);
    EXPECT_EQ(state().rejected_iteration_ids, c.rejected);
  }
}

// The role is spelled "Controller" on purpose: the match is case-sensitive, so this counts as an
// ordinary job.
TEST_F(ControllerHooksTest, OrdinaryJobsWriteNoControllerFiles) {
  fresh_case();
  define({step("a"), step("b")}, {{"role", "Controller"}});
  ASSERT_TRUE(execute().ok());
  // Calls the hook directly, since these steps start no child run. It has to return before it
  // ensures an iteration, or files would appear.
  block_on(job::record_controller_child_run(manager().store, run(), step("a"), "cj", "cr", "f", 5));
  for (const char* name : {"controller_states.json", "controller_iterations.json",
                           "controller_decisions.json", "controller_lineage.json"})
    EXPECT_FALSE(file_exists(name)) << name;
  EXPECT_TRUE(store().controller_states.keys().empty());
}

// The run is never executed, so the first call has to create the step's iteration itself and the
// second finds it there.
TEST_F(ControllerHooksTest, ChildRunsAccumulateOnTheStepIteration) {
  fresh_case();
  define({step("a")}, {}, "job.controller");
  // The times 2000 and 2001 tell the calls apart: the creation time must stay 2000 from the first,
  // and the update time must be 2001 from the second.
  for (int i = 0; i < 2; ++i)
    block_on(job::record_controller_child_run(manager().store, run(), step("a"), "child-job", "child-run",
                                              "research", 2000 + i));
  const auto* it = store().controller_iterations.find("r1:iter:a");
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->child_job_ids, Lines{"child-job"});
  EXPECT_EQ(it->child_run_ids, Lines{"child-run"});
  EXPECT_EQ(write(it->metadata), R"({"step_id":"a","step_kind":"test.step","child_family":"research"})");
  EXPECT_EQ(it->updated_at, 2001);
  EXPECT_EQ(it->created_at, 2000);
  // The step was never completed, so its iteration is still active beside the root, and listed
  // once in spite of two calls.
  EXPECT_EQ(state().active_iteration_ids, (Lines{"r1:iter:root", "r1:iter:a"}));
}

// Feeds outputs straight to the hook, without running the step, and checks the decision, the
// follow-up iteration, the lists and the number of edges for each.
TEST_F(ControllerHooksTest, DecisionsFromStepOutputs) {
  // The stray spaces and capitals test the normalizing: " Ship " is looked up as "ship" and gives
  // "accept", and " Reject" is allowed as "reject".
  constexpr const char* kAliases =
      R"({"controller_policy":{"verdict_aliases":{" Ship ":" ACCEPT "},"allowed_verdicts":["accept"," Reject"]}})";
  struct Case {
    const char* name;
    const char* config;
    const char* output;
    Lines decisions;
    Lines next_iterations;  // iterations besides the root and the step's
    Lines frontier;
  };
  // In the case outside the allowed list, one verdict shows up in three forms: " Maybe" unchanged
  // in the payload, "Maybe" trimmed in the warning, and "maybe" lower-cased as the recorded
  // verdict.
  const Case cases[] = {
      {"plain status",
       "{}",
       R"({"status":"Done"})",
       {R"(r1:decision:s|r1:iter:s|done|-|-|{"status":"Done"})"},
       {},
       {"r1:iter:root"}},
      {"alias",
       kAliases,
       R"({"verdict":" Ship ","rationale":"ok","next":"deploy"})",
       {R"(r1:decision:s|r1:iter:s|accept|ok|deploy|{"verdict":" Ship ","rationale":"ok","next":"deploy"})"},
       {},
       {"r1:iter:root"}},
      {"outside the allowed list",
       kAliases,
       R"({"controller_decision":{"verdict":" Maybe"}})",
       {R"(r1:decision:s|r1:iter:s|maybe|-|-|{"warning":"Verdict `Maybe` is outside configured )"
        R"(allowed_verdicts: accept,reject","payload":{"verdict":" Maybe"}})"},
       {},
       {"r1:iter:root"}},
      {"a top-level policy wins, and a string acts as none",
       R"({"controller_policy":"ignored","profile_metadata":{"controller_policy":{"allowed_verdicts":["a"]}}})",
       R"({"verdict":"b"})",
       {R"(r1:decision:s|r1:iter:s|b|-|-|{"verdict":"b"})"},
       {},
       {"r1:iter:root"}},
      {"schema from the profile",
       R"({"profile_metadata":{"controller_policy":{"result_schema":"v1","allowed_verdicts":["a"]}}})",
       R"({"verdict":"b"})",
       {R"(r1:decision:s|r1:iter:s|b|-|-|{"warning":"Verdict `b` is outside configured allowed_verdicts: a",)"
        R"("payload":{"result_schema":"v1","payload":{"verdict":"b"}}})"},
       {},
       {"r1:iter:root"}},
      {"next iteration with a title",
       "{}",
       R"({"verdict":"retry","next":{"title":"Try again"}})",
       {R"(r1:decision:s|r1:iter:s|retry|-|-|{"verdict":"retry","next":{"title":"Try again"}})"},
       {"r1:iter:s:next|r1:iter:s|pending|-|Try again|Try again"},
       {"r1:iter:root", "r1:iter:s:next"}},
      {"next iteration under configured keys",
       R"({"controller_policy":{"next_iteration_fields":{"title":" headline ","id":"key"}}})",
       R"({"verdict":"branch","next_iteration":{"headline":"H","objective":"O","key":" n1 ","edge_kind":"refines"}})",
       {R"(r1:decision:s|r1:iter:s|branch|-|-|{"verdict":"branch","next_iteration":{"headline":"H",)"
        R"("objective":"O","key":" n1 ","edge_kind":"refines"}})"},
       {"n1|r1:iter:s|pending|-|H|O"},
       {"r1:iter:root", "n1"}},
      {"blank title opens nothing",
       "{}",
       R"({"verdict":"go","next_iteration":{"title":"  "}})",
       {R"(r1:decision:s|r1:iter:s|go|-|-|{"verdict":"go","next_iteration":{"title":"  "}})"},
       {},
       {"r1:iter:root"}},
      {"string decision", "{}", R"({"controller_decision":"accept"})", {}, {}, {"r1:iter:root"}},
      {"no decision keys", "{}", R"({"verdict":1,"result":"x"})", {}, {}, {"r1:iter:root"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_case();
    define({step("s")}, parse(c.config).as_object(), "job.controller");
    auto output = parse(c.output);
    // The calls use times 3000 and 3001, so the update time checked below shows that the second
    // call saved the state again.
    for (int i = 0; i < 2; ++i)  // a repeat replaces the decision and opens nothing twice
      block_on(job::record_controller_decision_from_output(manager().store, definition_, run(), step("s"),
                                                           output, 3000 + i));
    EXPECT_EQ(decision_lines(), c.decisions);
    Lines iterations = iteration_lines();
    // Has to be an ASSERT, because the next check steps two elements past the start of the vector.
    ASSERT_GE(iterations.size(), 2u);  // the step's iteration is ensured whatever the output
    EXPECT_EQ(Lines(iterations.begin() + 2, iterations.end()), c.next_iterations);
    // The step iteration stays active until its completion; the frontier holds each next id once.
    EXPECT_EQ(job::without_value(state().frontier, "r1:iter:s"), c.frontier);
    // A follow-up must not appear here even when it is in the frontier, as it is only pending.
    EXPECT_EQ(state().active_iteration_ids, (Lines{"r1:iter:root", "r1:iter:s"}));
    EXPECT_EQ(state().updated_at, 3001);
    // One edge leads from the root to the step and one more to each follow-up, so "Try again"
    // gives 2 after both calls, not 3.
    EXPECT_EQ(edge_lines().size(), 1 + c.next_iterations.size());
  }
}

// The output carries a valid verdict, so nothing but the acceptance source can keep it from being
// recorded.
TEST_F(ControllerHooksTest, ManualAcceptanceRecordsNothing) {
  fresh_case();
  define({step("s")}, {{"controller_policy", parse(R"({"acceptance_source":"manual"})")}}, "job.controller");
  block_on(job::record_controller_decision_from_output(manager().store, definition_, run(), step("s"),
                                                       parse(R"({"verdict":"accept"})"), 3000));
  // The single iteration is the root from creating the run. A second one would mean that the
  // step's iteration was ensured before the policy was checked.
  EXPECT_EQ(iteration_lines().size(), 1u);
  EXPECT_TRUE(decision_lines().empty());
  EXPECT_FALSE(file_exists("controller_decisions.json"));
}

}  // namespace
