/*
 * Checks which model a selector leads to and which log records the resolution leaves behind. Tests
 * arrange configuration files, environment keys and stored logins, then resolve through a loader
 * and compare the resulting Model. Most go through the fixture's get(), which builds a new loader
 * and discards the records of its creation, so expected logs cover the resolution alone. A fake
 * credential source supplies logins and counts sign-in attempts; the tests of the default source
 * use the real one instead.
 */
#include "model/loader.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "model/test_env.hpp"
#include "oauth/browser.hpp"
#include "oauth/codex/credentials.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace model {
namespace {

using platform::block_on;
using testing::error;
using testing::info;
using testing::LogRecord;
using testing::warn;

// The loader's constant sits in an unnamed namespace and cannot be reached from here, so the text
// is repeated. Keep the two identical.
const std::string kNoKey =
    "No API key found. Set QWEN_API_KEY/KIMI_API_KEY/KIMI_CODING_API_KEY/OPENROUTER_API_KEY/OPENAI_API_KEY "
    "environment variable or use a codex/ or copilot/ model to authenticate via OAuth.";

// Shares one fake credential source with the loaders it builds, so a test can change the stored
// logins between calls and read the login counters afterwards.
class Resolution : public testing::ModelEnv {
 protected:
  void SetUp() override {
    // This override hides the base set-up, so it must be called explicitly. The new fake gives
    // each test zeroed counters and no logins left by another test.
    ModelEnv::SetUp();
    creds = std::make_shared<testing::FakeCredentials>();
  }
  std::shared_ptr<Loader> loader(bool interactive = false) {
    return block_on(Loader::create(home, ws, {.interactive_login = interactive, .credentials = creds}));
  }
  // Creating the loader already loads the configuration once. Clearing the logs after that leaves
  // only what get_model records, including its own reload.
  std::optional<Model> get(std::optional<std::string> selector, bool interactive = false) {
    auto l = loader(interactive);
    logs.clear();
    return block_on(l->get_model(std::move(selector)));
  }
  std::string portavel_unavailable() const {
    return "Portavel suite status unavailable for model lookup from '" + ws + "'";
  }
  // The order is access token, refresh token, id token, account id; this login has no id token.
  static CodexCredentials codex_creds() { return {"access-1", "refresh-1", std::nullopt, "acct-1"}; }

