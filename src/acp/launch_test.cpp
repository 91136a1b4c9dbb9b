/*
 * Pins the launch rules through exact values: the full JSON of a default plan, the precedence
 * between request, session and target, and the arguments and environment handed to the process.
 * The fixtures fill in little beyond the required fields, so each test adds just the values whose
 * effect it checks. Plans mostly come from prepare_launch_plan by way of plan_of; one test builds
 * a plan by hand to reach states that function does not produce. The last test covers the process
 * group record, including many texts that must be rejected.
 */
#include "acp/launch.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
using platform::json::write;

// Leaves cwd, workspace, command, args and model unset, so the fallbacks of the resolved_*
// functions become visible.
acp::AcpTarget codex_target() {
  acp::AcpTarget t;
  t.id = "t1";
  t.backend = "codex";
  t.status = "ready";
  t.metadata = json::object{};
  return t;
}

// Has neither cwd nor workspace, so a default plan falls through to ".".
acp::AcpSession session() {
  acp::AcpSession s;
  s.id = "s1";
  s.target_id = "t1";
  s.session_key = "chat:1";
  s.status = "attached";
  s.metadata = json::object{{"chat", 1}};
  return s;
}

// If planning failed, the expectation records it and std::get then throws, which ends the calling
// test.
acp::AcpLaunchPlan plan_of(const acp::AcpTarget& t, const acp::AcpSession& s, const acp::AcpRunRequest& r) {
  auto p = acp::prepare_launch_plan(t, s, r);
  EXPECT_TRUE(std::holds_alternative<acp::AcpLaunchPlan>(p));
  return std::get<acp::AcpLaunchPlan>(p);
}

std::vector<std::string> names(const acp::EnvList& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k);
  return out;
}

TEST(AcpLaunch, DefaultCodexTargetPlanAndCommand) {
  auto request = acp::new_run_request("fix the build");
  auto plan = plan_of(codex_target(), session(), request);
  // Compares the whole text, so member order counts too. The plan's own absent workspace and model
  // are left out, while env and metadata show theirs as null because those go through
  // optional_json.
  EXPECT_EQ(
      write(plan.to_json()),
      R"({"backend":"codex","target_id":"t1","session_id":"s1","session_key":"chat:1","cwd":".",)"
      R"("command":"codex","args":["exec"],"env":{"ACP_TARGET_ID":"t1","ACP_SESSION_ID":"s1",)"
      R"("ACP_SESSION_KEY":"chat:1","ACP_BACKEND":"codex","ACP_WORKSPACE":null,"ACP_MODEL":null},)"
      R"("metadata":{"adapter":"codex","label":null,"workspace":null,"request":{"message":"fix the build"},)"
      R"("linkage":null,"target_metadata":{},"session_metadata":{"chat":1}}})");
  auto cmd = std::get<acp::LaunchCommand>(acp::prepare_launch_command(plan, request));
  EXPECT_EQ(cmd.command, "codex");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"exec", "fix the build"}));
  // ACP_WORKSPACE and ACP_MODEL are null in the plan and therefore missing here.
  EXPECT_EQ(names(cmd.env), (std::vector<std::string>{"ACP_TARGET_ID", "ACP_SESSION_ID", "ACP_SESSION_KEY",
                                                      "ACP_BACKEND", "ACP_MESSAGE"}));
}

TEST(AcpLaunch, ResolutionOrder) {
  auto t = codex_target();
  auto s = session();
  t.args = {"exec", "--json"};
  t.model = "m-target";
  s.workspace = "/ws";
  auto request = acp::new_run_request("  go  ", std::nullopt, std::string("m-req"));
  auto plan = plan_of(t, s, request);
  // No cwd is set anywhere, so the session's workspace serves as the working directory.
  EXPECT_EQ(plan.cwd, "/ws");
  EXPECT_EQ(plan.workspace, "/ws");
  // The request's "m-req" beats the target's "m-target".
  EXPECT_EQ(plan.model, "m-req");
  auto env = acp::launch_env(plan, request);
  EXPECT_EQ(names(env),
            (std::vector<std::string>{"ACP_TARGET_ID", "ACP_SESSION_ID", "ACP_SESSION_KEY", "ACP_BACKEND",
                                      "ACP_WORKSPACE", "ACP_MODEL", "ACP_MESSAGE"}));
  // Index 4 is ACP_WORKSPACE and index 5 ACP_MODEL. Both carry the one-element array as JSON text
  // rather than the bare string.
  EXPECT_EQ(env[4].second, R"(["/ws"])");
  EXPECT_EQ(env[5].second, R"(["m-req"])");
  EXPECT_EQ(env[6].second, "  go  ");
  EXPECT_EQ(acp::launch_arguments(plan, request), (std::vector<std::string>{"exec", "--json", "  go  "}));

  // A cwd that is present but empty still wins over the "/ws" workspace.
  auto empty_cwd = acp::new_run_request("x", std::nullopt, std::nullopt, std::string(""));
  EXPECT_EQ(plan_of(t, s, empty_cwd).cwd, "");
  // A blank message is dropped from the arguments but reaches the environment unchanged.
  auto blank = acp::new_run_request(" \n\t ");
  EXPECT_EQ(acp::launch_arguments(plan, blank), (std::vector<std::string>{"exec", "--json"}));
  EXPECT_EQ(acp::launch_env(plan, blank).back().second, " \n\t ");
}

