/*
 * Pins the exact JSON text of the step configuration and the exact error text of its decoder. One
 * minimal document serves as the base: it is compared with the written defaults, and the
 * truncation and failure tests edit copies of it by text replacement. Those edits search for
 * literal fragments, so changing the text of kMinimal can leave a fragment unfound, and
 * std::string::replace then throws std::out_of_range.
 */
#include "job/analysis/config.hpp"

#include <gtest/gtest.h>

#include "job/analysis/test_json.hpp"
#include "job/test_errors.hpp"

namespace {

namespace json = boost::json;
using job::AnalysisStepConfig;
using platform::json::parse;
using platform::json::write;

std::string decode_failure(std::string_view text) {
  return jobtest::decode_error_text<AnalysisStepConfig>(parse(text), "decoded");
}

// Holds each required key and no optional one, in write order, because it is compared as text.
constexpr std::string_view kMinimal =
    R"({"prompt":"p","preferred_skills":[],"enable_tools":true,"web_search":false,)"
    R"("policy":{"skip_if_artifact_exists":false},)"
    R"("artifacts":{"report_artifact_type":"analysis.report","result_artifact_type":"analysis.result",)"
    R"("scope":[],"append_only":true},"metadata":{}})";

TEST(AnalysisStepConfig, PromptOnlyWritesTheDefaultsAndReadsBackEqual) {
  AnalysisStepConfig config{.prompt = "p"};
  EXPECT_EQ(write(config.to_json()), kMinimal);
  EXPECT_EQ(AnalysisStepConfig::from_json(parse(kMinimal)), config);
}

// Every value differs from its default, so a member skipped in either direction would show. The
// negative timeout and the array as metadata also show that the records accept values without
// judging them.
TEST(AnalysisStepConfig, EveryFieldRoundTripsInOrder) {
  AnalysisStepConfig config{
      .prompt = "p",
      .model = "",
      .cwd = "/w",
      .home = "/h",
      .workspace = "ws",
      .execution_mode = "acp",
      .execution_target = "t",
      .system_prompt = "s",
      .preferred_skills = {"a", "b"},
      .enable_tools = false,
      .web_search = true,
      .policy = {.timeout_ms = -5, .max_total_tokens = 0, .skip_if_artifact_exists = true},
      .artifacts = {.report_artifact_type = "r",
                    .result_artifact_type = "q",
                    .logical_key = "k",
                    .report_file_name = "r.md",
                    .result_file_name = "q.json",
                    .scope = {"x"},
                    .append_only = false},
      .metadata = json::array{1, nullptr},
  };
  const std::string text = write(config.to_json());
  EXPECT_EQ(
      text,
      R"({"prompt":"p","model":"","cwd":"/w","home":"/h","workspace":"ws","execution_mode":"acp",)"
      R"("execution_target":"t","system_prompt":"s","preferred_skills":["a","b"],"enable_tools":false,)"
      R"("web_search":true,"policy":{"timeout_ms":-5,"max_total_tokens":0,"skip_if_artifact_exists":true},)"
      R"("artifacts":{"report_artifact_type":"r","result_artifact_type":"q","logical_key":"k",)"
      R"("report_file_name":"r.md","result_file_name":"q.json","scope":["x"],"append_only":false},)"
      R"("metadata":[1,null]})");
  AnalysisStepConfig back = AnalysisStepConfig::from_json(parse(text));
  EXPECT_EQ(back, config);
  EXPECT_TRUE(back.model.has_value());  // present and empty is not absent
}

TEST(AnalysisStepConfig, NumbersAreTruncatedAndNullMetadataKept) {
  std::string text(kMinimal);
  // Replaces just the opening brace, so the original skip_if_artifact_exists member still follows
  // the two inserted numbers.
  text.replace(text.find(R"({"skip_if)"), 1, R"({"timeout_ms":1500.9,"max_total_tokens":-2.5,)");
  text.replace(text.find(R"("metadata":{})"), 13, R"("metadata":null,"unknown":1)");
  AnalysisStepConfig config = AnalysisStepConfig::from_json(parse(text));
  // Truncation goes towards zero: 1500.9 becomes 1500 and -2.5 becomes -2, not -3.
  EXPECT_EQ(config.policy.timeout_ms, 1500);
  EXPECT_EQ(config.policy.max_total_tokens, -2);
  EXPECT_TRUE(config.metadata.is_null());
  // The unknown key is accepted while decoding but not kept, so writing drops it.
  EXPECT_EQ(write(config.to_json()).find("unknown"), std::string::npos);
}

TEST(AnalysisStepConfig, DecodingFailuresNameTheirPlace) {
  // Replaces the first match in a fresh copy of kMinimal, so the cases cannot affect each other.
  auto with = [](std::string_view from, std::string_view to) {
    std::string text(kMinimal);
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each pair is a document and the error expected for it. A wrong type wins over a missing key:
  // {"model":null} also lacks prompt, yet it fails at /model. The overflow cases lie outside the
  // 32-bit range, which runs from -2147483648 to 2147483647. In the case with "y", artifacts is
  // left with only an unknown member and the old artifact object moves under y, so scope is
  // reported.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "JsonDecodeError((, Expected object to deserialize AnalysisStepConfig))"},
      {R"({"prompt":"p"})", "JsonDecodeError((, Missing field web_search))"},
      {R"({"web_search":true})", "JsonDecodeError((, Missing field prompt))"},
      {R"({"model":null})", "JsonDecodeError((/model, String::from_json: expected string))"},
      {with(R"("preferred_skills":[])", R"("preferred_skills":["a","b",3])"),
       "JsonDecodeError((/preferred_skills/2, String::from_json: expected string))"},
      {with(R"("preferred_skills":[])", R"("preferred_skills":"a")"),
       "JsonDecodeError((/preferred_skills, Array::from_json: expected array))"},
      {with(R"({"skip_if)", R"({"timeout_ms":3000000000,"skip_if)"),
       "JsonDecodeError((/policy/timeout_ms, Int::from_json: overflow))"},
      {with(R"({"skip_if)", R"({"max_total_tokens":-2147483649,"skip_if)"),
       "JsonDecodeError((/policy/max_total_tokens, Int::from_json: overflow))"},
      {with(R"({"skip_if)", R"({"timeout_ms":"1500","skip_if)"),
       "JsonDecodeError((/policy/timeout_ms, Int::from_json: expected number))"},
      {with(R"("policy":{"skip_if_artifact_exists":false})", R"("policy":{})"),
       "JsonDecodeError((/policy, Missing field skip_if_artifact_exists))"},
      {with(R"(,"append_only":true)", ""), "JsonDecodeError((/artifacts, Missing field append_only))"},
      {with(R"("artifacts":{)", R"("artifacts":{"x":1},"y":{)"),
       "JsonDecodeError((/artifacts, Missing field scope))"},
      {with(R"("policy":{"skip_if_artifact_exists":false})", R"("policy":3)"),
       "JsonDecodeError((/policy, Expected object to deserialize AnalysisPolicy))"},
      {with(R"("enable_tools":true)", R"("enable_tools":"true")"),
       "JsonDecodeError((/enable_tools, Bool::from_json: expected boolean))"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(decode_failure(text), expected) << text;
}

}  // namespace