  std::shared_ptr<testing::FakeCredentials> creds;
};

TEST_F(Resolution, ExplicitSelectorsRouteAndStop) {
  ::setenv("QWEN_API_KEY", "qk", 1);
  struct Case {
    std::string selector;
    std::optional<std::string> model;  // model_name of the result
    std::vector<LogRecord> logs;
  } cases[] = {
      // Codex routing is final, on the untrimmed selector.
      {"codex", std::nullopt, {error("Unsupported Codex model selector 'codex'")}},
      {" codex/gpt-5.4 ", std::nullopt, {error("Unsupported Codex model selector ' codex/gpt-5.4 '")}},
      {"codex/GPT-5.4", std::nullopt, {error("Unsupported Codex model selector 'codex/GPT-5.4'")}},
      {"qwen/qwen-max", "qwen-max", {info("Loaded Qwen API key from project Tarnwick config")}},
      {"kimi/kimi-k2.5", std::nullopt, {}},
      // Not a Qwen selector: configured providers, model list, gateway, then OpenRouter (no key).
      {" qwen/qwen-max", std::nullopt, {}},
  };
  // QWEN_API_KEY is set as well, so the expected "project Tarnwick config" record shows that the
  // file's key beats the environment.
  write_config(ws, R"({"qwen_api_key":"project-key"})");
  for (auto& c : cases) {
    // The warning contains the workspace path, known only at run time, so it cannot stand in the
    // table. The leading blank makes the selector miss the "qwen/" prefix and reach the gateway.
    if (c.selector == " qwen/qwen-max") c.logs = {warn(portavel_unavailable())};
    // The success record comes after the one naming the key's source, so it is appended last.
    if (c.model) c.logs.push_back(info("Using Qwen model '" + *c.model + "'"));
    auto m = get(c.selector);
    EXPECT_EQ(m ? std::optional(m->model_name) : std::nullopt, c.model) << c.selector;
    EXPECT_EQ(logs, c.logs) << c.selector;
  }
}

TEST_F(Resolution, QwenSelectorWithoutKeyIsFinal) {
  ::setenv("OPENROUTER_API_KEY", "or", 1);
  // An OpenRouter key is present, so falling through would produce a model. The empty log also
  // shows that the gateway step, which warns when unavailable, was not reached.
  EXPECT_FALSE(get("qwen/qwen3-coder-plus"));
  EXPECT_TRUE(logs.empty());
}

TEST_F(Resolution, ConfiguredProviderBeatsModelListAndBuildsModel) {
  // "org" has no contextWindow, to exercise the default. "shared" appears first under a provider
  // without a key and then under a complete one, to show where the search stops.
  write_config(ws, R"({"models":{"providers":{
      "P":{"baseUrl":"http://p/v1","apiKey":"pk","api":"anthropic-messages",
           "models":[{"id":"m","contextWindow":64000},{"id":"org"}]},
      "NoKey":{"baseUrl":"http://n","models":[{"id":"shared"}]},
      "Later":{"baseUrl":"http://l","apiKey":"lk","models":[{"id":"shared"}]}}}})");
  // The list reuses the name "P/m" with another model_name, so the result tells which source
  // answered.
  write_models(ws, R"([{"name":"P/m","model_name":"listed","model_type":"saas/openai"},
                       {"name":"shared","model_name":"from-list","model_type":"saas/openai"}])");
  auto m = get("P/m");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "P/m");
  EXPECT_EQ(m->model_name, "m");
  EXPECT_EQ(m->model_type, Type{SaaS::Anthropic});
  EXPECT_EQ(m->base_url, "http://p/v1");
  EXPECT_EQ(m->api_key, "pk");
  EXPECT_EQ(m->safe_zone_tokens, 64000);
  EXPECT_EQ(logs, (std::vector<LogRecord>{info("Loaded model 'm' from provider 'P'")}));

  // Two slashes: the organisation part alone is looked up in the provider.
  m = get("P/org/model");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "P/org");
  // The default used when the configuration gives no contextWindow.
  EXPECT_EQ(m->safe_zone_tokens, 128000);

  // The first provider holding the id lacks a key: the providers step ends and the model list answers.
  m = get("shared");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->model_name, "from-list");
  EXPECT_EQ(logs, (std::vector<LogRecord>{info("Loaded model 'shared' from configuration")}));
}

// Most rows offer the expected source together with one that comes later in the chain, so a
// swapped order fails. The others cover an alternative Qwen variable and Copilot on its own.
// OPENAI_API_KEY counts for the OpenRouter step and beats both stored logins.
TEST_F(Resolution, AutoDetectionOrder) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    bool codex = false, copilot = false;
    std::string expected;
    // Needed besides the model name: the Kimi and Kimi Coding rows both expect "kimi-k2.5", and
    // only the log tells the two loaders apart.
    std::string log;
  } cases[] = {
      {{{"QWEN_API_KEY", "q"}, {"KIMI_API_KEY", "k"}},
       false,
       false,
       "qwen3-coder-plus",
       "Using Qwen model 'qwen3-coder-plus'"},
      {{{"DASHSCOPE_API_KEY", "q"}}, false, false, "qwen3-coder-plus", "Using Qwen model 'qwen3-coder-plus'"},
      {{{"MOONSHOT_API_KEY", "k"}, {"KIMI_CODING_API_KEY", "kc"}},
       false,
       false,
       "kimi-k2.5",
       "Using Kimi model 'kimi-k2.5'"},
      {{{"KIMI_CODING_API_KEY", "kc"}, {"OPENROUTER_API_KEY", "o"}},
       false,
       false,
       "kimi-k2.5",
       "Using Kimi Coding model 'kimi-k2.5'"},
      {{{"OPENAI_API_KEY", "o"}},
       true,
       true,
       "anthropic/claude-sonnet-4.5",
       "Using OpenRouter model 'anthropic/claude-sonnet-4.5'"},
      {{}, true, true, "gpt-5.6-sol", "Using Codex OAuth model 'gpt-5.6-sol'"},
      {{}, false, true, "claude-sonnet-4.5", "Using Copilot model 'claude-sonnet-4.5'"},
  };
  for (const auto& c : cases) {
    // Keys from the previous row must go first. A QWEN_API_KEY left from the first row would win
    // every later one.
    for (const char* v : kKeyVars) ::unsetenv(v);
    for (auto [k, v] : c.env) ::setenv(k, v, 1);
    // Both logins are reassigned for each row, including back to none, because the fake is shared
    // by all rows.
    creds->codex = c.codex ? std::optional(codex_creds()) : std::nullopt;
    creds->copilot = c.copilot ? std::optional(CopilotCredentials{"gh", "cp"}) : std::nullopt;
    auto m = get(std::nullopt);
    ASSERT_TRUE(m) << c.expected;
    EXPECT_EQ(m->model_name, c.expected);
    // Exactly two records are expected, so the sources tried before the successful one must stay
    // silent.
    EXPECT_EQ(logs, (std::vector<LogRecord>{info("No model specified, auto-detecting..."), info(c.log)}));
  }
}

