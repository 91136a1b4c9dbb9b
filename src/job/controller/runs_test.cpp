#include "job/controller/runs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/controller/decisions.hpp"
#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

using platform::json::parse;
using Lines = std::vector<std::string>;

job::JobDefinition definition(std::string kind, std::string_view config) {
  job::JobDefinition d;
  d.id = "job";
  d.kind = std::move(kind);
  d.config = parse(config);
  return d;
}

TEST(ControllerRuns, DefinitionsAndTheirStateValues) {
  struct Case {
    const char* kind;
    const char* config;
    bool controller;
    std::string family;
    std::optional<std::string> profile_id;
    std::string metadata;
  };
  const Case cases[] = {
      {"job.controller", "null", true, "generic", std::nullopt, "{}"},
      {"job.proposal", R"({"role":"controller","family":"f","profile_id":"p","profile_metadata":"m"})", true,
       "f", "p", R"("m")"},
      {"job.proposal", R"({"role":"Controller","family":1,"profile_id":null})", false, "generic",
       std::nullopt, "{}"},
      {"job.proposal", R"({"role":["controller"],"profile_metadata":null})", false, "generic", std::nullopt,
       "null"},
      {"job.Controller", "[]", false, "generic", std::nullopt, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto d = definition(c.kind, c.config);
    EXPECT_EQ(job::is_controller_definition(d), c.controller);
    EXPECT_EQ(job::controller_family(d), c.family);
    EXPECT_EQ(job::controller_profile_id(d), c.profile_id);
    EXPECT_EQ(platform::json::write(job::controller_profile_metadata(d)), c.metadata);
  }
}

TEST(ControllerRuns, ObjectiveComesFromAStoredProposal) {
  testsupport::TempDir dir;
  job::SystemStore store(dir.file("jobs"));
  job::JobProposal proposal;
  proposal.id = "p1";
  proposal.request_text = "Compare the two designs";
  platform::block_on(store.save_job_proposal(proposal));
  EXPECT_EQ(job::controller_objective(store, definition("job.controller", R"({"proposal_id":"p1"})")),
            "Compare the two designs");
  EXPECT_EQ(job::controller_objective(store, definition("job.controller", R"({"proposal_id":"p2"})")), "job");
  EXPECT_EQ(job::controller_objective(store, definition("job.controller", "{}")), "job");
}

TEST(ControllerRuns, StepTitlesAndHypotheses) {
  struct Case {
    const char* config;
    std::string title;
    std::string hypothesis;
  };
  const Case cases[] = {
      {R"({"request_text":"\t Find it \nthen"})", "Find it", "\t Find it \nthen"},
      {R"({"request_text":"\nlater","prompt":"p"})", "", "\nlater"},
      {R"({"metadata":{"proposal_step_title":" T "},"prompt":"ask\nmore"})", " T ", "ask\nmore"},
      {R"({"metadata":{"proposal_step_title":" T "}})", " T ", " T "},
      {R"({"request_text":7,"prompt":" Ask "})", "Ask", " Ask "},
      {"{}", "s", "s"},
      {"null", "s", "s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    job::WorkflowStepDefinition step{"s", "k", parse(c.config), std::nullopt};
    std::string title = job::controller_step_title(step);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(job::controller_step_hypothesis(step, title), c.hypothesis);
  }
}

TEST(ControllerRuns, IdsAndListHelpers) {
  EXPECT_EQ(job::controller_root_iteration_id("r"), "r:iter:root");
  EXPECT_EQ(job::controller_step_iteration_id("r", "s"), "r:iter:s");
  EXPECT_EQ(job::controller_decision_id("r", "s"), "r:decision:s");
  EXPECT_EQ(job::controller_next_iteration_id("r", "s", std::nullopt), "r:iter:s:next");
  EXPECT_EQ(job::controller_next_iteration_id("r", "s", std::string(" \t")), "r:iter:s:next");
  EXPECT_EQ(job::controller_next_iteration_id("r", "s", std::string(" n ")), "n");
  const Lines list{"a", "b", "a"};
  EXPECT_EQ(job::append_unique(list, "a"), list);
  EXPECT_EQ(job::append_unique(list, "c"), (Lines{"a", "b", "a", "c"}));
  EXPECT_EQ(job::without_value(list, "a"), Lines{"b"});
  EXPECT_EQ(job::without_value(list, "A"), list);
}

TEST(ControllerDecisions, VerdictNormalization) {
  auto policy = definition(
      "job.controller",
      R"({"controller_policy":{"verdict_aliases":{" Ship ":" ACCEPT ","x":1,"SHIP":"ok"},"allowed_verdicts":["accept","Reject ",3,"ok"]}})");
  struct Case {
    const char* verdict;
    std::string normalized;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"ship", "ok", std::nullopt},  // the later of two keys folding alike wins
      {" REJECT\n", "reject", std::nullopt},
      {" Maybe ", "maybe", "Verdict `Maybe` is outside configured allowed_verdicts: accept,reject,ok"},
      {"   ", "", "Verdict `` is outside configured allowed_verdicts: accept,reject,ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict);
    auto [normalized, warning] = job::normalized_verdict(policy, c.verdict);
    EXPECT_EQ(normalized, c.normalized);
    EXPECT_EQ(warning, c.warning);
  }
  EXPECT_EQ(job::normalized_verdict(definition("job.controller", "{}"), " Maybe ").second, std::nullopt);
}

TEST(ControllerDecisions, PayloadFields) {
  struct Case {
    const char* output;
    std::optional<std::string> verdict;
    std::optional<std::string> reason;
    std::optional<std::string> next_action;
  };
  const Case cases[] = {
      {R"({"verdict":1,"decision":"d","summary":"s","next":{}})", "d", "s", std::nullopt},
      {R"({"verdict":"","decision":"d","rationale":"r","next":"go"})", "", "r", "go"},
      {R"({"controller_decision":{"action":"a","next_action":"n","next":"m"}})", "a", std::nullopt, "n"},
      {R"({"controller_decision":"accept"})", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto payload = job::decision_payload_from_output(parse(c.output));
    ASSERT_TRUE(payload);
    EXPECT_EQ(job::decision_verdict(*payload), c.verdict);
    EXPECT_EQ(job::decision_reason(*payload), c.reason);
    EXPECT_EQ(job::decision_next_action(*payload), c.next_action);
  }
  EXPECT_FALSE(job::decision_payload_from_output(parse(R"({"verdict":true,"result":"x"})")));
  EXPECT_FALSE(job::decision_payload_from_output(parse(R"(["verdict"])")));
  EXPECT_EQ(job::controller_accepts_step_output(
                definition("job.controller", R"({"controller_policy":{"acceptance_source":" manual"}})")),
            true);
  EXPECT_EQ(job::controller_accepts_step_output(
                definition("job.controller", R"({"controller_policy":{"acceptance_source":"none"}})")),
            false);
}

}  // namespace
