/*
 * Pins down the records that compiling a proposal yields: ids, kinds, step order, retry policies
 * and configs. Two builders make a small proposal and a planned step, and compile() runs them with
 * fixed directories, so expected values can be plain literals. Configs compared through write()
 * are compared as text, so adding, dropping or reordering a member fails the test, while values
 * read with at() are checked one at a time.
 */
#include "job/proposal/compile.hpp"

#include <gtest/gtest.h>

#include "platform/json/value.hpp"

namespace {

namespace json = boost::json;
using platform::json::parse;
using platform::json::write;

// Family, profile, role and metadata stay unset, so a bare proposal shows the fallbacks. Tests
// wanting something else change the returned object before compiling it.
job::JobProposal proposal(std::vector<job::JobProposalStep> steps = {}) {
  job::JobProposal p;
  p.id = "p1";
  p.title = "Weekly report";
  p.request_text = "Write the weekly report";
  p.steps = std::move(steps);
  p.tags = {"report"};
  return p;
}

job::JobProposalStep step(std::string id, std::string kind, const std::string& metadata = "{}") {
  job::JobProposalStep s;
  // The parameter is moved from here, so the title and prompt below must read s.id. With id "a"
  // they become "Title of a" and "Prompt of a".
  s.id = std::move(id);
  s.title = "Title of " + s.id;
  s.prompt = "Prompt of " + s.id;
  s.kind = std::move(kind);
  s.metadata = parse(metadata);
  return s;
}

// The three directories differ from one another, so swapped arguments would show up in the
// expected configs.
job::CompiledJobProposal compile(const job::JobProposal& p, job::JobTime t = 7) {
  return job::compile_job_proposal(p, t, "/cwd", "/home", "/ws");
}

TEST(ProposalCompile, EmptyPlanGetsTheExecuteStepAndTheDefinitionConfig) {
  auto c = compile(proposal());
  EXPECT_EQ(c.family, "generic");
  EXPECT_EQ(c.definition.id, "job.proposal.p1");
  EXPECT_EQ(c.definition.kind, "job.proposal");
  EXPECT_EQ(c.definition.workflow_id, "workflow.proposal.p1");
  EXPECT_EQ(c.definition.tags, std::vector<std::string>{"report"});
  EXPECT_TRUE(c.chat_bindings.empty());
  // An unset profile_id is written as null but an unset role as "", and the notify object is
  // present with its two intervals even when no chat target is given.
  EXPECT_EQ(
      write(c.definition.config),
      R"({"proposal_id":"p1","title":"Weekly report","proposal_title":"Weekly report","workspace":"/ws",)"
      R"("family":"generic","profile_id":null,"role":"","profile_metadata":{},"notify":{"channel":"",)"
      R"("account_id":"","to":"","thread_id":null,"heartbeat_interval_ms":120000,"warn_after_ms":300000}})");
  EXPECT_EQ(c.workflow.id, "workflow.proposal.p1");
  EXPECT_EQ(c.workflow.output_bindings, std::vector<std::string>{"execute"});
  ASSERT_EQ(c.workflow.steps.size(), 1U);
  const auto& execute = c.workflow.steps[0];
  EXPECT_EQ(execute.kind, "job.analysis");
  EXPECT_EQ(execute.retry_policy, (job::RetryPolicy{2, 2000}));
  // With no planned steps, the request text becomes the prompt and the proposal title the step
  // title. The logical key joins proposal id and step id: "p1" and "execute" give "p1:execute".
  EXPECT_EQ(
      write(execute.config),
      R"({"prompt":"Write the weekly report","cwd":"/cwd","home":"/home","workspace":"/ws",)"
      R"("preferred_skills":[],"enable_tools":true,"web_search":false,"policy":{"skip_if_artifact_exists":false},)"
      R"("artifacts":{"report_artifact_type":"job.proposal.step.report",)"
      R"("result_artifact_type":"job.proposal.step.result","logical_key":"p1:execute",)"
      R"("scope":["jobs","proposal:p1"],"append_only":false},"metadata":{"proposal_id":"p1",)"
      R"("proposal_step_id":"execute","proposal_step_title":"Weekly report","family":"generic",)"
      R"("step_metadata":{}}})");
}

TEST(ProposalCompile, ChatTargetProfileAndRole) {
  struct Case {
    std::optional<std::string> role;
    std::string kind;
  };
  // The role is matched exactly: "controller" changes the kind of both definition and workflow,
  // while "Controller" and no role leave "job.proposal".
  for (const auto& c : {Case{"controller", "job.controller"}, Case{"Controller", "job.proposal"},
                        Case{std::nullopt, "job.proposal"}}) {
    auto p = proposal();
    p.profile_role = c.role;
    p.profile_id = "research";
    p.suggested_family = "research_family";
    p.thread_id = "t-9";
    p.channel_id = "chat";
    auto compiled = compile(p);
    EXPECT_EQ(compiled.definition.kind, c.kind);
    EXPECT_EQ(compiled.workflow.kind, c.kind);
    const auto& config = compiled.definition.config.as_object();
    EXPECT_EQ(config.at("profile_id"), "research");
    EXPECT_EQ(config.at("family"), "research_family");
    EXPECT_EQ(config.at("notify").at("thread_id"), "t-9");
    EXPECT_EQ(config.at("notify").at("channel"), "chat");
  }
}

TEST(ProposalCompile, PlannedStepKindsRetriesAndBoardEntries) {
  // The kind is padded with a space and a newline to show that it is trimmed before it is matched;
  // untrimmed, it would count as a custom kind and get the analysis config.
  auto plain = step("a", " job.delegate\n");
  plain.child_profile = "child";
  auto c = compile(proposal(
      {plain, step("b", "   ", R"({"retry_max_attempts":1})"), step("c", "custom.kind"),
       step(
           "d", "job.analysis",
           R"({"retry_max_attempts":5,"retry_backoff_ms":100,"board_lane":"L","board_order":3,"enable_tools":"no","web_search":1,"model":"m1"})")}));
  ASSERT_EQ(c.workflow.steps.size(), 4U);
  const auto& a = c.workflow.steps[0];
  EXPECT_EQ(a.kind, "job.delegate");
  // Without provider settings, execution_mode and execution_target are left out altogether, not
  // written as null.
  EXPECT_EQ(write(a.config),
            R"({"request_text":"Prompt of a","cwd":"/cwd","home":"/home","child_profile":"child",)"
            R"("include_parent_outputs":true,"max_depth":2})");
  EXPECT_EQ(a.retry_policy, (job::RetryPolicy{2, 2000}));
  EXPECT_EQ(c.workflow.steps[1].kind, "job.analysis");
  // An explicit 1 replaces the default of 2 attempts, and the backoff is then absent since there
  // is no second attempt to wait for.
  EXPECT_EQ(c.workflow.steps[1].retry_policy, (job::RetryPolicy{1, std::nullopt}));
  EXPECT_EQ(c.workflow.steps[2].kind, "custom.kind");
  EXPECT_FALSE(c.workflow.steps[2].retry_policy);
  EXPECT_EQ(c.workflow.steps[2].config.at("prompt"), "Prompt of c");
  const auto& d = c.workflow.steps[3];
  EXPECT_EQ(d.retry_policy, (job::RetryPolicy{5, 100}));
  // Board entries are found both at the top of the config and under its metadata.
  EXPECT_EQ(d.config.at("board_lane"), "L");
  EXPECT_EQ(d.config.at("board_order"), 3);
  EXPECT_EQ(d.config.at("metadata").at("board_lane"), "L");
  EXPECT_EQ(d.config.at("metadata").at("step_metadata").at("model"), "m1");
  EXPECT_EQ(d.config.at("model"), "m1");
  // "no" and 1 are not JSON booleans, so the defaults hold: tools on, web search off.
  EXPECT_EQ(d.config.at("enable_tools"), true);
  EXPECT_EQ(d.config.at("web_search"), false);
  EXPECT_EQ(d.config.at("artifacts").at("logical_key"), "p1:d");
  EXPECT_EQ(c.workflow.output_bindings, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(ProposalCompile, ControllerSourceInspectionAndProviderDelegate) {
  auto p = proposal({step("inspect_source", "job.analysis", R"({"x":1})"), step("write", "job.analysis")});
  // The family alone turns on the provider step here; the profile metadata is empty. That makes
  // three steps out of two planned ones.
  p.suggested_family = "wiki_ingest_controller";
  auto c = compile(p);
  ASSERT_EQ(c.workflow.steps.size(), 3U);
  EXPECT_EQ(c.workflow.steps[0].id, "extension_ingest");
  EXPECT_EQ(c.workflow.steps[0].kind, "job.delegate");
  EXPECT_EQ(write(c.workflow.steps[1].config.at("metadata").at("step_metadata")),
            R"({"x":1,"best_effort_on_missing_input":true,"disable_waiting_for_input":true})");

  // The same step in the generic family keeps its metadata untouched, so the two added flags
  // depend on the family as well as the step id.
  auto generic = proposal({step("inspect_source", "job.analysis", R"({"x":1})")});
  EXPECT_EQ(write(compile(generic).workflow.steps[0].config.at("metadata").at("step_metadata")),
            R"({"x":1})");

  auto delegated = proposal({step("a", "job.analysis"), step("b", "job.analysis")});
  delegated.profile_metadata = parse(R"({"provider_delegate":true,"provider_target":" t1 "})");
  auto three = compile(delegated);
  ASSERT_EQ(three.workflow.steps.size(), 3U);
  const auto& ingest = three.workflow.steps[0];
  EXPECT_EQ(ingest.id, "extension_ingest");
  EXPECT_EQ(ingest.config.at("execution_mode"), "provider");
  EXPECT_EQ(ingest.config.at("execution_target"), "t1");
  EXPECT_EQ(ingest.config.at("include_parent_outputs"), false);
  EXPECT_EQ(ingest.config.at("board_lane"), "Extension");
  EXPECT_EQ(ingest.config.at("board_order"), -1);
  EXPECT_EQ(
      ingest.config.at("request_text"),
      "Run the domain-local provider extension for this request.\n\nRequest:\nWrite the weekly report\n\n"
      "The provider owns domain semantics and readiness signals; Tarnwick owns execution and visibility.");

  // Adding the packet to the same delegated proposal drops both planned steps, so three steps
  // shrink to one.
  delegated.profile_metadata.as_object()["external_packet"] = json::object{{"schema", "x"}};
  auto alone = compile(delegated);
  ASSERT_EQ(alone.workflow.steps.size(), 1U);
  EXPECT_EQ(alone.workflow.steps[0].id, "extension_ingest");
}

TEST(ProposalCompile, RecompilingGivesTheSameRecordsApartFromTimes) {
  auto p = proposal({step("a", "job.analysis", R"({"board_lane":"x"})")});
  auto first = compile(p, 1);
  auto second = compile(p, 99);
  EXPECT_EQ(second.definition.created_at, 99);
  EXPECT_EQ(second.definition.updated_at, 99);
  // The times are evened out so that whole definitions can be compared. The workflows are compared
  // as they come.
  second.definition.created_at = second.definition.updated_at = 1;
  EXPECT_EQ(first.definition, second.definition);
  EXPECT_EQ(first.workflow, second.workflow);
}

TEST(ProposalCompile, MergeJsonObjectsReplacesInPlaceAndAppends) {
  auto merged = job::merge_json_objects(parse(R"({"a":1,"b":2})"), {{"b", 3}, {"c", 4}});
  EXPECT_EQ(write(merged), R"({"a":1,"b":3,"c":4})");
  // A base that is not an object, here an array, contributes nothing, and the entries alone form
  // the result.
  EXPECT_EQ(write(job::merge_json_objects(parse("[1]"), {{"k", true}})), R"({"k":true})");
}

}  // namespace
