/*
 * Checks the chat-security runtime and its free functions against real files, with a fresh
 * temporary home and workspace for each test. The JSON, key, configuration and reply-text checks
 * call pure functions directly. The others write a configuration or state file, build a runtime
 * through the fixture, and drive its coroutines with block_on. A second runtime built over the
 * same home stands for a restart, so what it reports must have come from disk. Warnings from the
 * runtimes collect in one vector that tests inspect or clear.
 */
#include "security/security.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/config.hpp"
#include "platform/json/value.hpp"

// Coroutine lambdas here are awaited by the block_on call that runs them.
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

namespace fs = std::filesystem;
using security::ApprovalRecord;
using security::PairingRecord;
using security::PersistedSecurityState;
using security::SecurityRuntime;

// GoogleTest constructs a new fixture object for each TEST_F, so paths and warnings never carry
// over from one test to the next.
class Security : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tw-security-XXXXXX").string();
    // mkdtemp replaces the trailing X characters inside the buffer it is given, which is why tmpl
    // must be a mutable local and is copied to root only afterwards. A fatal failure here skips
    // the test body.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    home = root + "/home";
    ws = root + "/ws";
    fs::create_directories(home);
    fs::create_directories(ws);
  }
  void TearDown() override { fs::remove_all(root); }

  static void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
    // so a runtime created on the next line reads the full text. Existing content is truncated.
    std::ofstream(path) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Every call loads configuration and state from disk again; runtimes created earlier keep what
  // they had loaded. The sink captures this, so a runtime must not report warnings after the
  // fixture is gone.
  std::shared_ptr<SecurityRuntime> create() {
    return platform::block_on(
        SecurityRuntime::create(home, ws, [this](const std::string& m) { warnings.push_back(m); }));
  }
  std::string state_path() const { return security::persisted_state_path(home); }

  std::string root, home, ws;
  std::vector<std::string> warnings;
};

TEST_F(Security, RecordsWriteTheDocumentedCompactForm) {
  PersistedSecurityState s;
  // Aggregate initialisation follows the member order of the record, so reordering fields there
  // silently changes these values. The negative time is legal because times are wrapped 32-bit
  // numbers.
  s.pairings.push_back({"feishu:main:oc_7", "feishu", "main", "oc_7", "approved", -5, 12});
  s.approvals.push_back({"t-1", "channel.pair", "weixin:a:u/1", "weixin:a:u/1", "pending", 7, std::nullopt});
  std::string text = platform::json::write(s.to_json());
  // Compared as exact text, so member order and the absence of spaces count too. The approval has
  // no approved_at, and the member is left out rather than written as null.
  EXPECT_EQ(
      text,
      R"({"pairings":[{"key":"feishu:main:oc_7","channel_id":"feishu","account_id":"main","recipient":"oc_7",)"
      R"("status":"approved","created_at":-5,"approved_at":12}],"approvals":[{"token":"t-1",)"
      R"("action_kind":"channel.pair","action_target":"weixin:a:u/1","scope_key":"weixin:a:u/1",)"
      R"("status":"pending","created_at":7}]})");
  auto back = PersistedSecurityState::from_json(platform::json::parse(text));
  EXPECT_EQ(back.pairings, s.pairings);
  EXPECT_EQ(back.approvals, s.approvals);
  // Fractions truncate toward zero; unknown members are ignored.
  auto p = PairingRecord::from_json(platform::json::parse(
      R"({"key":"k","channel_id":"c","account_id":"a","recipient":"r","status":"s","created_at":-3.9,"x":1})"));
  // -3.9 becomes -3; rounding down would give -4.
  EXPECT_EQ(p.created_at, -3);
  EXPECT_FALSE(p.approved_at);
}

