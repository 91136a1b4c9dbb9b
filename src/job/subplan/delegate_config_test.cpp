/*
 * Pins the exact JSON and error texts of a delegate step's config, then the policies applied to a
 * child proposal before it is compiled. The config tests go out through to_json and back through
 * from_json. The policy tests build one-step proposals with proposal_with and compare metadata as
 * written text, so key order counts as much as the values. The missing-input test puts its job
 * definition straight into the store's map, with no save or load call.
 */
#include "job/subplan/delegate_config.hpp"

#include <gtest/gtest.h>

#include "job/store/store.hpp"
#include "job/test_errors.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

using job::SubjobStepConfig;
using platform::json::parse;
using platform::json::write;

TEST(SubjobStepConfig, WritesPresentFieldsInOrderAndReadsThemBack) {
  // The defaults true and 2 are written out, while unset optional fields leave no key. A null in
  // their place would not read back, as the null cwd case of the next test shows.
  EXPECT_EQ(write(SubjobStepConfig::make("Do it").to_json()),
            R"({"request_text":"Do it","include_parent_outputs":true,"max_depth":2})");
  // Both defaults are overridden, so a field that was dropped or fell back to its default would
  // show in the text or in the round trip.
  SubjobStepConfig full{.request_text = "r",
                        .cwd = "/w",
                        .home = "/h",
                        .child_profile = "p",
                        .execution_mode = "acp",
                        .execution_target = "t",
                        .include_parent_outputs = false,
                        .max_depth = 7};
  EXPECT_EQ(write(full.to_json()),
            R"({"request_text":"r","cwd":"/w","home":"/h","child_profile":"p","execution_mode":"acp",)"
            R"("execution_target":"t","include_parent_outputs":false,"max_depth":7})");
  EXPECT_EQ(SubjobStepConfig::from_json(full.to_json()), full);
  // An unknown key does not fail the decode, and a fractional depth is cut, not rounded: 2.9 reads
  // as 2.
  auto extra = SubjobStepConfig::from_json(
      parse(R"({"request_text":"r","include_parent_outputs":true,"max_depth":2.9,"board_lane":"x"})"));
  EXPECT_EQ(extra.max_depth, 2);
}

