/*
 * Checks how workflow definitions, their steps and their retry policies are read from JSON and
 * written back. Accepted input is decoded and, in the round-trip cases, compared as exact text.
 * Refused input goes through decode_failure, which yields one string holding the path of the bad
 * value and the message. Both are compared literally, so a change of key order, path or wording
 * breaks these tests.
 */
#include "job/engine/workflow.hpp"

#include <gtest/gtest.h>

#include "job/test_errors.hpp"
#include "platform/json/value.hpp"

namespace {

using jobtest::decode_failure;
using platform::json::parse;
using platform::json::write;

TEST(Workflows, EncodedFormRoundTripsAndUnknownKeysAreDropped) {
  // The keys stand in the order the encoder writes them, because the round trip below compares
  // text with text and not value with value.
  constexpr std::string_view kWorkflow =
      R"({"id":"workflow.proposal.p1","kind":"job.proposal","steps":[)"
      R"({"id":"a","kind":"job.analysis","config":{"prompt":"x"},"retry_policy":{"max_attempts":3,"backoff_ms":250}},)"
      R"({"id":"b","kind":"job.delegate","config":null}],"output_bindings":["a","b"]})";
  auto w = job::WorkflowDefinition::from_json(parse(kWorkflow));
  ASSERT_EQ(w.steps.size(), 2u);
  // A null config is a real value and is written back as null, while an absent retry_policy stays
  // unset and is left out.
  EXPECT_TRUE(w.steps[1].config.is_null());
  EXPECT_FALSE(w.steps[1].retry_policy.has_value());
  EXPECT_EQ(write(w.to_json()), kWorkflow);

  auto empty =
      job::WorkflowDefinition::from_json(parse(R"({"id":"w","kind":"k","steps":[],"output_bindings":[]})"));
  EXPECT_EQ(write(empty.to_json()), R"({"id":"w","kind":"k","steps":[],"output_bindings":[]})");

  // The unknown key "extra" causes no error and is gone after one read and write.
  auto step = job::WorkflowStepDefinition::from_json(parse(R"({"id":"a","kind":"k","config":{},"extra":1})"));
  EXPECT_EQ(write(step.to_json()), R"({"id":"a","kind":"k","config":{}})");
}

TEST(Workflows, RetryPolicies) {
  // A fraction is cut towards zero, not rounded: 2.9 becomes 2. The absent backoff_ms leaves no
  // key behind.
  auto truncated = job::RetryPolicy::from_json(parse(R"({"max_attempts":2.9})"));
  EXPECT_EQ(truncated, (job::RetryPolicy{2, std::nullopt}));
  EXPECT_EQ(write(truncated.to_json()), R"({"max_attempts":2})");
  // Decoding checks type and size but not meaning, so zero attempts and a negative backoff pass
  // through unchanged.
  EXPECT_EQ(job::RetryPolicy::from_json(parse(R"({"max_attempts":0,"backoff_ms":-5})")),
            (job::RetryPolicy{0, -5}));
  // 3000000000 is above 2147483647, the largest 32-bit signed value.
  EXPECT_EQ(decode_failure<job::RetryPolicy>(R"({"max_attempts":3000000000})"),
            "JsonDecodeError((/max_attempts, Int::from_json: overflow))");
  // A missing field is reported at the object that lacks it, here the root, hence the empty path.
  EXPECT_EQ(decode_failure<job::RetryPolicy>(R"({"backoff_ms":5})"),
            "JsonDecodeError((, Missing field max_attempts))");
  EXPECT_EQ(decode_failure<job::RetryPolicy>(R"({"max_attempts":1,"backoff_ms":null})"),
            "JsonDecodeError((/backoff_ms, Int::from_json: expected number))");
  EXPECT_EQ(decode_failure<job::RetryPolicy>("5"),
            "JsonDecodeError((, Expected object to deserialize RetryPolicy))");
}

TEST(Workflows, DecodingTexts) {
  // This text lacks kind as well as steps, and steps is the one reported.
  EXPECT_EQ(decode_failure<job::WorkflowDefinition>(R"({"id":"w","output_bindings":[]})"),
            "JsonDecodeError((, Missing field steps))");
  EXPECT_EQ(decode_failure<job::WorkflowDefinition>(R"({"kind":"k","steps":[],"output_bindings":[]})"),
            "JsonDecodeError((, Missing field id))");
  EXPECT_EQ(decode_failure<job::WorkflowDefinition>(R"({"id":"w","kind":"k","steps":[]})"),
            "JsonDecodeError((, Missing field output_bindings))");
  // The step also lacks kind and config, but the wrong type of id is reported first, with the
  // array index in the path.
  EXPECT_EQ(decode_failure<job::WorkflowDefinition>(
                R"({"id":"w","kind":"k","steps":[{"id":5}],"output_bindings":[]})"),
            "JsonDecodeError((/steps/0/id, String::from_json: expected string))");
  EXPECT_EQ(
      decode_failure<job::WorkflowDefinition>(R"({"id":"w","kind":"k","steps":{},"output_bindings":[]})"),
      "JsonDecodeError((/steps, Array::from_json: expected array))");
  EXPECT_EQ(decode_failure<job::WorkflowStepDefinition>(R"({"id":"a","kind":"k"})"),
            "JsonDecodeError((, Missing field config))");
  // The number 1 passes as a config, so the error comes from retry_policy, where null does not
  // count as absent.
  EXPECT_EQ(
      decode_failure<job::WorkflowStepDefinition>(R"({"id":"a","kind":"k","config":1,"retry_policy":null})"),
      "JsonDecodeError((/retry_policy, Expected object to deserialize RetryPolicy))");
  EXPECT_EQ(decode_failure<job::WorkflowStepDefinition>("[]"),
            "JsonDecodeError((, Expected object to deserialize WorkflowStepDefinition))");
  EXPECT_EQ(decode_failure<job::WorkflowDefinition>("null"),
            "JsonDecodeError((, Expected object to deserialize WorkflowDefinition))");
}

}  // namespace