TEST_F(Security, DecodeFailuresNameThePathAndCause) {
  // Left without its closing brace so that each case can append its own created_at or approved_at
  // before closing the object.
  const std::string pairing = R"({"key":"k","channel_id":"c","account_id":"a","recipient":"r","status":"s")";
  // The pointer names the innermost value that failed: empty for the document itself,
  // "/pairings/0" when a member of that record is missing, "/pairings/0/created_at" when the
  // member is there but has the wrong type. 3000000000 overflows because the largest int32 is
  // 2147483647. In the last case the other approval members are missing as well, yet the ill-typed
  // token is what gets reported.
  struct Case {
    std::string input;
    std::string pointer;
    std::string message;
  } cases[] = {
      {"[]", "", "Expected object to deserialize PersistedSecurityState"},
      {R"({"pairings":[]})", "", "Missing field approvals"},
      {R"({"pairings":{},"approvals":[]})", "/pairings", "Array::from_json: expected array"},
      {R"({"pairings":[1],"approvals":[]})", "/pairings/0", "Expected object to deserialize PairingRecord"},
      {R"({"pairings":[)" + pairing + R"(}],"approvals":[]})", "/pairings/0", "Missing field created_at"},
      {R"({"pairings":[)" + pairing + R"(,"created_at":null}],"approvals":[]})", "/pairings/0/created_at",
       "Int::from_json: expected number"},
      {R"({"pairings":[)" + pairing + R"(,"created_at":1,"approved_at":3000000000}],"approvals":[]})",
       "/pairings/0/approved_at", "Int::from_json: overflow"},
      {R"({"pairings":[],"approvals":[{"token":5}]})", "/approvals/0/token",
       "String::from_json: expected string"},
  };
  for (const auto& c : cases) {
    try {
      PersistedSecurityState::from_json(platform::json::parse(c.input));
      // Reached only when decoding succeeds; without it, an input that is wrongly accepted would
      // pass unnoticed.
      ADD_FAILURE() << c.input;
    } catch (const platform::json::DecodeError& e) {
      EXPECT_EQ(e.pointer(), c.pointer) << c.input;
      EXPECT_EQ(std::string(e.what()), c.message) << c.input;
    }
  }
}