TEST_F(Resolution, AutoDetectionPrefersConfiguredProviderAndModelList) {
  ::setenv("QWEN_API_KEY", "q", 1);
  // "Skipped" has a URL and a model but no key, so detection must move on to "P" and take its
  // first model. The Qwen key in the environment must not win over either.
  write_config(home, R"({"models":{"providers":{
      "Skipped":{"baseUrl":"http://s","models":[{"id":"s"}]},
      "P":{"baseUrl":"http://p","apiKey":"pk","models":[{"id":"m1"},{"id":"m2"}]}}}})");
  auto m = get(std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "P/m1");
  EXPECT_EQ(logs, (std::vector<LogRecord>{info("No model specified, auto-detecting..."),
                                          info("Auto-detected model 'm1' from provider 'P'")}));

  // Once a model list exists its first entry is the default. The log stays empty because resolve
  // returns before it announces auto-detection.
  write_models(home, R"([{"name":"first","model_name":"f","model_type":"saas/qwen"},
                         {"name":"second","model_name":"s","model_type":"saas/qwen"}])");
  m = get(std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "first");
  EXPECT_TRUE(logs.empty());
}

// Interactive login is switched on deliberately: without a selector, not even that setting may
// start a sign-in.
TEST_F(Resolution, NothingConfiguredLogsTheErrorAndStartsNoLogin) {
  auto m = get(std::nullopt, /*interactive=*/true);
  EXPECT_FALSE(m);
  EXPECT_EQ(logs, (std::vector<LogRecord>{info("No model specified, auto-detecting..."), error(kNoKey)}));
  EXPECT_EQ(creds->codex_logins + creds->copilot_logins, 0);
}

TEST_F(Resolution, ModelsAppendsTheDefault) {
  ::setenv("QWEN_API_KEY", "q", 1);
  // One loader serves both calls, so the second shows what a reload does to the default appended
  // by the first.
  auto l = loader();
  auto list = block_on(l->models());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "qwen3-coder-plus");
  EXPECT_EQ(list[0].model_type, Type{SaaS::Qwen});

  // After the reload the list holds "a", which is itself the default. A size of 1 therefore shows
  // both that nothing was appended and that the earlier Qwen entry is gone.
  write_models(ws, R"([{"name":"a","model_name":"a","model_type":"saas/openai"}])");
  list = block_on(l->models());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "a");
}

TEST_F(Resolution, ResolutionInFlightKeepsItsState) {
  write_models(ws, R"([{"name":"a","model_name":"a","model_type":"saas/openai"}])");
  auto l = loader();
  // Holding this pointer stands in for a resolution that began before the reload.
  auto before = l->state();
  write_models(ws, R"([{"name":"b","model_name":"b","model_type":"saas/openai"}])");
  block_on(l->load());
  EXPECT_EQ(before->models.at(0).name, "a");
  EXPECT_EQ(l->state()->models.at(0).name, "b");
  // Calls resolve directly, since get_model would reload and use the new state.
  EXPECT_EQ(block_on(l->resolve(before, std::nullopt))->name, "a");
}

