/*
 * Checks the provider task records against literal JSON: which error a bad document gives, how a
 * fractional priority is converted, and that writing returns the same bytes that were read.
 * Failure cases compare the whole error text, path and message together, so they also pin the
 * order in which problems are found. An empty path in the expected text means the root object.
 */
#include "job/provider_task/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "job/test_errors.hpp"
#include "platform/json/value.hpp"

namespace {

using jobtest::decode_failure;
using platform::json::parse;
using platform::json::write;

// Compact and in write order, because the round-trip test compares the written text with it byte
// for byte.
constexpr std::string_view kSpec =
    R"({"id":"t1","title":"T","kind":"review","prompt":"p","priority":2,"requires_review":true,)"
    R"("target_pages":["wiki/a.md"]})";

TEST(ProviderTaskRecords, DecodingFailuresNameThePathAndTheFirstProblem) {
  struct Case {
    std::string_view json;
    std::string want;
  };
  // 3000000000 is above the int32 maximum of 2147483647. The third case lacks both title and
  // target_pages, and title wins by the missing order.
  const Case spec_cases[] = {
      {R"({"id":"t","title":"T","kind":"k","prompt":"p","priority":3000000000,"requires_review":true,)"
       R"("target_pages":[]})",
       "JsonDecodeError((/priority, Int::from_json: overflow))"},
      {R"({"id":"t","title":"T","kind":"k","prompt":"p","priority":"5","requires_review":true,"target_pages":[]})",
       "JsonDecodeError((/priority, Int::from_json: expected number))"},
      {R"({"id":"t","kind":"k","prompt":"p","priority":1,"requires_review":true})",
       "JsonDecodeError((, Missing field title))"},
      {"[]", "JsonDecodeError((, Expected object to deserialize ProviderTaskSpec))"},
  };
  for (const auto& c : spec_cases) EXPECT_EQ(decode_failure<job::ProviderTaskSpec>(c.json), c.want) << c.json;

  EXPECT_EQ(decode_failure<job::ProviderTaskBatch>(R"({"goal_id":"g","goal":"G","summary":"s"})"),
            "JsonDecodeError((, Missing field tasks))");
  // The first task is valid and the second lacks priority, so the path must carry index 1.
  std::string batch =
      R"({"goal_id":"g","goal":"G","summary":"s","tasks":[)" + std::string(kSpec) +
      R"(,{"id":"t2","title":"T","kind":"k","prompt":"p","requires_review":false,"target_pages":[]}]})";
  EXPECT_EQ(decode_failure<job::ProviderTaskBatch>(batch),
            "JsonDecodeError((/tasks/1, Missing field priority))");

  EXPECT_EQ(decode_failure<job::ProviderTaskResult>(
                R"({"task_id":"t","memory_candidates":[],"requires_review":true,)"
                R"("notify_vellmar":false})"),
            "JsonDecodeError((, Missing field summary))");
  // The wrong type of a present key is reported ahead of the five missing keys.
  EXPECT_EQ(decode_failure<job::ProviderTaskResult>(R"({"task_id":7})"),
            "JsonDecodeError((/task_id, String::from_json: expected string))");
  // An absent target_page is accepted, but an explicit null is not treated as absent.
  EXPECT_EQ(decode_failure<job::ProviderTaskMemoryCandidate>(
                R"({"kind":"k","title":"t","detail":"d","durable":true,"target_page":null})"),
            "JsonDecodeError((/target_page, String::from_json: expected string))");
  EXPECT_EQ(
      decode_failure<job::ProviderTaskWorkerContext>(
          R"({"book_id":"b","workspace_root":"/w","task_id":"t","prompt":"p","policy":[],"routines":[],)"
          R"("context_pages":[],"active_memory":[],"user_memory":[],"working_memory":[],)"
          R"("memory_summary":"","output_contract":[]})"),
      "JsonDecodeError((, Missing field skill_paths))");
}

TEST(ProviderTaskRecords, PriorityTruncatesTowardZero) {
  // The negative value tells truncation from flooring, which would give -3. The first pair is
  // spelled out so that the element type can be deduced.
  for (auto [text, want] : {std::pair{"2.9", 2}, {"-2.9", -2}, {"7", 7}}) {
    auto v = parse(kSpec);
    v.as_object()["priority"] = parse(text);
    EXPECT_EQ(job::ProviderTaskSpec::from_json(v).priority, want) << text;
  }
}

TEST(ProviderTaskRecords, WritersKeepKeyOrderAndRoundTrip) {
  // Dropping the opening brace of kSpec lets an unknown key be placed in front; it must be ignored
  // on reading and so be gone from the written text.
  auto spec = job::ProviderTaskSpec::from_json(parse(R"({"extra":1,)" + std::string(kSpec.substr(1))));
  EXPECT_EQ(write(spec.to_json()), kSpec);
  EXPECT_EQ(job::ProviderTaskSpec::from_json(spec.to_json()), spec);

  // The first candidate has no target_page, so the byte comparison also proves that no null is
  // written for it.
  constexpr std::string_view kResult =
      R"({"task_id":"t1","summary":"done","artifacts":["wiki/a.md"],"memory_candidates":[)"
      R"({"kind":"fact","title":"T","detail":"D","durable":true},)"
      R"({"kind":"fact","title":"T","detail":"D","durable":false,"target_page":"wiki/a.md"}],)"
      R"("requires_review":false,"notify_vellmar":true})";
  auto result = job::ProviderTaskResult::from_json(parse(kResult));
  EXPECT_EQ(write(result.to_json()), kResult);
  // Stops the test here on a wrong count, before the elements are indexed.
  ASSERT_EQ(result.memory_candidates.size(), 2U);
  EXPECT_FALSE(result.memory_candidates[0].target_page.has_value());
  // The two differ in durable and target_page, while kind, title and detail agree.
  EXPECT_FALSE(result.memory_candidates[0].equal(result.memory_candidates[1]));
  EXPECT_TRUE(result.memory_candidates[1].equal(result.memory_candidates[1]));

  constexpr std::string_view kOutcome =
      R"({"log_path":"log/1.md","updated_pages":["wiki/a.md"],"review_queued":true,"notify_vellmar":false,)"
      R"("evidence_id":"E1"})";
  EXPECT_EQ(write(job::ProviderTaskPersistOutcome::from_json(parse(kOutcome)).to_json()), kOutcome);
}

}  // namespace