TEST_F(Security, KeysAndConfiguration) {
  EXPECT_EQ(security::pairing_key("feishu", "main", "oc_7"), "feishu:main:oc_7");
  EXPECT_EQ(security::approval_scope_key("weixin", "a", "u", std::nullopt), "weixin:a:u");
  EXPECT_EQ(security::approval_scope_key("weixin", "a", "u", std::string(" \t")), "weixin:a:u");
  // Blankness is judged on the trimmed thread, but the thread is appended as given, so " t1" keeps
  // its space and makes a different scope from "t1".
  EXPECT_EQ(security::approval_scope_key("weixin", "a", "u", std::string(" t1")), "weixin:a:u: t1");
  EXPECT_EQ(security::record_time(0x1'0000'0005LL), 5);
  // All 32 low bits set read as the signed value -1, so stored times can be negative and do not
  // always sort in clock order.
  EXPECT_EQ(security::record_time(0xFFFF'FFFFLL), -1);

  // Defaults apply member by member: in the fourth case native "off" is taken while restart, a
  // string instead of a boolean, stays true. A blank dmScope counts as missing.
  struct Case {
    const char* document;
    std::string scope;
    security::CommandPolicy policy;
  } cases[] = {
      {nullptr, "per-account-channel-peer", {}},
      {R"([1])", "per-account-channel-peer", {}},
      {R"({"session":{"dmScope":"  per-peer \n"},"commands":7})", "per-peer", {}},
      {R"({"session":{"dmScope":" "},"commands":{"native":"off","restart":"false"}})",
       "per-account-channel-peer",
       {"off", "auto", true, "raw"}},
      {R"({"commands":{"nativeSkills":"on","restart":false,"ownerDisplay":"hash"}})",
       "per-account-channel-peer",
       {"auto", "on", false, "hash"}},
  };
  for (const auto& c : cases) {
    std::optional<platform::json::value> doc;
    // A null document leaves the optional empty, which covers the case where no configuration file
    // could be loaded.
    if (c.document) doc = platform::json::parse(c.document);
    EXPECT_EQ(security::configured_session_dm_scope(doc), c.scope) << (c.document ? c.document : "none");
    EXPECT_EQ(security::configured_command_policy(doc), c.policy) << (c.document ? c.document : "none");
  }
}

TEST_F(Security, ReplyTexts) {
  ApprovalRecord a{"t-1", "job.force_stop", "job-9", "s", "pending", 0, std::nullopt};
  ApprovalRecord b{"t-2", "channel.pair", "weixin:a:u", "s", "pending", 0, std::nullopt};
  EXPECT_EQ(
      security::render_pairing_required("pairing"),
      "This conversation requires pairing under dmPolicy=pairing. Use `/pair` to approve this chat before "
      "sending normal messages.");
  EXPECT_EQ(
      security::render_pending_approval(a),
      "Approval required for job.force_stop job-9.\nToken: `t-1`\nApprove with `/approve t-1` and rerun the "
      "command.");
  EXPECT_EQ(security::render_approvals({}), "No pending approvals.");
  EXPECT_EQ(security::render_approvals({a, b}),
            "Pending approvals:\n- `t-1` job.force_stop job-9\n- `t-2` channel.pair weixin:a:u");
  EXPECT_EQ(security::render_approval_confirmed(a), "Approved token `t-1` for job.force_stop job-9.");
  EXPECT_EQ(security::render_approval_not_found("zz"), "Approval token not found: `zz`");

  auto rt = create();
  EXPECT_EQ(rt->pairing_status_text("feishu", "main", "oc_7"),
            "Pairing status: not approved for feishu/main/oc_7");
  platform::block_on(rt->approve_pairing("feishu", "main", "oc_7", 1));
  EXPECT_EQ(rt->pairing_status_text("feishu", "main", "oc_7"),
            "Pairing status: approved for feishu/main/oc_7");
  EXPECT_TRUE(rt->allows_native_commands(true));  // "auto" gives the fallback
  EXPECT_FALSE(rt->allows_native_commands(false));
  write(model::tarnwick_root_config_path(home), R"({"commands":{"native":"off"}})");
  // Needs a new runtime, since rt read its policy before the file existed. Here "off" wins over a
  // fallback of true.
  EXPECT_FALSE(create()->allows_native_commands(true));
}

TEST_F(Security, HomeConfigurationDecidesOverTheWorkspace) {
  write(model::tarnwick_root_config_path(ws), R"({"session":{"dmScope":"per-peer"}})");
  EXPECT_EQ(create()->dm_scope(), "per-peer");
  write(model::tarnwick_root_config_path(home), R"({"session":{"dmScope":"per-channel-peer"}})");
  EXPECT_EQ(create()->dm_scope(), "per-channel-peer");
  // A broken home file is skipped as if absent, so the workspace value returns instead of the
  // built-in default.
  write(model::tarnwick_root_config_path(home), "{broken");
  EXPECT_EQ(create()->dm_scope(), "per-peer");
}

TEST_F(Security, PairingsAndApprovalsPersistOwnerOnly) {
  auto rt = create();
  EXPECT_FALSE(fs::exists(state_path()));  // nothing written at load
  EXPECT_FALSE(rt->is_paired("feishu", "main", "oc_7"));
  // The lambda's closure lives until the end of this full statement, which covers the whole
  // block_on call. Storing the task and running it later would leave its captures dangling.
  platform::block_on([&]() -> platform::Task<void> {
    auto first = co_await rt->approve_pairing("feishu", "main", "oc_7", 10);
    EXPECT_EQ(first.created_at, 10);
    auto again = co_await rt->approve_pairing("feishu", "main", "oc_7", 20);
    EXPECT_EQ(again.created_at, 10);
    EXPECT_EQ(again.approved_at, 20);
    co_await rt->request_approval("tok-1", "channel.pair", "weixin:a:u", "weixin:a:u", 30);
    co_await rt->request_approval("tok-2", "job.force_stop", "job-9", "weixin:a:u", 31);
  }());
  struct stat st{};
  ASSERT_EQ(::stat(state_path().c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  // A new runtime over the same home sees everything.
  auto reloaded = create();
  EXPECT_TRUE(reloaded->is_paired("feishu", "main", "oc_7"));
  EXPECT_FALSE(reloaded->is_paired("feishu", "other", "oc_7"));
  EXPECT_EQ(reloaded->list_pending_approvals("weixin:a:u").size(), 2U);
  EXPECT_TRUE(reloaded->matching_pending_approval("job.force_stop", "job-9", "weixin:a:u"));
  EXPECT_FALSE(reloaded->matching_pending_approval("job.force_stop", "job-9", "weixin:a:v"));

  platform::block_on([&]() -> platform::Task<void> {
    EXPECT_FALSE(co_await reloaded->approve_token("nope", 40));
    // A pending approval is not consumed; an approved one is, once.
    EXPECT_FALSE(co_await reloaded->consume_approval("job.force_stop", "job-9", "weixin:a:u"));
    auto approved = co_await reloaded->approve_token("tok-2", 41);
    // ASSERT macros contain a plain return, which a coroutine may not use, so the optional is
    // tested with && before it is read.
    EXPECT_TRUE(approved && approved->status == "approved" && approved->approved_at == 41);
    // Approval is bound to its scope: the same action and target from another chat must not use it
    // up.
    EXPECT_FALSE(co_await reloaded->consume_approval("job.force_stop", "job-9", "weixin:a:other"));
    EXPECT_TRUE(co_await reloaded->consume_approval("job.force_stop", "job-9", "weixin:a:u"));
    EXPECT_FALSE(co_await reloaded->consume_approval("job.force_stop", "job-9", "weixin:a:u"));
    EXPECT_TRUE(co_await reloaded->revoke_pairing("feishu", "main", "oc_7"));
    EXPECT_FALSE(co_await reloaded->revoke_pairing("feishu", "main", "oc_7"));
  }());
  auto last = create();
  EXPECT_FALSE(last->is_paired("feishu", "main", "oc_7"));
  // tok-2 was consumed and tok-1 never approved, so a single record left on disk shows that
  // consuming saved the removal without touching the other approval.
  ASSERT_EQ(last->approvals().size(), 1U);
  EXPECT_EQ(last->approvals()[0].token, "tok-1");
  EXPECT_TRUE(warnings.empty());
}

TEST_F(Security, UndecodableStateIsMovedAsideNotOverwritten) {
  const std::string broken = R"({"pairings":[{"key":1}],"approvals":[]})";
  write(state_path(), broken);
  auto rt = create();
  EXPECT_TRUE(rt->pairings().empty());
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_NE(warnings[0].find("Failed to load security state from " + state_path()), std::string::npos);
  EXPECT_FALSE(fs::exists(state_path()));
  std::vector<std::string> aside;
  // The name ends in the time of the move, so the file can only be found by its prefix.
  for (const auto& e : fs::directory_iterator(fs::path(state_path()).parent_path()))
    if (e.path().filename().string().starts_with("state.json.corrupt-")) aside.push_back(e.path().string());
  ASSERT_EQ(aside.size(), 1U);
  EXPECT_EQ(read(aside[0]), broken);
  // This save creates a new state.json; the moved file must stay byte for byte as it was.
  platform::block_on(
      [&]() -> platform::Task<void> { co_await rt->approve_pairing("weixin", "a", "u", 1); }());
  EXPECT_EQ(read(aside[0]), broken);

  // An empty file is no state, without a warning.
  write(state_path(), "");
  warnings.clear();
  EXPECT_TRUE(create()->pairings().empty());
  EXPECT_TRUE(warnings.empty());
}

TEST_F(Security, FailedSaveIsRaisedAndKeptInMemory) {
  // A file where the state directory belongs makes every write fail.
  write(fs::path(state_path()).parent_path().string(), "x");
  auto rt = create();
  platform::block_on([&]() -> platform::Task<void> {
    bool raised = false;
    try {
      co_await rt->approve_pairing("weixin", "a", "u", 1);
    } catch (const std::exception&) {
      raised = true;
    }
    EXPECT_TRUE(raised);
  }());
  // The map is changed before the save, so the pairing holds in this runtime although the caller
  // saw an error and nothing reached the disk.
  EXPECT_TRUE(rt->is_paired("weixin", "a", "u"));
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