// A stored login fills the token fields and leaves api_key empty. The later parts cover a login
// found through the fallback root and one that fails to load.
TEST_F(Resolution, CodexModels) {
  creds->codex = CodexCredentials{"access-1", "refresh-1", "id-1", "acct-1"};
  auto m = get("codex/gpt-5.4");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "gpt-5.4");
  EXPECT_EQ(m->model_name, "gpt-5.4");
  EXPECT_EQ(m->model_type, Type{SaaS::CodexOAuth});
  EXPECT_EQ(m->api_key, "");
  EXPECT_EQ(m->base_url, default_base_url(SaaS::CodexOAuth));
  EXPECT_EQ(m->safe_zone_tokens, 400000);
  EXPECT_EQ(m->access_token, "access-1");
  EXPECT_EQ(m->account_id, "acct-1");
  EXPECT_EQ(m->refresh_token, "refresh-1");
  EXPECT_EQ(m->id_token, "id-1");
  EXPECT_TRUE(m->supports_apply_patch);
  EXPECT_EQ(logs, (std::vector<LogRecord>{info("Using Codex OAuth model 'gpt-5.4'")}));

  // Stored only under the operating system's home, not under the loader's home.
  creds->codex_root = creds->home;
  EXPECT_TRUE(get("codex/gpt-5.3-codex"));

  creds->codex_root.clear();
  creds->codex_load_failure = "Unexpected end of JSON";
  // A login that fails to load is not treated as a missing one: even with interactive login
  // allowed, the error ends the resolution and no sign-in starts.
  EXPECT_FALSE(get("codex/gpt-5.4", true));
  EXPECT_EQ(
      logs,
      (std::vector<LogRecord>{error("Failed to load Codex OAuth credentials: Unexpected end of JSON")}));
  EXPECT_EQ(creds->codex_logins, 0);
}

TEST_F(Resolution, CodexLoginOnlyWhenInteractive) {
  // Servers and jobs: stored credentials only.
  EXPECT_FALSE(get("codex/gpt-5.4", false));
  EXPECT_EQ(logs, (std::vector<LogRecord>{
                      error("Codex OAuth credentials not found; interactive login is not available here")}));
  EXPECT_EQ(creds->codex_logins, 0);

  // Now a sign-in is attempted, and the fake fails it because no login result has been set yet.
  EXPECT_FALSE(get("codex/gpt-5.4", true));
  EXPECT_EQ(logs, (std::vector<LogRecord>{info("Codex OAuth credentials not found, starting login..."),
                                          error("OAuth login failed: Login timeout")}));
  creds->codex_login_result = codex_creds();
  auto m = get("codex/gpt-5.6-sol", true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->access_token, "access-1");
  // One failed and one successful sign-in; the non-interactive call added none.
  EXPECT_EQ(creds->codex_logins, 2);
}

// The default credential source starts the real browser sign-in; no browser answers here, so it times out and
// the selector does not resolve.
TEST_F(Resolution, DefaultCredentialSourceStartsTheBrowserSignIn) {
  // Settings and opener are process-wide, so both are saved here and put back below.
  auto saved = oauth::codex::settings();
  auto saved_opener = oauth::browser_opener();
  // Port 0 asks the system for any free port, so the test does not collide with one already in
  // use. The short timeout bounds the wait for a callback that does not come.
  oauth::codex::settings().callback_port = 0;
  oauth::codex::settings().login_timeout_ms = 100;
  int opened = 0;
  // The lambda refers to the local `opened`, so it must not stay installed after this test
  // returns.
  oauth::browser_opener() = [&](std::string) -> platform::Task<bool> {
    ++opened;
    co_return false;
  };
  // No credential source is given, so the constructor installs the default one.
  auto l = block_on(Loader::create(home, ws, {.interactive_login = true}));
  logs.clear();
  EXPECT_FALSE(block_on(l->get_model("codex/gpt-5.4")));
  // Restoring comes before the ASSERT below, which would leave the function early on failure and
  // let the changed settings reach other tests.
  oauth::codex::settings() = saved;
  oauth::browser_opener() = saved_opener;
  EXPECT_EQ(opened, 1);
  auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], info("Codex OAuth credentials not found, starting login..."));
  EXPECT_EQ(records[1].level, LogLevel::Error);
  // `rfind` from position 0 returning 0 is a prefix test; the reason after the prefix is left
  // open.
  EXPECT_EQ(records[1].msg.rfind("OAuth login failed: ", 0), 0u) << records[1].msg;
}