TEST(SubjobStepConfig, DecodingReportsTheFirstFault) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Several inputs hold two faults, which fixes the order of checking: the null cwd is reported
  // although include_parent_outputs is missing too. A missing field has an empty path, a wrong
  // type has the field's path. 3e9 is above the 32-bit integer limit of 2147483647.
  const Case cases[] = {
      {"[]", "JsonDecodeError((, Expected object to deserialize SubjobStepConfig))"},
      {R"({"max_depth":2})", "JsonDecodeError((, Missing field request_text))"},
      {R"({"request_text":"r","include_parent_outputs":true})",
       "JsonDecodeError((, Missing field max_depth))"},
      {R"({"request_text":"r","max_depth":2})", "JsonDecodeError((, Missing field include_parent_outputs))"},
      {R"({"request_text":"r","cwd":null,"max_depth":2})",
       "JsonDecodeError((/cwd, String::from_json: expected string))"},
      {R"({"request_text":"r","include_parent_outputs":"yes","max_depth":2})",
       "JsonDecodeError((/include_parent_outputs, Bool::from_json: expected boolean))"},
      {R"({"request_text":"r","include_parent_outputs":true,"max_depth":3e9})",
       "JsonDecodeError((/max_depth, Int::from_json: overflow))"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(jobtest::decode_error_text<SubjobStepConfig>(parse(c.json), "(decoded)"), c.error) << c.json;
}

// Either metadata may be something other than an object: tests pass arrays, and {} gives a JSON
// null. The request text is fixed because the prompt test expects it inside the prompt.
job::JobProposal proposal_with(boost::json::value profile, boost::json::value step_metadata) {
  job::JobProposal p;
  p.id = "p";
  p.request_text = "Ingest the wiki";
  p.profile_metadata = std::move(profile);
  job::JobProposalStep s;
  s.id = "s";
  s.metadata = std::move(step_metadata);
  p.steps.push_back(s);
  return p;
}

TEST(DelegatePolicies, MissingInputFlagsFromTheStepElseTheJob) {
  testsupport::TempDir dir;
  job::SystemStore store(dir.file("jobs"));
  job::JobDefinition d;
  d.id = "job";
  // The job gives false and true, so a first flag of true can come from the step alone. The string
  // "true" in the second case changes nothing, and the job's false stands.
  d.config = parse(
      R"({"profile_metadata":{"disable_waiting_for_input":false,"best_effort_on_missing_input":true}})");
  store.definitions.set("job", d);
  job::JobRun run;
  run.job_id = "job";
  struct Case {
    const char* step_config;
    job::MissingInputPolicy policy;
  };
  const Case cases[] = {
      {R"({"step_metadata":{"disable_waiting_for_input":true}})", {true, true}},
      {R"({"disable_waiting_for_input":"true"})", {false, true}},
      {R"({})", {false, true}},
  };
  for (const auto& c : cases) {
    job::WorkflowStepContext context(run, {"s", "job.delegate", parse(c.step_config), std::nullopt});
    EXPECT_EQ(job::inherited_missing_input_policy(context, store), c.policy) << c.step_config;
  }
  // A job id without a definition is no error: both flags stay unset, which differs from false.
  run.job_id = "unknown";
  job::WorkflowStepContext unknown(run, {"s", "job.delegate", parse("{}"), std::nullopt});
  EXPECT_EQ(job::inherited_missing_input_policy(unknown, store), job::MissingInputPolicy{});

  job::JobProposal p = proposal_with(parse(R"({"a":1})"), parse("[1]"));
  EXPECT_EQ(job::proposal_with_missing_input_policy(p, {}), p);
  // An unset flag writes no key, but a false one does. The step's array metadata is replaced by a
  // new object, while the profile's object keeps "a" and gains the flag.
  job::JobProposal patched = job::proposal_with_missing_input_policy(p, {std::nullopt, false});
  EXPECT_EQ(write(patched.steps[0].metadata), R"({"best_effort_on_missing_input":false})");
  EXPECT_EQ(write(patched.profile_metadata), R"({"a":1,"best_effort_on_missing_input":false})");
}

TEST(DelegatePolicies, ExecutionOverride) {
  job::JobProposal child =
      proposal_with(parse(R"({"execution":{"mode":"  extension.task ","keep":1}})"), parse("{}"));
  SubjobStepConfig provider = SubjobStepConfig::make("r");
  // With mode "provider" the child's own mode wins, trimmed to "extension.task", and the target
  // comes from the config. With "acp" below, the config's mode replaces the child's.
  provider.execution_mode = "provider";
  provider.execution_target = "wiki";
  EXPECT_EQ(job::proposal_execution_override(child, provider),
            (job::ExecutionOverride{"extension.task", "wiki"}));
  SubjobStepConfig plain = SubjobStepConfig::make("r");
  plain.execution_mode = "acp";
  EXPECT_EQ(job::proposal_execution_override(child, plain), (job::ExecutionOverride{"acp", std::nullopt}));

  // Both values are trimmed before writing. The mode is replaced in place, "keep" survives and the
  // new target goes last.
  auto written = job::proposal_with_execution_override(child, {"acp", " t "});
  EXPECT_EQ(write(written.profile_metadata), R"({"execution":{"mode":"acp","keep":1,"target":"t"}})");
  EXPECT_EQ(written.steps, child.steps);
  // A blank mode without a target counts as no override, so the proposal comes back equal.
  EXPECT_EQ(job::proposal_with_execution_override(child, {"   ", std::nullopt}), child);
  auto from_nothing =
      job::proposal_with_execution_override(proposal_with(parse("[]"), parse("{}")), {"provider", {}});
  EXPECT_EQ(write(from_nothing.profile_metadata), R"({"execution":{"mode":"provider"}})");
}

TEST(DelegatePolicies, ProviderDelegateHelpers) {
  // The flag has to be a JSON boolean; the string "true" does not enable it. Without a flag, the
  // name in the second argument can enable it, matched with its case.
  EXPECT_TRUE(
      job::provider_delegate_enabled(proposal_with(parse(R"({"extension_delegate":true})"), {}), "generic"));
  EXPECT_FALSE(
      job::provider_delegate_enabled(proposal_with(parse(R"({"provider_delegate":"true"})"), {}), "generic"));
  EXPECT_TRUE(job::provider_delegate_enabled(proposal_with(parse("{}"), {}), "wiki_ingest_controller"));
  EXPECT_FALSE(job::provider_delegate_enabled(proposal_with(parse("{}"), {}), "Wiki_Ingest_Controller"));
  // A blank extension_mode is passed over for provider_mode, whose spaces are trimmed. With
  // neither present the mode is "provider".
  job::JobProposal p =
      proposal_with(parse(R"({"extension_mode":"  ","provider_mode":" ocr ","execution_target":"t"})"), {});
  EXPECT_EQ(job::provider_delegate_mode(p), "ocr");
  EXPECT_EQ(job::provider_delegate_target(p), "t");
  EXPECT_EQ(job::provider_delegate_mode(proposal_with(parse("{}"), {})), "provider");
  EXPECT_EQ(job::provider_delegate_prompt(p),
            "Run the domain-local provider extension for this request.\n\nRequest:\nIngest the wiki\n\nThe "
            "provider "
            "owns domain semantics and readiness signals; Tarnwick owns execution and visibility.");
}

}  // namespace