TEST(AcpLaunch, ErrorsAndOddEnvValues) {
  auto t = codex_target();
  t.backend = "Codex";
  auto r = acp::new_run_request("x");
  EXPECT_EQ(std::get<acp::LaunchError>(acp::prepare_launch_plan(t, session(), r)).text,
            "Unsupported ACP backend: Codex");
  // Built directly, with no command and with env values that codex_env never creates: a number, a
  // boolean, and an ACP_MESSAGE of its own.
  acp::AcpLaunchPlan bare;
  bare.backend = "codex";
  bare.env = json::object{{"N", 3}, {"B", true}, {"Z", nullptr}, {"ACP_MESSAGE", "old"}};
  EXPECT_EQ(std::get<acp::LaunchError>(acp::prepare_launch_command(bare, r)).text,
            "ACP launch plan is missing a command for backend codex");
  // Four members go in and three come out: "Z" is null and skipped, and the old ACP_MESSAGE is
  // overwritten in place instead of being added twice.
  auto env = acp::launch_env(bare, r);
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"N", "3"}));
  EXPECT_EQ(env[1], (std::pair<std::string, std::string>{"B", "true"}));
  EXPECT_EQ(env[2], (std::pair<std::string, std::string>{"ACP_MESSAGE", "x"}));
  // A non-object env is ignored, which leaves only ACP_MESSAGE.
  bare.env = "not an object";
  EXPECT_EQ(acp::launch_env(bare, r).size(), 1u);
}

TEST(AcpLaunch, OptionLikeMessageFollowsDoubleDashAndLongMessageIsRefused) {
  auto request = acp::new_run_request("--help me");
  auto plan = plan_of(codex_target(), session(), request);
  EXPECT_EQ(acp::launch_arguments(plan, request), (std::vector<std::string>{"exec", "--", "--help me"}));
  // The boundary from both sides: exactly kMaxMessageBytes is accepted, one byte more is refused.
  auto at_limit = acp::new_run_request(std::string(acp::kMaxMessageBytes, 'a'));
  EXPECT_TRUE(std::holds_alternative<acp::LaunchCommand>(acp::prepare_launch_command(plan, at_limit)));
  auto over = acp::new_run_request(std::string(acp::kMaxMessageBytes + 1, 'a'));
  auto refused = acp::prepare_launch_command(plan, over);
  ASSERT_TRUE(std::holds_alternative<acp::LaunchError>(refused));
  // rfind with position 0 can match only at the start, so this is a prefix check that leaves the
  // byte counts open.
  EXPECT_EQ(std::get<acp::LaunchError>(refused).text.rfind("ACP message is too long: ", 0), 0u);
}

}  // namespace

TEST(AcpLaunch, BackendGroupRecordReadsBack) {
  // The marker is left empty, so the expected line has no "marker" key.
  const acp::BackendGroup group{4242, 987654321};
  EXPECT_EQ(acp::backend_group_record(group), "{\"backend_process_group\":4242,\"start_time\":987654321}\n");
  EXPECT_EQ(acp::parse_backend_group_record(acp::backend_group_record(group)), group);
  // Besides malformed JSON and wrong types, the list holds numbers that cannot be a recorded
  // group: 1, 0 and -1; 4294967297 and 4294967296, which would become 1 and 0 if cut to 32 bits;
  // and 4194305, just above Linux's largest pid limit of 4194304.
  for (std::string_view other :
       {"", "{}", "not json", R"({"backend_process_group":1,"start_time":5})",
        R"({"backend_process_group":"7","start_time":5})", "[1,2]",
        R"({"backend_process_group":4294967297,"start_time":5})",
        R"({"backend_process_group":4294967296,"start_time":5})",
        R"({"backend_process_group":-1,"start_time":5})", R"({"backend_process_group":0,"start_time":5})",
        R"({"backend_process_group":4194305,"start_time":5})",
        R"({"backend_process_group":7.5,"start_time":5})"})
    EXPECT_EQ(acp::parse_backend_group_record(other), std::nullopt) << other;
  // The marker its processes carry goes with the group; one of another form reads as none.
  const acp::BackendGroup marked{4242, 5, std::string(32, 'a')};
  EXPECT_EQ(acp::parse_backend_group_record(acp::backend_group_record(marked)), marked);
  // Upper-case letters, a short text and a number are each refused as a marker, yet the group 4242
  // with start time 5 is still read.
  for (std::string_view bad :
       {R"("marker":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")", R"("marker":"abc")", R"("marker":7)"})
    EXPECT_EQ(acp::parse_backend_group_record(R"({"backend_process_group":4242,"start_time":5,)" +
                                              std::string(bad) + "}"),
              (acp::BackendGroup{4242, 5, ""}))
        << bad;
}