TEST_F(Resolution, CopilotModels) {
  creds->copilot = CopilotCredentials{"gh-token", "cp-token"};
  // `unknown` marks selectors expected to warn and fall back to gpt-4.1. "copilot/GPT-4o" is one
  // of them although "copilot/gpt-4o" is a known model, because matching is case-sensitive.
  struct Case {
    std::string selector, name;
    std::int32_t tokens;
    bool unknown;
    bool apply_patch;
  } cases[] = {
      {"copilot/claude-sonnet-4.5", "claude-sonnet-4.5", 200000, false, false},
      {"copilot/grok-code-fast-1", "grok-code-fast-1", 256000, false, false},
      {"copilot/gemini-2.5-pro", "gemini-2.5-pro", 1000000, false, false},
      {"copilot/gpt-5.1-codex-mini", "gpt-5.1-codex-mini", 400000, false, true},
      {"copilot/GPT-4o", "gpt-4.1", 1000000, true, false},
      {"copilot/not-listed", "gpt-4.1", 1000000, true, false},
  };
  for (const auto& c : cases) {
    auto m = get(c.selector);
    ASSERT_TRUE(m) << c.selector;
    EXPECT_EQ(m->name, c.name);
    EXPECT_EQ(m->safe_zone_tokens, c.tokens);
    // The Copilot token serves as the API key, while the GitHub token is kept as the refresh
    // token.
    EXPECT_EQ(m->api_key, "cp-token");
    EXPECT_EQ(m->refresh_token, "gh-token");
    EXPECT_EQ(m->base_url, default_base_url(SaaS::Copilot));
    EXPECT_EQ(m->supports_apply_patch, c.apply_patch);
    std::vector<LogRecord> expected;
    // The warning quotes the full selector and precedes the success record, which names the model
    // actually used.
    if (c.unknown) expected.push_back(warn("Unknown Copilot model '" + c.selector + "', using gpt-4.1"));
    expected.push_back(info("Using Copilot model '" + c.name + "'"));
    EXPECT_EQ(logs, expected) << c.selector;
  }
}

TEST_F(Resolution, CopilotWithoutCredentials) {
  // Three stages with nothing stored: login not allowed, login allowed but refused, and login
  // allowed and successful.
  EXPECT_FALSE(get("copilot/gpt-4o", false));
  EXPECT_EQ(logs, (std::vector<LogRecord>{error("Copilot credentials unavailable; interactive login is not "
                                                "available here: Copilot credentials file not found")}));
  EXPECT_FALSE(get("copilot/gpt-4o", true));
  EXPECT_EQ(logs, (std::vector<LogRecord>{info("Copilot credentials not found, starting login..."),
                                          error("Copilot OAuth login failed: authorization refused")}));
  creds->copilot_login_result = CopilotCredentials{"gh", "cp"};
  auto m = get("copilot/gpt-4o", true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->safe_zone_tokens, 128000);
}

}  // namespace
}  // namespace model

namespace model {
namespace {

// The stored logins of the OAuth packages, read from the temporary HOME.
TEST_F(Resolution, StoredLoginsThroughTheDefaultSource) {
  // Both logins are written where the default source looks, so this covers the path from file to
  // Model without the fake.
  write(product_dir(home) + "/credentials/codex-credentials.json",
        R"({"idToken":"id-x","accessToken":"access-x","refreshToken":"refresh-x","accountId":"acct-x"})");
  write(product_dir(home) + "/credentials/copilot-credentials.json",
        R"({"github_token":"gh-x","copilot_token":"cp-x","copilot_token_expires_at":"4102444800"})");
  // Default options leave interactive login off, so only the stored files can supply credentials.
  auto l = block_on(Loader::create(home, ws));
  auto codex = block_on(l->get_model("codex/gpt-5.4"));
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->access_token, "access-x");
  EXPECT_EQ(codex->account_id, "acct-x");
  EXPECT_EQ(codex->id_token, "id-x");
  auto copilot = block_on(l->get_model("copilot/gpt-4o"));
  ASSERT_TRUE(copilot);
  EXPECT_EQ(copilot->api_key, "cp-x");
  EXPECT_EQ(copilot->refresh_token, "gh-x");

  // The same loader is used again, so the expected failure shows that the login is read anew for
  // each resolution and not kept from the first one.
  write(product_dir(home) + "/credentials/codex-credentials.json", "{corrupt");
  logs.clear();
  EXPECT_FALSE(block_on(l->get_model("codex/gpt-5.4")));
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  // Only the prefix is compared, because the rest is the reader's own error text.
  EXPECT_TRUE(records[0].msg.starts_with("Failed to load Codex OAuth credentials: ")) << records[0].msg;
}

}  // namespace
}  // namespace model
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
