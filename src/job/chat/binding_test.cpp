/*
 * Checks how a chat binding is decoded from JSON, first through its error texts and then by a
 * round trip with and without a title. The error cases are mostly incomplete objects, so they show
 * which of several problems is reported first.
 */
#include "job/chat/binding.hpp"

#include <gtest/gtest.h>

#include "job/test_errors.hpp"
#include "platform/json/value.hpp"

namespace {

using platform::json::parse;
using platform::json::write;

std::string decode_error(const std::string& text) {
  return jobtest::decode_error_text<job::ChatBinding>(parse(text), "(decoded)");
}

TEST(ChatBinding, DecodingErrorsInTheirOrder) {
  struct Case {
    std::string json, error;
  };
  // A wrong type wins over a missing key: {"id":3,"scope":[]} lacks three required keys, yet the
  // error is the one at /id. The last four cases add one key at a time and so walk through the
  // order in which missing keys are named. 4294967296 is 2 to the power 32.
  const Case cases[] = {
      {"[]", "JsonDecodeError((, Expected object to deserialize ChatBinding))"},
      {R"({"scope":[],"created_at":1,"artifact_query":{}})", "JsonDecodeError((, Missing field updated_at))"},
      {R"({"id":3,"scope":[]})", "JsonDecodeError((/id, String::from_json: expected string))"},
      {R"({"id":"b","title":null})", "JsonDecodeError((/title, String::from_json: expected string))"},
      {R"({"id":"b","scope":"x"})", "JsonDecodeError((/scope, Array::from_json: expected array))"},
      {R"({"id":"b","scope":["a",1]})", "JsonDecodeError((/scope/1, String::from_json: expected string))"},
      {R"({"id":"b","created_at":"1"})", "JsonDecodeError((/created_at, Int::from_json: expected number))"},
      {R"({"id":"b","updated_at":4294967296})", "JsonDecodeError((/updated_at, Int::from_json: overflow))"},
      {R"({"updated_at":1})", "JsonDecodeError((, Missing field scope))"},
      {R"({"updated_at":1,"scope":[]})", "JsonDecodeError((, Missing field id))"},
      {R"({"updated_at":1,"scope":[],"id":"b"})", "JsonDecodeError((, Missing field created_at))"},
      {R"({"updated_at":1,"scope":[],"id":"b","created_at":2})",
       "JsonDecodeError((, Missing field artifact_query))"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.json), c.error) << c.json;
}

TEST(ChatBinding, RoundTripWithAndWithoutTitle) {
  job::ChatBinding binding;
  binding.id = "b1";
  binding.artifact_query.run_id = "r1";
  binding.scope = {"jobs", "proposal:p1"};
  // A negative time has to survive the trip, and with no title set the key is left out of the
  // text, not written as null.
  binding.created_at = -5;
  binding.updated_at = 7;
  EXPECT_EQ(
      write(binding.to_json()),
      R"({"id":"b1","artifact_query":{"run_id":"r1"},"scope":["jobs","proposal:p1"],"created_at":-5,"updated_at":7})");
  EXPECT_EQ(job::ChatBinding::from_json(binding.to_json()), binding);
  binding.title = "Outputs";
  auto back = job::ChatBinding::from_json(parse(write(binding.to_json())));
  EXPECT_EQ(back.title, "Outputs");
  // The extra key x belongs to no member and is passed over.
  EXPECT_EQ(job::ChatBinding::from_json(
                parse(R"({"id":"b","artifact_query":{},"scope":[],"created_at":1,"updated_at":2,"x":0})"))
                .id,
            "b");
}

}  // namespace
