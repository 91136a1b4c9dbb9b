/*
 * Runs the planner against scripted model replies and checks both the requests it sent and the
 * proposal it returned. Each plan() call starts a fresh script, so the recorded requests belong to
 * the latest call alone. The cases cover direct acceptance, one repair, each fallback reason and a
 * workspace profile that replaces the steps.
 */
#include "job/planner/planner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "job/planner/reply.hpp"
#include "job/planner/test_script.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

using platform::block_on;
using platform::json::parse;
using platform::json::write;

using plannertest::Script;
using plannertest::scripted;

constexpr std::string_view kOneStep = R"({"steps":[{"title":"Analysis","prompt":"do it"}]})";
// The first step carries a provider_command so that a test can see it removed from a model's plan.
constexpr std::string_view kThreeSteps =
    R"({"title":"Q3 report","steps":[{"title":"Gather","prompt":"a","metadata":{"provider_command":"x","model":"m"}},)"
    R"({"title":"Compute","prompt":"b"},{"title":"Write","prompt":"c"}]})";

class Planner : public ::testing::Test {
 protected:
  // Plans request "p1" at time 77 with a fixed intake. The default wording asks for work that a
  // single step is too coarse for; tests that want a one-step plan accepted pass another text.
  job::JobProposal plan(std::vector<std::string> replies,
                        std::string request = "prepare a financial report") {
    script_ = std::make_shared<Script>();
    script_->replies = std::move(replies);
    job::PlanningRequest r = plannertest::planning_request("p1", std::move(request), 77, dir_.path(),
                                                           R"({"requested_output_format":"pdf"})");
    r.channel_id = "chan";
    // The fixture keeps its own hold on the script, so its requests can be read after planning
    // ends.
    return block_on(job::plan_job_proposal(std::move(r), scripted(script_)));
  }
  testsupport::TempDir dir_;
  std::shared_ptr<Script> script_;
};

TEST_F(Planner, AcceptsAGoodPlanInOneCall) {
  // The Markdown fence around the JSON must not cost a repair call.
  auto p = plan({"```json\n" + std::string(kThreeSteps) + "\n```"});
  ASSERT_EQ(script_->requests.size(), 1U);
  const auto& r = script_->requests[0];
  EXPECT_EQ(r.job_id, "proposal:p1");
  EXPECT_EQ(r.run_id, "proposal:p1");
  EXPECT_EQ(r.step_id, "planner");
  EXPECT_EQ(r.model, "default");
  EXPECT_EQ(r.preferred_skills, (std::vector<std::string>{"job-planning"}));
  EXPECT_FALSE(r.enable_tools);
  EXPECT_TRUE(r.tool_contract.glob_files && r.tool_contract.unlimited_ocr && !r.tool_contract.shell);
  EXPECT_EQ(p.title, "Q3 report");
  ASSERT_EQ(p.steps.size(), 3U);
  // Only "model" survives; a model's reply may not choose a provider command.
  EXPECT_EQ(write(p.steps[0].metadata), R"({"model":"m"})");
  EXPECT_EQ(p.status, job::JobProposalStatus::Draft);
  EXPECT_EQ(p.created_at, 77);
  EXPECT_EQ(p.updated_at, 77);
  EXPECT_EQ(p.channel_id, "chan");
  EXPECT_EQ(write(p.profile_metadata), R"({"job_intake":{"requested_output_format":"pdf"}})");
}

TEST_F(Planner, RepairsACoarsePlanOnce) {
  // The prose before the second reply's JSON is tolerated as well.
  auto p = plan({std::string(kOneStep), "Sure: " + std::string(kThreeSteps)});
  ASSERT_EQ(script_->requests.size(), 2U);
  EXPECT_EQ(script_->requests[1].step_id, "planner.repair");
  EXPECT_EQ(script_->requests[1].job_id, "proposal:p1");
  // The repair is a copy of the first request with only the step id and prompt changed.
  EXPECT_EQ(script_->requests[1].system_prompt, script_->requests[0].system_prompt);
  EXPECT_TRUE(script_->requests[1].prompt.ends_with("Previous planner output:\n" + std::string(kOneStep)));
  EXPECT_EQ(p.steps.size(), 3U);
}

// Each case lists the replies in order; one that starts with "!" stands for an executor failure
// with the rest as its text. A blank reply yields no preview. In the last case "{}" parses but has
// no steps, and the unreadable repair leaves it in place, so the first reply "{}" is what the
// preview shows.
TEST_F(Planner, FallbackReasons) {
  const std::string prefix = "Planner fallback used: ";
  struct Case {
    std::vector<std::string> replies;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {{"!Model not found: default"},
       prefix + "analysis executor failed. Planner output preview: Model not found: default"},
      {{"   "}, prefix + "model output was not valid proposal JSON."},
      {{"no plan {here"},
       prefix + "model output was not valid proposal JSON. Planner output preview: no plan {here"},
      {{std::string(kOneStep), std::string(kOneStep)},
       prefix + "planner returned an under-decomposed plan even after repair. Planner output preview: " +
           R"({"steps":[{"title":"Analysis","prompt":"do it"}]})"},
      {{std::string(kOneStep), "!busy"},
       prefix + "planner returned an under-decomposed plan even after repair. Planner output preview: " +
           R"({"steps":[{"title":"Analysis","prompt":"do it"}]})"},
      {{"{}", "not json"},
       prefix + "planner returned an under-decomposed plan even after repair. Planner output preview: {}"},
  };
  for (const auto& c : cases) {
    auto p = plan(c.replies);
    EXPECT_EQ(p.summary, c.summary);
    // The generic draft is recognised by its step id "execute", and its title is the request text.
    EXPECT_EQ(p.steps.at(0).id, "execute");
    EXPECT_EQ(p.title, "prepare a financial report");
    EXPECT_EQ(write(p.profile_metadata), R"({"job_intake":{"requested_output_format":"pdf"}})");
  }
  // A request that does not ask for several steps takes a one-step plan without repair.
  auto p = plan({std::string(kOneStep)}, "tidy my notes");
  // Counts one request although the loop above made many, because plan() replaced the script.
  EXPECT_EQ(script_->requests.size(), 1U);
  EXPECT_EQ(p.steps.at(0).title, "Analysis");
}

// The profile matches on "financial" in the default request, and its single template step takes
// the place of the three planned ones.
TEST_F(Planner, ProfileShapesThePlanAndRaisedErrorsPassThrough) {
  testsupport::write_file(
      dir_.file("tarnwick.jobs.json"),
      R"({"jobs":{"profiles":{"fin":{"match":{"any":["financial"]},"steps":[)"
      R"({"id":"t","title":"Template","kind":"job.analysis","prompt_template":"${request} @ ${workspace}",)"
      R"("metadata":{"provider_command":"tool"}}]}}}})");
  auto p = plan({std::string(kThreeSteps)});
  ASSERT_EQ(p.steps.size(), 1U);
  EXPECT_EQ(p.steps[0].prompt, "prepare a financial report @ " + dir_.path());
  // Unlike a model's reply, a profile may set provider_command, so it is kept here.
  EXPECT_EQ(write(p.steps[0].metadata), R"({"provider_command":"tool"})");
  EXPECT_EQ(p.profile_id, "fin");
  // With no scripted reply left the executor raises instead of returning a failure text, and the
  // error reaches the caller without becoming a fallback.
  EXPECT_THROW(plan({}), std::runtime_error);
}

}  // namespace
