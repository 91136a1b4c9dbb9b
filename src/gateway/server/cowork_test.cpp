#include "gateway/server/cowork.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/json.hpp"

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

}  // namespace
