#include "job/subplan/verdict.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "job/analysis/model.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

using job::AdaptiveSubstepPayload;
using job::parse_adaptive_analysis_envelope;
using platform::block_on;
using platform::json::parse;

TEST(AdaptiveVerdict, OnlyAWholeTextObjectWithAVerdictIsRead) {
  struct Case {
    const char* text;
    const char* verdict;  // nullptr: no envelope
  };
  const Case cases[] = {
      {"\n  {\"verdict\": \"  Needs_Subplan \"}  \n", "Needs_Subplan"},
      {"```json\n{\"verdict\":\"completed\"}\n```", nullptr},
      {"Here it is: {\"verdict\":\"completed\"}", nullptr},
      {"{\"verdict\":\"completed\"} done", nullptr},
      {"[{\"verdict\":\"completed\"}]", nullptr},
      {"{\"verdict\":3,\"summary\":\"s\",\"missing_inputs\":[\"a\"]}", nullptr},
      {"{\"verdict\":\"   \",\"summary\":\"s\"}", nullptr},
      {"{\"summary\":\"s\",\"substeps\":[{\"title\":\"t\"}]}", nullptr},
      {"", nullptr},
      {"{\"verdict\":", nullptr},
  };
  for (const auto& c : cases) {
    auto envelope = parse_adaptive_analysis_envelope(c.text);
    if (!c.verdict) {
      EXPECT_FALSE(envelope) << c.text;
      continue;
    }
    ASSERT_TRUE(envelope) << c.text;
    EXPECT_EQ(envelope->verdict, c.verdict) << c.text;
  }
  auto with_nul = parse_adaptive_analysis_envelope("{\"verdict\":\"x\\u0000y\"}");
  ASSERT_TRUE(with_nul);
  EXPECT_EQ(with_nul->verdict, std::string("x\0y", 3));
  auto plain = parse_adaptive_analysis_envelope("{\"verdict\":\"needs_subplan\"}");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->summary || plain->missing_inputs || plain->suggested_substeps || plain->substeps);
}

TEST(AdaptiveVerdict, IllTypedMembersDropOnlyThemselves) {
  auto e = parse_adaptive_analysis_envelope(
      R"({"verdict":"needs_input","summary":7,"missing_inputs":["  ", 3, "budget "],"suggested_substeps":[],
          "substeps":[{"title":" Only title "},{"prompt":"no title"},"bare",{"title":"  "},
                      {"title":"T","prompt":" P ","kind":" delegate "},{"title":"K","kind":""}],"extra":{}})");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->summary);
  EXPECT_EQ(e->missing_inputs, std::vector<std::string>{"budget"});
  EXPECT_FALSE(e->suggested_substeps);
  std::vector<AdaptiveSubstepPayload> expected{
      {"Only title", "Only title", std::nullopt}, {"T", "P", "delegate"}, {"K", "K", std::nullopt}};
  EXPECT_EQ(e->substeps, expected);

  for (const char* missing : {R"("budget")", "[]", R"([""," "])"}) {
    auto m = parse_adaptive_analysis_envelope(std::string(R"({"verdict":"needs_input","missing_inputs":)") +
                                              missing + "}");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->missing_inputs) << missing;
  }
  auto only_bad = parse_adaptive_analysis_envelope(R"({"verdict":"v","substeps":[{"prompt":"p"},"s"]})");
  ASSERT_TRUE(only_bad);
  EXPECT_FALSE(only_bad->substeps);
}

TEST(AdaptiveVerdict, DeepOrHugeInputsEndQuickly) {
  std::string deep(100000, '[');
  EXPECT_FALSE(parse_adaptive_analysis_envelope("{\"verdict\":" + deep));
  std::string nested = "{\"verdict\":\"v\",\"x\":" + std::string(5000, '{');
  EXPECT_FALSE(parse_adaptive_analysis_envelope(nested));
  std::string big = R"({"verdict":"needs_input","missing_inputs":[)";
  for (int i = 0; i < 20000; ++i) big += std::string(i ? "," : "") + "\"item\"";
  big += "]}";
  auto e = parse_adaptive_analysis_envelope(big);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->missing_inputs->size(), 20000U);
  std::string lines;
  for (int i = 0; i < 200000; ++i) lines += "- item " + std::to_string(i % 100000) + "\n";
  EXPECT_EQ(job::heuristic_missing_inputs_from_text(lines).size(), 100000U);
}

