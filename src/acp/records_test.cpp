/*
 * Checks the JSON forms of the ACP records by exact text: what is written, what is read back and
 * which error a bad document gives. Most tests parse a literal, decode it and compare either the
 * rewritten text or the error text returned by decode_error. Since whole strings are compared, a
 * change in member order, in the order of missing fields or in the wording of an error shows up
 * here.
 */
#include "acp/records.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
using platform::json::parse;
using platform::json::write;

// Catches DecodeError alone; another exception escapes and fails the test. If nothing is thrown,
// "no error" is returned, which then differs from the expected text.
std::string decode_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const platform::json::DecodeError& e) {
    return e.decode_text();
  }
  return "no error";
}

// Keys stand in write order without spaces, so the rewritten record can be compared with this very
// text. It also serves as the valid first session in the persisted state test.
const char* const kSession =
    R"({"id":"s1","target_id":"t","session_key":"chat:1","status":"attached","created_at":-5,"updated_at":7,)"
    R"("metadata":null})";

TEST(AcpRecords, SessionRoundTripLeavesOutAbsentOptionals) {
  auto s = acp::AcpSession::from_json(parse(kSession));
  EXPECT_FALSE(s.cwd || s.workspace || s.last_error);
  // The required "metadata" may be null: the key only has to be there.
  EXPECT_TRUE(s.metadata.is_null());
  EXPECT_EQ(s.created_at, -5);
  EXPECT_EQ(write(s.to_json()), kSession);
  s.cwd = "/w";
  s.last_error = "boom";
  EXPECT_EQ(acp::AcpSession::from_json(s.to_json()), s);
}

TEST(AcpRecords, SessionDecodingErrors) {
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"id":"s","target_id":"t","session_key":"k","status":"a","created_at":1,"updated_at":1})",
       "JsonDecodeError((, Missing field metadata))"},
      {R"({"target_id":"t","session_key":"k","status":"a","created_at":1,"metadata":1})",
       "JsonDecodeError((, Missing field updated_at))"},
      {R"({"id":"s","cwd":null})", "JsonDecodeError((/cwd, String::from_json: expected string))"},
      {R"({"id":"s","created_at":3000000000})", "JsonDecodeError((/created_at, Int::from_json: overflow))"},
      {R"({"id":"s","created_at":"12"})", "JsonDecodeError((/created_at, Int::from_json: expected number))"},
      {R"([1])", "JsonDecodeError((, Expected object to deserialize AcpSession))"},
  };
  // The second case lacks both "id" and "updated_at" and shows the missing order at work. The
  // "cwd" case shows that null is not accepted as an absent optional text, and that a bad value is
  // reported ahead of missing fields. 3000000000 overflows because times are signed 32-bit, at
  // most 2147483647.
  for (const auto& c : cases)
    EXPECT_EQ(decode_error([&] { acp::AcpSession::from_json(parse(c.json)); }), c.error) << c.json;
  auto fraction = acp::AcpSession::from_json(parse(
      R"({"id":"s","target_id":"t","session_key":"k","status":"a","created_at":12.9,"updated_at":1,"metadata":{},"x":1})"));
  // A fraction is cut off, not rounded: 12.9 reads as 12. The unknown key "x" is accepted on
  // reading and gone after writing.
  EXPECT_EQ(fraction.created_at, 12);
  EXPECT_EQ(write(fraction.to_json()).find("\"x\""), std::string::npos);
}

TEST(AcpRecords, RunKeepsNullResultAndReportsMissingFieldsInOrder) {
  const char* run =
      R"({"id":"r","session_id":"s","session_key":"k","target_id":"t","backend":"codex","status":"running",)"
      R"("created_at":1,"updated_at":2,"request":{"message":"m"},"plan":{},"result":null})";
  auto r = acp::AcpRun::from_json(parse(run));
  // "result" holds any JSON value, so null counts as present and is written back, unlike a null
  // cwd in a session. Only reset() removes the key.
  ASSERT_TRUE(r.result.has_value());
  EXPECT_TRUE(r.result->is_null());
  EXPECT_EQ(write(r.to_json()), run);
  r.result.reset();
  EXPECT_EQ(write(r.to_json()).find("result"), std::string::npos);
  EXPECT_EQ(decode_error([] { acp::AcpRun::from_json(parse(R"({"id":"r","backend":"c"})")); }),
            "JsonDecodeError((, Missing field updated_at))");
  // Everything required except "backend" is given, which shows the last entry of the missing
  // order.
  EXPECT_EQ(
      decode_error([] {
        acp::AcpRun::from_json(parse(
            R"({"updated_at":1,"target_id":"t","status":"s","session_key":"k","session_id":"s","request":1,"plan":1,"id":"r","created_at":1})"));
      }),
      "JsonDecodeError((, Missing field backend))");
}

TEST(AcpRecords, PersistedStateNeedsSessionsAndPointsIntoLists) {
  EXPECT_EQ(decode_error([] { acp::PersistedAcpState::from_json(parse(R"({"runs":[]})")); }),
            "JsonDecodeError((, Missing field sessions))");
  auto state = acp::PersistedAcpState::from_json(parse(R"({"sessions":[]})"));
  EXPECT_TRUE(state.sessions.empty());
  EXPECT_FALSE(state.runs.has_value());
  // The second session has only an id, so the error path must carry its zero-based index, 1.
  std::string two = std::string(R"({"sessions":[)") + kSession + R"(,{"id":"x"}]})";
  EXPECT_EQ(decode_error([&] { acp::PersistedAcpState::from_json(parse(two)); }),
            "JsonDecodeError((/sessions/1, Missing field updated_at))");
  EXPECT_EQ(decode_error([] { acp::PersistedAcpState::from_json(parse(R"({"sessions":{}})")); }),
            "JsonDecodeError((/sessions, Array::from_json: expected array))");
}

TEST(AcpRecords, TargetRequestAndPlanForms) {
  // Initialized by position in field order. The absent cwd, command and model leave no key behind.
  acp::AcpTarget t{"t",          "codex",  "L",          std::nullopt, "/w",
                   std::nullopt, {"exec"}, std::nullopt, "ready",      json::object{}};
  EXPECT_EQ(
      write(t.to_json()),
      R"({"id":"t","backend":"codex","label":"L","workspace":"/w","args":["exec"],"status":"ready","metadata":{}})");
  // Metadata is present with the value null and is written, while the absent model, cwd and
  // idempotency_key are left out.
  acp::AcpRunRequest q{"fix", "r1", std::nullopt, std::nullopt, std::nullopt, json::value(nullptr)};
  EXPECT_EQ(write(q.to_json()), R"({"message":"fix","run_id":"r1","metadata":null})");
}

}  // namespace
