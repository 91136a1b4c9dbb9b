/*
 * Pins the exact JSON text and error text of the proposal records. Two literals serve as the base
 * input, and a helper swaps or adds one key at a time, so each case differs from a good record in
 * a known place. The tests cover the round trip, the refusals with their paths, and the inputs
 * that are accepted although they are not in written form. Because whole strings are compared, a
 * change in member order or wording shows up here.
 */
#include "job/proposal/records.hpp"

#include <gtest/gtest.h>

#include "job/analysis/test_json.hpp"
#include "job/test_errors.hpp"
#include "platform/json/value.hpp"

namespace {

using platform::json::parse;
using platform::json::write;

// Holds the required keys and no optional one, already in write order, so that decoding and
// writing must give back this very text. The negative created_at shows that times before zero are
// accepted.
constexpr std::string_view kMinimal =
    R"({"id":"p1","title":"T","request_text":"r","summary":"s","revision_history":[],"profile_metadata":{},)"
    R"("status":"Draft","steps":[],"tags":["job"],"created_at":-5,"updated_at":7})";

// A step with its five optional keys present; false for include_parent_outputs checks that a
// present false is written rather than dropped as if absent.
constexpr std::string_view kStep =
    R"({"id":"s1","title":"t","prompt":"p","kind":"job.delegate","metadata":{"k":1},"child_profile":"c",)"
    R"("execution_mode":"m","execution_target":"x","include_parent_outputs":false,"max_depth":3})";

std::string decode_error(std::string_view json) {
  return jobtest::decode_error_text<job::JobProposal>(parse(json));
}

// Replaces the value of an existing key in place, or appends a new key at the end. The value must
// itself be JSON text, so a string needs its own quotes.
std::string with(std::string_view base, std::string_view key, std::string_view value) {
  auto v = parse(base);
  v.as_object()[key] = parse(value);
  return write(v);
}

TEST(JobProposalRecord, RoundTripsMinimalAndFull) {
  auto minimal = job::JobProposal::from_json(parse(kMinimal));
  EXPECT_EQ(write(minimal.to_json()), kMinimal);

  std::string full = with(kMinimal, "steps", std::string("[") + std::string(kStep) + "]");
  // These keys are appended after updated_at, out of write order, so the text checks below prove
  // that the order comes from the record's table and not from the input.
  for (const char* key :
       {"suggested_family", "profile_id", "profile_role", "channel_id", "account_id", "recipient",
        "thread_id", "presented_message_id", "job_id", "workflow_id", "last_run_id"})
    full = with(full, key, R"("v")");
  auto p = job::JobProposal::from_json(parse(full));
  EXPECT_EQ(job::JobProposal::from_json(p.to_json()), p);
  std::string text = write(p.to_json());
  EXPECT_NE(text.find(R"("revision_history":[],"suggested_family":"v","profile_id":"v","profile_role":"v",)"
                      R"("profile_metadata":{},"status":"Draft","steps":[)" +
                      std::string(kStep) + R"(],"tags":["job"],"channel_id":"v")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("last_run_id":"v","created_at":-5,"updated_at":7})"), std::string::npos) << text;
  EXPECT_EQ(p.store_key(), "p1");
  // Null is a legal value for this required key, which takes any JSON; the same null under the
  // optional thread_id is an error in the next test.
  EXPECT_TRUE(job::JobProposal::from_json(parse(with(kMinimal, "profile_metadata", "null")))
                  .profile_metadata.is_null());
}

TEST(JobProposalRecord, DecodingErrors) {
  struct Case {
    std::string json;
    std::string error;
  };
  // The first group fixes which missing key is named when several are absent; the later ones fix
  // how the path grows, from an empty path at the root to /steps/0/include_parent_outputs inside a
  // nested step. 4294967296 is 2^32, too large for a 32-bit integer.
  const std::vector<Case> cases = {
      {"[]", "JsonDecodeError((, Expected object to deserialize JobProposal))"},
      {"{}", "JsonDecodeError((, Missing field updated_at))"},
      {R"({"updated_at":1,"created_at":1,"id":"x"})", "JsonDecodeError((, Missing field title))"},
      {R"({"id":"x","created_at":1})", "JsonDecodeError((, Missing field updated_at))"},
      {R"({"id":"x"})", "JsonDecodeError((, Missing field updated_at))"},
      {with(kMinimal, "thread_id", "null"),
       "JsonDecodeError((/thread_id, String::from_json: expected string))"},
      {with(kMinimal, "created_at", "4294967296"),
       "JsonDecodeError((/created_at, Int::from_json: overflow))"},
      {with(kMinimal, "created_at", R"("1")"),
       "JsonDecodeError((/created_at, Int::from_json: expected number))"},
      {with(kMinimal, "tags", "{}"), "JsonDecodeError((/tags, Array::from_json: expected array))"},
      {with(kMinimal, "steps", "[1]"),
       "JsonDecodeError((/steps/0, Expected object to deserialize JobProposalStep))"},
      {with(kMinimal, "steps", R"([{"id":"a"}])"), "JsonDecodeError((/steps/0, Missing field title))"},
      {with(kMinimal, "steps", R"([{"id":"a","title":"t","prompt":"p","kind":"k"}])"),
       "JsonDecodeError((/steps/0, Missing field metadata))"},
      {with(kMinimal, "steps", R"([{"title":"t","prompt":"p","kind":"k","metadata":1}])"),
       "JsonDecodeError((/steps/0, Missing field id))"},
      {with(kMinimal, "steps", std::string("[") + with(kStep, "include_parent_outputs", "1") + "]"),
       "JsonDecodeError((/steps/0/include_parent_outputs, Bool::from_json: expected boolean))"},
      {with(kMinimal, "status", "[]"),
       "JsonDecodeError((/status, Missing tag in array[0] when derserializing JobProposalStatus))"},
      {with(kMinimal, "status", "[1]"),
       "JsonDecodeError((/status, Expected string tag at array[0] when derserializing JobProposalStatus))"},
      {with(kMinimal, "status", "null"),
       "JsonDecodeError((/status, Expected string or array for tag in enum when derserializing "
       "JobProposalStatus))"},
      {with(kMinimal, "status", R"("draft")"),
       "JsonDecodeError((/status, Unknown enum constructor draft when deserializing JobProposalStatus))"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.json), c.error) << c.json;
}

TEST(JobProposalRecord, LenientReadings) {
  // Fractions are cut towards zero, not rounded down: -2.9 becomes -2, where a floor would give
  // -3.
  auto p = job::JobProposal::from_json(
      parse(with(with(kMinimal, "status", R"(["Rejected",1])"), "created_at", "-2.9")));
  EXPECT_EQ(p.status, job::JobProposalStatus::Rejected);
  EXPECT_EQ(p.created_at, -2);
  auto step = job::JobProposalStep::from_json(parse(with(kStep, "max_depth", "3.9")));
  EXPECT_EQ(step.max_depth, 3);
  // An unknown key is ignored on reading and therefore gone after the next write.
  EXPECT_EQ(write(job::JobProposal::from_json(parse(with(kMinimal, "unknown", "1"))).to_json()), kMinimal);
}

}  // namespace
