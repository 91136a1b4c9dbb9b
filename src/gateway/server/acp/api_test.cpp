// The ACP API's stateless pieces: linkage metadata merge, run error objects, required params and path ids.
#include "gateway/server/acp/api.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "acp/test_harness.hpp"

namespace {

using namespace gateway::server;
using gateway::protocol::ErrorShape;
using gateway::protocol::Json;
using gateway::protocol::RequestFrame;

std::optional<Json> parsed(const char* text) {
  if (text == nullptr) {
    return std::nullopt;
  }
  return boost::json::parse(text);
}

std::string shown(const std::optional<Json>& value) {
  return value ? boost::json::serialize(*value) : "none";
}

TEST(AcpLinkageMerge, OverridingMembersWinAndBaseOnlyMembersFollow) {
  struct Case {
    const char* base;
    const char* overriding;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"b":3,"c":4})", R"({"b":3,"c":4,"a":1})"},
      {"{}", nullptr, "none"},
      {R"({"linked_job_id":"j1"})", nullptr, R"({"linked_job_id":"j1"})"},
      {"{}", R"("text")", "none"},
      {"null", R"({"x":[1]})", R"({"x":[1]})"},
      {"[1,2]", "7", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(merged_acp_linkage_metadata(*parsed(c.base), parsed(c.overriding))), c.expected)
        << c.base << " / " << (c.overriding ? c.overriding : "none");
  }
}

TEST(AcpLinkageMerge, ResultIsIndependentOfInputsAndSessionMetadataIsTheBase) {
  acp::AcpSession session;
  session.metadata = boost::json::parse(R"({"linked_job_run_id":"r1","linked_workspace":"w"})");
  const std::optional<Json> overriding = boost::json::parse(R"({"linked_workspace":"w2"})");
  auto merged = merged_acp_run_metadata(session, overriding);
  ASSERT_TRUE(merged);
  EXPECT_EQ(boost::json::serialize(*merged), R"({"linked_workspace":"w2","linked_job_run_id":"r1"})");
  merged->as_object()["extra"] = 1;
  EXPECT_EQ(session.metadata.as_object().size(), 2U);
  EXPECT_EQ(overriding->as_object().size(), 1U);
}

TEST(AcpRunErrorShape, CarriesOnlyCodeAndMessage) {
  const ErrorShape shape = acp_run_error_shape("acp_run_cancelled", "ACP run cancelled.");
  EXPECT_EQ(boost::json::serialize(shape.to_json()),
            R"({"code":"acp_run_cancelled","message":"ACP run cancelled."})");
}

TEST(AcpRequiredStringParam, TrimsOrRefusesInOrder) {
  struct Case {
    const char* params;  // null: the frame has no params member
    const char* key;
    const char* label;
    const char* value;  // expected trimmed value, or null for a refusal
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {R"({"target_id":" t1\n"})", "target_id", "ACP target lookup", "t1", "", ""},
      {R"({"run_id":"\u00a0r\u00a0","x":1})", "run_id", "ACP run lookup", "\u00a0r\u00a0", "", ""},
      {nullptr, "run_id", "ACP run lookup", nullptr, "missing_params", "Missing run_id parameter"},
      {"null", "run_id", "ACP run lookup", nullptr, "invalid_params",
       "ACP run lookup params must be an object with run_id"},
      {"[]", "run_id", "ACP run lookup", nullptr, "invalid_params",
       "ACP run lookup params must be an object with run_id"},
      {R"("x")", "run_id", "ACP run lookup", nullptr, "invalid_params",
       "ACP run lookup params must be an object with run_id"},
      {R"({"session_id":7})", "session_id", "ACP session lookup", nullptr, "missing_session_id",
       "Missing session_id in params"},
      {R"({"session_id":" \t\r\n "})", "session_id", "ACP session lookup", nullptr, "missing_session_id",
       "Missing session_id in params"},
      {"{}", "session_id", "ACP session lookup", nullptr, "missing_session_id",
       "Missing session_id in params"},
  };
  for (const auto& c : cases) {
    RequestFrame frame{"1", "m", parsed(c.params)};
    const auto answer = acp_required_string_param(frame, c.key, c.label);
    SCOPED_TRACE(c.params ? c.params : "no params");
    if (c.value != nullptr) {
      ASSERT_TRUE(std::holds_alternative<std::string>(answer));
      EXPECT_EQ(std::get<std::string>(answer), c.value);
    } else {
      ASSERT_TRUE(std::holds_alternative<ErrorShape>(answer));
      const auto& error = std::get<ErrorShape>(answer);
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(error.message, c.message);
      EXPECT_FALSE(error.details || error.retryable || error.retry_after_ms);
    }
  }
}

