/*
 * Checks command parsing and the reply texts against whole expected strings, so spacing, line
 * breaks and fallbacks are all pinned. Two small builders make run and session records with fixed
 * filler, and each test sets just the members its case depends on. No runtime, process or file is
 * involved.
 */
#include "acp/chat.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
using acp::AcpChatAction;
using K = AcpChatAction::Kind;

// The status is "completed" even when an error is passed, since the functions under test print the
// status but do not branch on it.
acp::AcpRun run(std::string id, std::string session_id, std::optional<json::value> result,
                std::optional<std::string> error = std::nullopt) {
  acp::AcpRun r;
  r.id = std::move(id);
  r.session_id = std::move(session_id);
  r.status = "completed";
  r.request = json::object{};
  r.plan = json::object{};
  r.result = std::move(result);
  r.error = std::move(error);
  return r;
}

// Workspace and cwd stay unset, so the location prints as "." unless a test fills one in.
acp::AcpSession session(std::string id) {
  acp::AcpSession s;
  s.id = std::move(id);
  s.target_id = "t";
  s.status = "attached";
  s.metadata = json::object{};
  return s;
}

TEST(AcpChat, ParsesTheFiveCommands) {
  // Each row pairs a message with the expected action, none meaning ordinary chat. The rows cover
  // outer whitespace, ignored and missing arguments, inner line breaks, a newline or tab in place
  // of the space, wrong case and longer words.
  struct Case {
    std::string text;
    std::optional<AcpChatAction> action;
  } cases[] = {
      {"  /acp-status\n", AcpChatAction{K::Status, ""}},
      {"/acp-status now please", AcpChatAction{K::Status, ""}},
      {"/acp-targets all", AcpChatAction{K::Targets, ""}},
      {"/acp-attach   t1  ", AcpChatAction{K::Attach, "t1"}},
      {"/acp-attach", AcpChatAction{K::Attach, ""}},
      {"/acp-detach", AcpChatAction{K::Detach, ""}},
      {"/acp-detach s1", AcpChatAction{K::Detach, "s1"}},
      {"/acp-run line one\n  line  two", AcpChatAction{K::Run, "line one\n  line  two"}},
      {"/acp-run\nfix", std::nullopt},
      {"/acp-attach\tt1", std::nullopt},
      {"/ACP-STATUS", std::nullopt},
      {"/acp-statuses", std::nullopt},
      {"/acp-other", std::nullopt},
      {"acp-status", std::nullopt},
      {"hello", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(acp::parse_acp_chat_action(c.text), c.action) << c.text;
}

TEST(AcpChat, RunContentAndPreview) {
  // Blank content is passed over for stdout, and the empty stderr still counts as present, which
  // is what allows a preview.
  auto blank_content = run("r", "s", json::object{{"content", " "}, {"stdout", " out \n"}, {"stderr", ""}});
  EXPECT_EQ(acp::run_result_content(blank_content), "out");
  EXPECT_EQ(acp::chat_stdio_preview(blank_content), "stdout=out");
  // The same stdout without any stderr member gives an empty preview.
  auto only_stdout = run("r", "s", json::object{{"stdout", "x"}});
  EXPECT_EQ(acp::chat_stdio_preview(only_stdout), "");
  auto both = run("r", "s", json::object{{"stdout", "o"}, {"stderr", " e "}});
  EXPECT_EQ(acp::chat_stdio_preview(both), "stdout=o\nstderr=e");
  // With no result at all, the content comes from the run's error, trimmed, but the preview has
  // nothing to read.
  auto error_only = run("r", "s", std::nullopt, std::string("  failed badly \n"));
  EXPECT_EQ(acp::run_result_content(error_only), "failed badly");
  EXPECT_EQ(acp::chat_stdio_preview(error_only), "");
  EXPECT_EQ(acp::run_result_content(run("r", "s", json::value(5))), std::nullopt);
}

TEST(AcpChat, StatusReply) {
  auto s1 = session("s1");
  // Both locations are set so that the expected "/ws" proves the workspace wins.
  s1.workspace = "/ws";
  s1.cwd = "/cwd";
  auto s2 = session("s2");
  // r9 comes first but belongs to another session, so it is skipped. For s1, r2 is chosen over r1
  // by position alone. r3 has neither result nor error, so its line ends after the status.
  std::vector<acp::AcpRun> runs{
      run("r9", "other", json::object{{"content", "nope"}}),
      run("r2", "s1", json::object{{"content", ""}, {"stdout", "done\n"}, {"stderr", ""}}),
      run("r1", "s1", json::object{{"content", "older"}}),
      run("r3", "s2", std::nullopt),
  };
  EXPECT_EQ(acp::render_acp_status("chat:1", {s1, s2}, runs),
            "ACP sessions for chat:1:\n"
            "s1 -> t [attached] @ /ws | run r2 [completed] done\n"
            "  stdout=done\n"
            "s2 -> t [attached] @ . | run r3 [completed]");
  // With no matching run, the line stops after the location.
  EXPECT_EQ(acp::render_acp_status("chat:1", {s2}, {}), "ACP sessions for chat:1:\ns2 -> t [attached] @ .");
  // With no sessions, the runs and the key have no effect on the reply.
  EXPECT_EQ(acp::render_acp_status("k", {}, runs),
            "No ACP session is bound to this chat.\nUse /acp-attach <target_id>.");
}

TEST(AcpChat, OtherReplies) {
  // Initialised by position: the third value is the label, the fourth the cwd and the fifth the
  // workspace. The three targets cover workspace only, both locations with the cwd winning, and
  // neither.
  acp::AcpTarget labelled{"t1",         "codex", "Codex t1",   std::nullopt, "/ws",
                          std::nullopt, {},      std::nullopt, "ready",      json::object{}};
  acp::AcpTarget bare{"t2",         "other", std::nullopt, "/c",         "/w",
                      std::nullopt, {},      std::nullopt, "configured", nullptr};
  acp::AcpTarget nowhere{"t3",         "codex", std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, {},      std::nullopt, "configured", nullptr};
  EXPECT_EQ(acp::render_acp_targets({labelled, bare, nowhere}),
            "ACP targets:\nt1 (codex) - Codex t1 @ /ws\nt2 (other) - t2 @ /c\nt3 (codex) - t3 @ .");
  EXPECT_EQ(acp::render_acp_targets({}), "No ACP targets configured.");
  auto s = session("s1");
  EXPECT_EQ(acp::render_acp_attached(s), "ACP session attached.\nSession: s1\nTarget: t\nStatus: attached");
  EXPECT_EQ(acp::render_acp_detached(s), "ACP session detached.\nSession: s1\nTarget: t");
  EXPECT_EQ(acp::render_acp_ambiguous_sessions({s, session("s2")}),
            "Multiple ACP sessions are bound to this chat. Detach one or target a single chat/session.\n"
            "s1 -> t [attached]\ns2 -> t [attached]");
  // An empty error still leaves the prefix with its trailing space.
  EXPECT_EQ(acp::render_acp_run_failed(""), "ACP run failed: ");
}

}  // namespace
