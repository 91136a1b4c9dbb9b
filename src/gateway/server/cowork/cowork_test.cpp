#include "gateway/server/cowork/cowork.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "job/store/records.hpp"
#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/run.hpp"

namespace {

using gateway::server::SessionEntry;
using gateway::server::SessionMessage;

SessionMessage message(std::string role, std::string content) {
  return SessionMessage{"id", std::move(role), "k", std::move(content), 1, boost::json::object()};
}

TEST(CoworkSession, TitlePreviewAndStateRules) {
  SessionEntry fresh;
  fresh.session_id = "cowork:x";
  auto summary = gateway::server::cowork_session_summary("cowork:x", fresh);
  EXPECT_EQ(platform::json::write(summary.to_json()),
            R"({"session_key":"cowork:x","session_id":"cowork:x","title":"New chat","updated_at":0,)"
            R"("state":"Chat","has_plan_mode":false})");

  const std::string hundred(100, 'u');
  SessionEntry chat;
  chat.messages = {message("user", "  " + hundred + "\n"), message("assistant", std::string(130, 'a')),
                   message("user", " \n ")};
  const auto title = gateway::server::cowork_message_title(chat);
  EXPECT_EQ(title, std::string(61, 'u') + "...");  // from the older user message, 64 units
  EXPECT_EQ(gateway::server::session_last_message_preview(chat), std::string(117, 'a') + "...");

  struct Case {
    std::optional<std::string> title, proposal, run;
    bool plan;
    std::string want_title, want_state;
  };
  const std::string long_id(80, 'p');
  const Case cases[] = {
      {" \n ", std::nullopt, std::nullopt, false, std::string(61, 'u') + "...", "Chat"},
      {" Mine ", long_id, "r", false, "Mine", "Run"},
      {std::nullopt, long_id, std::nullopt, false, long_id, "Proposal"},
      {std::nullopt, long_id, "r", true, "plan request", "Plan"},
  };
  for (const auto& c : cases) {
    SessionEntry e = chat;
    e.title = c.title;
    e.linked_proposal_id = c.proposal;
    e.linked_run_id = c.run;
    if (c.plan) e.plan_mode = gateway::server::PlanModeState{"  plan request ", {}, nullptr, 0};
    EXPECT_EQ(gateway::server::cowork_message_title(e), c.want_title);
    EXPECT_EQ(gateway::server::cowork_session_state(e), c.want_state);
  }
}

TEST(CoworkSession, CompactPreviewCountsUtf16Units) {
  // Each of these is two UTF-16 units: five of them are ten units.
  const std::string face = "\xF0\x9F\x98\x80";
  EXPECT_EQ(gateway::server::compact_cowork_preview(face + face + face + face + face, 10),
            face + face + face + face + face);
  EXPECT_EQ(gateway::server::compact_cowork_preview(face + face + face + face + face, 8),
            face + face + "...");
  EXPECT_EQ(gateway::server::compact_cowork_preview(" \tab\r\n", 64), "ab");
}

TEST(CoworkSession, ToolMessageTextsAndTurnDirectory) {
  EXPECT_EQ(gateway::server::cowork_tool_call_text("read", std::nullopt), "Tool: read\n\nArguments:\n{}");
  const auto result = gateway::server::cowork_tool_result_text("read", std::string(3000, 'r'));
  EXPECT_EQ(result, "Tool: read\n\nResult:\n" + std::string(2397, 'r') + "...");
  SessionEntry e;
  EXPECT_EQ(gateway::server::cowork_effective_cwd(e, "/gw"), "/gw");
  e.cwd = "  ";
  EXPECT_EQ(gateway::server::cowork_effective_cwd(e, "/gw"), "/gw");
  e.cwd = " /w ";
  EXPECT_EQ(gateway::server::cowork_effective_cwd(e, "/gw"), " /w ");
}

TEST(CoworkSession, PlanningRequestListingAndAppend) {
  EXPECT_EQ(gateway::server::planning_request_text("R", {}), "R");
  EXPECT_EQ(gateway::server::planning_request_text("R", {"a", "b"}),
            "R\n\nPlanning conversation notes:\n- a\n- b");
  SessionEntry empty;
  EXPECT_TRUE(gateway::server::cowork_session_listed("cowork:1", empty));
  EXPECT_FALSE(gateway::server::cowork_session_listed("weixin:1", empty));
  trelmont::uuid::Generator uuids(std::make_shared<trelmont::uuid::CounterSource>());
  auto grown = gateway::server::append_session_message(empty, uuids, 9, "system", "status", "hi");
  EXPECT_TRUE(empty.messages.empty());
  ASSERT_EQ(grown.messages.size(), 1U);
  EXPECT_EQ(grown.updated_at, 9);
  EXPECT_EQ(grown.messages[0].id.size(), 36U);
  EXPECT_EQ(platform::json::write(grown.messages[0].metadata), "{}");
  EXPECT_TRUE(gateway::server::cowork_session_listed("weixin:1", grown));
  EXPECT_THROW((void)gateway::protocol::decode_document<gateway::server::CoworkConfigParams>(
                   platform::json::parse(R"({"title":null})")),
               platform::json::DecodeError);
}

TEST(CoworkSession, PlanAndResumeBodiesDecodeInOrder) {
  using gateway::protocol::decode_document;
  using gateway::server::CoworkPlanParams;
  using gateway::server::CoworkResumeParams;
  auto fails = [](auto decode, const char* body) -> std::string {
    try {
      decode(platform::json::parse(body));
    } catch (const platform::json::DecodeError& e) {
      return e.what();
    }
    return "";
  };
  auto plan = [](const platform::json::value& v) { (void)decode_document<CoworkPlanParams>(v); };
  auto resume = [](const platform::json::value& v) { (void)decode_document<CoworkResumeParams>(v); };
  EXPECT_NE(fails(plan, R"({"request_text":null})").find("expected string"), std::string::npos);
  EXPECT_EQ(fails(plan, "{}"), "");
  EXPECT_NE(fails(plan, "[]").find("Expected object to deserialize CoworkPlanParams"), std::string::npos);
  EXPECT_EQ(fails(resume, R"({"content":"x","other":1})"), "");
  EXPECT_NE(fails(resume, "{}").find("Missing field content"), std::string::npos);
  EXPECT_NE(fails(resume, R"({"content":1})").find("expected string"), std::string::npos);

  struct Case {
    std::optional<std::string> request_text, guidance;
    std::string want;
  };
  const Case cases[] = {
      {" R \n", " G ", "R"},
      {" \t", " G\r\n", "G"},
      {std::nullopt, std::nullopt, ""},
      {"  ", "  ", ""},
  };
  for (const auto& c : cases) {
    CoworkPlanParams p{c.request_text, c.guidance, std::nullopt};
    EXPECT_EQ(gateway::server::cowork_plan_request_text(p), c.want);
  }
}

TEST(CoworkSession, LinkedRecordForms) {
  gateway::server::CoworkRunRef bare{"r", "j", "Running", {}, {}, {}, {}};
  EXPECT_EQ(platform::json::write(bare.to_json()), R"({"id":"r","job_id":"j","status":"Running"})");
  gateway::server::CoworkRunRef full{"r", "j", "WaitingForInput", "s", "e", "step", "/w"};
  EXPECT_EQ(platform::json::write(full.to_json()),
            R"({"id":"r","job_id":"j","status":"WaitingForInput","summary":"s","error":"e",)"
            R"("current_step_id":"step","workspace_dir":"/w"})");
  gateway::server::CoworkProposalRef proposal{"p", "T", "S", "Draft", "R", -5};
  EXPECT_EQ(platform::json::write(proposal.to_json()),
            R"({"id":"p","title":"T","summary":"S","status":"Draft","request_text":"R","updated_at":-5})");
  SessionEntry chat;
  EXPECT_EQ(gateway::server::cowork_plan_preview_text(chat), std::nullopt);
}

TEST(CoworkSession, LinkedRecordsComeFromTheJobStore) {
  testsupport::TempDir root;
  job::SystemStore store(root.path());
  platform::block_on([](job::SystemStore* s) -> platform::Task<void> {
    co_await s->load();
    job::JobProposal proposal;
    proposal.id = "p1";
    proposal.title = "T";
    proposal.request_text = "R";
    proposal.status = job::JobProposalStatus::Confirmed;
    proposal.updated_at = 7;
    co_await s->save_job_proposal(proposal);
    job::JobRun run;
    run.id = "r1";
    run.job_id = "j1";
    run.status = job::RunStatus::WaitingForInput;
    co_await s->save_run(run);
    // The step the run is at is the first one that runs or waits, whatever comes after it.
    for (auto [id, status] :
         {std::pair{"a", job::RunStatus::Succeeded}, std::pair{"b", job::RunStatus::WaitingForInput},
          std::pair{"c", job::RunStatus::Running}}) {
      job::JobStepRun step;
      step.id = std::string("r1:") + id;
      step.run_id = "r1";
      step.step_id = id;
      step.status = status;
      co_await s->save_step_run(step);
    }
  }(&store));
  using gateway::server::proposal_ref_from_store;
  using gateway::server::run_ref_from_store;
  auto proposal = proposal_ref_from_store(store, std::string("p1"));
  ASSERT_TRUE(proposal);
  EXPECT_EQ(platform::json::write(proposal->to_json()),
            R"({"id":"p1","title":"T","summary":"","status":"Confirmed","request_text":"R","updated_at":7})");
  auto run = run_ref_from_store(store, std::string("r1"));
  ASSERT_TRUE(run);
  EXPECT_EQ(platform::json::write(run->to_json()),
            R"({"id":"r1","job_id":"j1","status":"WaitingForInput","current_step_id":"b"})");
  EXPECT_FALSE(proposal_ref_from_store(store, std::string("nope")));
  EXPECT_FALSE(run_ref_from_store(store, std::nullopt));

  SessionEntry linked;
  linked.linked_proposal_id = "p1";
  linked.linked_run_id = "gone";
  auto detail = gateway::server::cowork_session_detail("k", linked, store).to_json();
  EXPECT_TRUE(detail.as_object().contains("linked_proposal"));
  EXPECT_FALSE(detail.as_object().contains("linked_run"));
  EXPECT_EQ(detail.at("session").at("linked_run_id"), "gone");
}

}  // namespace