TEST(AdaptiveVerdict, PlanPacketsAndTheDisableFlag) {
  struct Case {
    const char* text;
    bool completed;
  };
  const Case cases[] = {
      {R"({"packet_type":"  wardel.plan.packet.v1 ","status":"ok"})", true},
      {R"({"packet_type":"wardel.plan.packet.v1","status":"OK"})", false},
      {R"({"packet_type":"wardel.plan.packet.v2","status":"ok"})", false},
      {R"(note {"packet_type":"wardel.plan.packet.v1","status":"ok"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(job::is_completed_wardel_plan_packet(c.text), c.completed) << c.text;

  struct Flag {
    const char* metadata;
    bool disabled;
  };
  const Flag flags[] = {
      {R"({"disable_adaptive":true})", true},
      {R"({"step_metadata":{"disable_adaptive":true}})", true},
      {R"({"disable_adaptive":"true"})", false},
      {R"({"disable_adaptive":null})", false},
      {R"({})", false},
  };
  for (const auto& f : flags) {
    job::AnalysisStepConfig config{.prompt = "p"};
    config.metadata = parse(f.metadata);
    EXPECT_EQ(job::analysis_adaptive_disabled(config), f.disabled) << f.metadata;
  }
}

TEST(AdaptiveMissingInputs, NormalisingDropsOnlyGenericItems) {
  EXPECT_TRUE(job::normalize_missing_inputs_list(std::nullopt).empty());
  EXPECT_TRUE(job::normalize_missing_inputs_list(std::vector<std::string>{"  "}).empty());
  EXPECT_TRUE(job::normalize_missing_inputs_list(std::vector<std::string>{"  Missing Inputs "}).empty());
  EXPECT_EQ(job::normalize_missing_inputs_list(std::vector<std::string>{"a ", "missing inputs", "a "}),
            (std::vector<std::string>{"a ", "a "}));
}

TEST(AdaptiveMissingInputs, ListLinesOfTheTextBecomeItems) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"Intro\n   - budget  \n* owner\n\xE2\x80\xA2 deadline\n-word\n", {"budget", "owner", "deadline"}},
      {"1. scope\n10. nothing\n1) nothing\n0. nothing\n1.x", {"scope"}},
      {"-    \n- missing inputs\n", {}},
      {"- budget\n* budget\n- Budget", {"budget", "Budget"}},
      {"- a\r\n- b\r\n", {"a", "b"}},
      {"plain sentence", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(job::heuristic_missing_inputs_from_text(c.text), c.items) << c.text;
}

TEST(AdaptiveDepthLimit, FromADocument) {
  struct Case {
    const char* json;
    std::optional<std::int32_t> depth;
  };
  const Case cases[] = {
      {R"({"jobs":{"analysis":{"adaptive":{"max_depth":2.7}}}})", 2},
      {R"({"jobs":{"analysis":{"adaptive":{"max_depth":-1.5}}}})", -1},
      {R"({"jobs":{"analysis":{"adaptive":{"max_depth":1e10}}}})", 2147483647},
      {R"({"jobs":{"analysis":{"adaptive":{"max_depth":-1e10}}}})", -2147483648},
      {R"({"jobs":{"analysis":{"adaptive":{"max_depth":0}}}})", 0},
      {R"({"jobs":{"analysis":{"adaptive":{"max_depth":"3"}}}})", std::nullopt},
      {R"({"jobs":{"analysis":{"adaptive":3}}})", std::nullopt},
      {R"({"jobs":{}})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(job::configured_adaptive_subplan_max_depth_from_json(parse(c.json)), c.depth) << c.json;
  EXPECT_EQ(job::configured_adaptive_subplan_max_depth_from_json(std::nullopt), std::nullopt);
}

TEST(AdaptiveDepthLimit, TheWorkingDirectorysFileFirstThenTheHomes) {
  testsupport::TempDir dir;
  std::string cwd = dir.file("work");
  std::string home = dir.file("home");
  std::filesystem::create_directories(cwd);
  std::filesystem::create_directories(home);
  auto candidates = job::tarnwick_config_path_candidates(cwd, home);
  ASSERT_EQ(candidates.size(), 2U);
  auto write = [](const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testsupport::write_file(path, text);
  };
  EXPECT_EQ(block_on(job::configured_adaptive_subplan_max_depth(cwd, home)), std::nullopt);
  write(candidates[1], R"({"jobs":{"analysis":{"adaptive":{"max_depth":2}}}})");
  EXPECT_EQ(block_on(job::configured_adaptive_subplan_max_depth(cwd, home)), 2);
  write(candidates[0], R"({"jobs":{"analysis":{"adaptive":{"max_depth":"9"}}}})");
  EXPECT_EQ(block_on(job::configured_adaptive_subplan_max_depth(cwd, home)), 2);
  write(candidates[0], "{not json");
  EXPECT_EQ(block_on(job::configured_adaptive_subplan_max_depth(cwd, home)), 2);
  write(candidates[0], R"({"jobs":{"analysis":{"adaptive":{"max_depth":0}}}})");
  EXPECT_EQ(block_on(job::configured_adaptive_subplan_max_depth(cwd, home)), 0);
  EXPECT_EQ(block_on(job::configured_adaptive_subplan_max_depth(home, std::nullopt)), 2);
}

}  // namespace