TEST(AcpPathId, TakesTheRawFifthPieceOfTheRightShapeOnly) {
  struct Case {
    const char* path;
    const char* collection;
    const char* id;  // null: wrong shape
  };
  const Case cases[] = {
      {"/v1/acp/targets/%20t1", "targets", "%20t1"},
      {"/v1/acp/runs/", "runs", ""},
      {"/v1/acp/sessions/s 1", "sessions", "s 1"},
      {"/v1/acp/sessions/s1/run", "sessions", nullptr},
      {"/v1/acp/runs", "runs", nullptr},
      {"/v1/acp/runs/r1", "sessions", nullptr},
      {"v1/acp/runs/r1/x", "runs", nullptr},
  };
  for (const auto& c : cases) {
    const auto id = acp_path_id(c.path, c.collection);
    if (c.id == nullptr) {
      EXPECT_FALSE(id) << c.path;
    } else {
      ASSERT_TRUE(id) << c.path;
      EXPECT_EQ(*id, c.id);
    }
  }
}

}  // namespace

namespace {

acp::AcpLaunchPlan plan_with(std::optional<std::string> workspace) {
  auto plan = acp::harness::codex_launch_plan("t1", "k1", "/w");
  plan.workspace = std::move(workspace);
  return plan;
}

TEST(AcpProcessOutcome, StatusSummaryAndErrorFollowExitAndCancel) {
  struct Case {
    bool cancelled;
    std::int32_t exit_status;
    const char* out;
    const char* err;
    const char* status;
    const char* content;
    const char* error;  // null: absent
  };
  const Case cases[] = {
      {false, 0, "done\n", "", "completed", "done", nullptr},
      {false, 3, "", "", "failed", "Codex backend exited with status 3",
       "Codex backend exited with status 3"},
      {false, 1, "", "boom", "failed", "boom", "boom"},
      {true, 143, "partial", "", "cancelled", "ACP run cancelled.", "ACP run cancelled."},
      {true, 0, "done", "", "cancelled", "ACP run cancelled.", "ACP run cancelled."},
  };
  for (const auto& c : cases) {
    auto outcome = acp_process_outcome(plan_with(std::nullopt), "/bin/fake", {"exec", "--", "hi"},
                                       c.cancelled, c.exit_status, c.out, c.err);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.result.at("content"), c.content);
    EXPECT_EQ(outcome.result.at("exit_status"), c.exit_status);
    EXPECT_EQ(outcome.result.at("stdout"), c.out);
    if (c.error == nullptr) {
      EXPECT_FALSE(outcome.error);
    } else {
      EXPECT_EQ(outcome.error, std::optional<std::string>(c.error));
    }
  }
}

TEST(AcpProcessOutcome, ResultHasThirteenMembersInOrder) {
  auto with = acp_process_outcome(plan_with("/w/book"), "codex", {"exec", "m"}, false, 0, "ok", "warn");
  EXPECT_EQ(boost::json::serialize(with.result),
            R"({"backend":"codex","target_id":"t1","session_id":"s1","session_key":"k1","cwd":"/w",)"
            R"("workspace":["/w/book"],"command":"codex","args":["exec","m"],"status":"completed",)"
            R"("exit_status":0,"stdout":"ok","stderr":"warn","content":"ok"})");
  auto without = acp_process_outcome(plan_with(std::nullopt), "codex", {}, false, 2, "", "bad");
  EXPECT_EQ(without.result.size(), 13U);
  EXPECT_TRUE(without.result.at("workspace").is_null());
}

TEST(AcpSessionRunParams, DecodesInFieldOrderAndWritesBack) {
  struct Case {
    const char* input;
    const char* expected;  // the params written again, or the decode text
  };
  const Case cases[] = {
      {R"({"session_id":"s1"})", "JsonDecodeError((, Missing field message))"},
      {"{}", "JsonDecodeError((, Missing field session_id))"},
      {R"({"run_id":5})", "JsonDecodeError((/run_id, String::from_json: expected string))"},
      {R"({"session_id":"s1","message":"hi","run_id":null})",
       "JsonDecodeError((/run_id, String::from_json: expected string))"},
      {"[]", "JsonDecodeError((, Expected object to deserialize AcpSessionRunParams))"},
      {R"({"metadata":[1],"extra":1,"idempotency_key":"k","message":"","session_id":"s"})",
       R"({"session_id":"s","message":"","idempotency_key":"k","metadata":[1]})"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_acp_session_run_params(boost::json::parse(c.input));
    if (auto* params = std::get_if<AcpSessionRunParams>(&decoded)) {
      EXPECT_EQ(boost::json::serialize(params->to_json()), c.expected) << c.input;
    } else {
      EXPECT_EQ(std::get<std::string>(decoded), c.expected) << c.input;
    }
  }
  EXPECT_EQ(
      boost::json::serialize(acp_session_run_payload_with_session_id(boost::json::parse(R"("x")"), "s1")),
      R"({"session_id":"s1"})");
  EXPECT_EQ(boost::json::serialize(acp_session_run_payload_with_session_id(
                boost::json::parse(R"({"session_id":"o","m":1})"), "")),
            R"({"session_id":"","m":1})");
}

}  // namespace
