// The JSON forms of the server's records: what is read back writes out unchanged, what is written keeps its
// key order and leaves absent members out, and a bad document reports the same first failure.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "gateway/server/acp/api.hpp"
#include "gateway/server/chat/channel_state.hpp"
#include "gateway/server/core/sessions.hpp"
#include "gateway/server/cowork/cowork.hpp"
#include "gateway/server/runs/agent_run.hpp"
#include "gateway/server/runs/coordination.hpp"
#include "gateway/server/runs/mailbox.hpp"
#include "gateway/server/runs/pipeline.hpp"
#include "platform/json/value.hpp"

namespace {

namespace gs = gateway::server;
using boost::json::value;

// The empty second argument is the path that decode errors start from. A DecodeError is not caught
// here, so a text that fails to decode ends the whole test instead of showing up as a mismatch of
// one case.
template <class R>
std::string reread(const value& v) {
  return platform::json::write(R::from_json(v, {}).to_json());
}

// For decoders that return their error as text instead of throwing. The decoded record must be the
// variant's first alternative, and the "error: " prefix makes a refused document show its reason
// in the failed comparison.
template <class Variant>
std::string rewritten(const Variant& decoded) {
  if (const auto* text = std::get_if<std::string>(&decoded)) return "error: " + *text;
  return platform::json::write(std::get<0>(decoded).to_json());
}

// The comparison is of text, so the inputs must be compact and already in the order to_json
// writes; an extra space or a swapped key fails the case.
TEST(ServerRecordForms, EveryMemberPresentReadsAndWritesBackUnchanged) {
  // Also nested in the SessionEntry case below, as the plan is. The null inside the metadata array
  // must survive, since only absent members are dropped.
  const std::string message =
      R"({"id":"m1","role":"user","kind":"text","content":"hi","timestamp":7,"metadata":{"a":[1,null]}})";
  const std::string plan =
      R"({"request_text":"r","notes":["a","b"],"latest_candidate":{"id":"p"},"updated_at":3})";
  // The two empty objects and the false flag must come back as written: empty or false does not
  // count as absent.
  const std::string config = R"({"enabled":false,"accounts":{},"global_settings":{}})";
  // The one text is both the input and the expected output. std::function lets the reread
  // instances and the lambdas for the variant decoders share a table.
  struct Case {
    const char* record;
    std::string text;
    std::function<std::string(const value&)> again;
  } cases[] = {
      {"SessionMessage", message, reread<gs::SessionMessage>},
      {"PlanModeState", plan, reread<gs::PlanModeState>},
      {"SessionEntry",
       R"({"session_id":"s","title":"t","updated_at":5,"channel":"c","model_override":"m",)"
       R"("provider_override":"p","cwd":"/w","plan_mode":)" +
           plan + R"(,"messages":[)" + message + R"(],"linked_proposal_id":"lp","linked_run_id":"lr"})",
       reread<gs::SessionEntry>},
      {"PersistedChannelAccount", R"({"account_id":"a","config":{"k":[1]},"auto_start":true})",
       reread<gs::PersistedChannelAccount>},
      {"PersistedChannelState",
       R"({"channel_id":"w","config":)" + config +
           R"(,"accounts":[{"account_id":"a","config":{},"auto_start":false}]})",
       reread<gs::PersistedChannelState>},
      {"AcpSessionRunParams",
       R"({"session_id":"s","message":"m","run_id":"r","model":"x","cwd":"/c","idempotency_key":"k",)"
       R"("metadata":{"z":null}})",
       [](const value& v) { return rewritten(gs::decode_acp_session_run_params(v)); }},
      {"AcpRunCancelParams", R"({"run_id":"r"})",
       [](const value& v) { return rewritten(gs::decode_acp_run_cancel_params(v)); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.again(platform::json::parse(c.text)), c.text) << c.record;
}

// These records are built in C++ rather than parsed, so unset optionals and default values reach
// to_json directly.
TEST(ServerRecordForms, WrittenInKeyOrderWithAbsentMembersLeftOut) {
  // The nullopt stands between the summary and the step, and the expected text goes from "summary"
  // straight to "current_step_id", with no null in between.
  gs::CoworkRunRef run{"r", "j", "running", "sum", std::nullopt, "step", "/w"};
  gs::CoworkProposalRef proposal{"p", "T", "S", "draft", "do it", 9};
  // updated_at and has_plan_mode are not set here, yet they are written as 0 and false, because
  // they are plain values with defaults; unset optional members disappear.
  gs::CoworkSessionSummary summary;
  summary.session_key = "k";
  summary.session_id = "s";
  summary.title = "t";
  summary.state = "Chat";
  summary.cwd = "/w";
  summary.linked_run_id = "r";
  // The empty message list is written as [], while the nullopt after "plan" leaves nothing between
  // plan_preview and linked_run. The run goes in as JSON already made, so its members keep the
  // order of the CoworkRunRef case.
  gs::CoworkSessionDetail detail{summary, {}, "plan", std::nullopt, run.to_json()};
  // No recipient means no to_agent member. The braces make a one-element array, hence the payload
  // [1].
  gs::AgentMessage broadcast{"m", "a", std::nullopt, "t", boost::json::array{1}, 4};
  // A copy that differs in the recipient alone, so the two AgentMessage texts differ only by
  // "to_agent":"b" after from_agent.
  gs::AgentMessage direct = broadcast;
  direct.to_agent = "b";
  // Times are passed in, never read from a clock, which keeps the text fixed: start(1) gives
  // started_at 1, and complete(value(1), 2) gives result 1, completed_at 2 and status Completed.
  // The error is set by hand afterwards so that result and error appear together.
  auto stage = gs::pipeline_stage("n", "m", "x", "/c", "tpl").start(1).complete(value(1), 2);
  stage.error = "e";
  // The second stage has empty model, cwd and template, so it is written with just name, message
  // and its initial Pending status.
  auto piped = gs::pipeline("p", "n", {stage, gs::pipeline_stage("o", "m", {}, {}, {})}, {{"k", 1}}, 5);
  // Set directly instead of by running the pipeline. The text shows Running beside completed_at 7,
  // so to_json writes the fields as they stand and does not check that they agree.
  piped.status = gs::RunStatus::Running;
  piped.results = {{"n", 1}};
  piped.started_at = 6;
  piped.completed_at = 7;
  piped.current_stage = 1;
  // The three times are 3 for creation, 4 for the start and 5 for completion; unlike a stage, a
  // subtask writes created_at, placed after its error.
  auto subtask = gs::sub_task("t", "m", "x", "/c", 3).start(4).complete(value("ok"), 5);
  subtask.error = "e";
  // A new coordination is Pending even though its only subtask is Completed: the status is not
  // worked out from the subtasks. Its empty results and metadata are written as {}.
  auto coordination = gs::coordination_task("c", "parent", {subtask}, {}, 8);
  // Used alone and again as the first stage inside the Pipeline case, so a change to the stage
  // form must be made here once.
  const std::string stage_text =
      R"({"name":"n","message":"m","model":"x","cwd":"/c","input_template":"tpl","status":"Completed",)"
      R"("result":1,"error":"e","started_at":1,"completed_at":2})";
  const std::string subtask_text =
      R"({"task_id":"t","message":"m","model":"x","cwd":"/c","status":"Completed","result":"ok","error":"e",)"
      R"("created_at":3,"started_at":4,"completed_at":5})";
  struct Case {
    const char* record;
    value written;
    std::string text;
  } cases[] = {
      {"PipelineStage", stage.to_json(), stage_text},
      {"Pipeline", piped.to_json(),
       R"({"pipeline_id":"p","name":"n","stages":[)" + stage_text +
           R"(,{"name":"o","message":"m","status":"Pending"}],"current_stage":1,"status":"Running",)"
           R"("results":{"n":1},"created_at":5,"started_at":6,"completed_at":7,"metadata":{"k":1}})"},
      {"SubTask", subtask.to_json(), subtask_text},
      {"CoordinationTask", coordination.to_json(),
       R"({"coordination_id":"c","parent_agent":"parent","subtasks":[)" + subtask_text +
           R"(],"status":"Pending","results":{},"created_at":8,"metadata":{}})"},
      {"CoworkRunRef", run.to_json(),
       R"({"id":"r","job_id":"j","status":"running","summary":"sum","current_step_id":"step",)"
       R"("workspace_dir":"/w"})"},
      {"CoworkProposalRef", proposal.to_json(),
       R"({"id":"p","title":"T","summary":"S","status":"draft","request_text":"do it","updated_at":9})"},
      {"CoworkSessionDetail", detail.to_json(),
       R"({"session":{"session_key":"k","session_id":"s","title":"t","updated_at":0,"state":"Chat",)"
       R"("cwd":"/w","has_plan_mode":false,"linked_run_id":"r"},"messages":[],"plan_preview":"plan",)"
       R"("linked_run":{"id":"r","job_id":"j","status":"running","summary":"sum","current_step_id":"step",)"
       R"("workspace_dir":"/w"}})"},
      {"AgentRun", gs::AgentRun::running("r", "k", 1).to_json(),
       R"({"run_id":"r","session_key":"k","status":"running","created_at":1})"},
      {"AgentRun", gs::AgentRun::running("r", "k", 1).completed(value{{"ok", true}}, 2).to_json(),
       R"({"run_id":"r","session_key":"k","status":"completed","created_at":1,"completed_at":2,)"
       R"("result":{"ok":true}})"},
      {"AgentRun",
       gs::AgentRun::running("r", "k", 1)
           .failed(gateway::protocol::ErrorShape::make("E", "bad"), 3)
           .to_json(),
       R"({"run_id":"r","session_key":"k","status":"failed","created_at":1,"completed_at":3,)"
       R"("error":{"code":"E","message":"bad"}})"},
      {"AgentMailboxConfig", gs::AgentMailboxConfig{}.to_json(), R"({"max_size":1000,"timeout_ms":30000})"},
      {"AgentMessage", broadcast.to_json(),
       R"({"message_id":"m","from_agent":"a","topic":"t","payload":[1],"timestamp":4})"},
      {"AgentMessage", direct.to_json(),
       R"({"message_id":"m","from_agent":"a","to_agent":"b","topic":"t","payload":[1],"timestamp":4})"},
  };
  // Compared as text because Boost.JSON objects compare equal whatever their key order, which
  // would hide the order this test checks.
  for (const auto& c : cases) EXPECT_EQ(platform::json::write(c.written), c.text) << c.record;
}

// The first present member that fails is reported before any missing one; missing ones in their order.
TEST(ServerRecordForms, FirstFailureOfABadDocument) {
  // Turns a throwing decoder into one that returns text, so both kinds fit one table. The decoder
  // is captured by copy because the returned lambda outlives this call. Exceptions other than
  // DecodeError pass through and fail the test.
  auto failure = [](auto decode) {
    return [decode](const value& v) -> std::string {
      try {
        decode(v);
      } catch (const platform::json::DecodeError& e) {
        return e.decode_text();
      }
      return "decoded";
    };
  };
  // This decoder hands back its error text in the variant, in the same "JsonDecodeError((path,
  // reason))" form that decode_text gives for the throwing ones.
  auto acp_run = [](const value& v) {
    auto decoded = gs::decode_acp_session_run_params(v);
    return std::holds_alternative<std::string>(decoded) ? std::get<std::string>(decoded) : "decoded";
  };
  // Metadata of 1 is not what fails here: the missing target_id is reported, and with target_id
  // present a null metadata decodes.
  auto acp_create = [](const value& v) {
    auto decoded = gs::decode_acp_session_create_params(v);
    return std::holds_alternative<std::string>(decoded) ? std::get<std::string>(decoded) : "decoded";
  };
  // Decoding starts from an empty path, so a member missing at the top shows nothing before the
  // comma, while a bad member shows its own path, such as /id.
  const auto message = failure([](const value& v) { gs::SessionMessage::from_json(v, {}); });
  // Array positions join the path: {"notes":[1]} reports /notes/0, although request_text is absent
  // as well.
  const auto plan = failure([](const value& v) { gs::PlanModeState::from_json(v, {}); });
  const auto cowork = failure([](const value& v) { gs::CoworkMessageParams::from_json(v, {}); });
  const auto stage = failure([](const value& v) { gs::PipelineStageParams::from_json(v, {}); });
  // An unknown status name is an error, but an explicit null result is accepted as a value.
  const auto subtask = failure([](const value& v) { gs::UpdateSubTaskParams::from_json(v, {}); });
  // A subtask without its message fails at /subtasks/0, even though parent_agent is absent from
  // the outer object.
  const auto coordination = failure([](const value& v) { gs::CreateCoordinationParams::from_json(v, {}); });
  // Shows the precedence with one member: max_size "x" is reported as no number although agent_id
  // is missing; with max_size 3 the missing agent_id is reported.
  const auto mailbox = failure([](const value& v) { gs::CreateMailboxParams::from_json(v, {}); });
  // With config and auto_start both missing, config is named first. A config of 1 is accepted, so
  // the next failure is auto_start.
  const auto account = failure([](const value& v) { gs::PersistedChannelAccount::from_json(v, {}); });
  // "decoded" in the error column means the document must be accepted. Null is not the same as
  // absent: a null cwd in a cowork message fails as no string.
  struct Case {
    std::function<std::string(const value&)> decode;
    std::string text;
    std::string error;
  } cases[] = {
      {message, R"({"id":1,"timestamp":"x"})", "JsonDecodeError((/id, String::from_json: expected string))"},
      {message, R"({"timestamp":"x"})", "JsonDecodeError((/timestamp, Int::from_json: expected number))"},
      {message, R"({"metadata":null,"content":"c"})", "JsonDecodeError((, Missing field id))"},
      {plan, R"({"request_text":"r","notes":[],"latest_candidate":[],"updated_at":1})",
       "JsonDecodeError((/latest_candidate, Expected object to deserialize JobProposal))"},
      {plan, R"({"notes":[1]})", "JsonDecodeError((/notes/0, String::from_json: expected string))"},
      {cowork, R"({"model":2})", "JsonDecodeError((/model, String::from_json: expected string))"},
      {cowork, R"({"cwd":null,"content":"c"})",
       "JsonDecodeError((/cwd, String::from_json: expected string))"},
      {stage, R"({"message":"m"})", "JsonDecodeError((, Missing field name))"},
      {subtask, R"({"status":"Done"})",
       "JsonDecodeError((/status, Unknown enum constructor Done when deserializing CoordinationStatus))"},
      {subtask, R"({"status":"Completed","result":null})", "decoded"},
      {coordination, R"({"parent_agent":"p","subtasks":[],"metadata":[]})",
       "JsonDecodeError((/metadata, Expected object to deserialize Map))"},
      {coordination, R"({"subtasks":[{"task_id":"t"}]})",
       "JsonDecodeError((/subtasks/0, Missing field message))"},
      {mailbox, R"({"max_size":"x"})", "JsonDecodeError((/max_size, Int::from_json: expected number))"},
      {mailbox, R"({"max_size":3})", "JsonDecodeError((, Missing field agent_id))"},
      {account, R"({"account_id":"a"})", "JsonDecodeError((, Missing field config))"},
      {account, R"({"config":1,"account_id":"a"})", "JsonDecodeError((, Missing field auto_start))"},
      {acp_run, R"({"message":"m","metadata":null,"cwd":1})",
       "JsonDecodeError((/cwd, String::from_json: expected string))"},
      {acp_create, R"({"session_key":"k","metadata":1})", "JsonDecodeError((, Missing field target_id))"},
      {acp_create, R"({"target_id":"t","session_key":"k","metadata":null})", "decoded"},
  };
  // The input text labels a failure, since several rows share a decoder.
  for (const auto& c : cases) EXPECT_EQ(c.decode(platform::json::parse(c.text)), c.error) << c.text;
}

}  // namespace
