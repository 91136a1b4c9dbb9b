/*
 * Checks where API keys are looked up and which models the built-in tables give for a selector.
 * Tests set configuration files and environment variables, make a loader with fake credentials,
 * and compare the returned key or model. The log is compared as well, since it tells which source
 * supplied a key. Files and variables are shared state that outlives a loop step, so the order of
 * resetting, writing and loading matters.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "model/loader.hpp"
#include "model/test_env.hpp"

namespace model {
namespace {

using platform::block_on;
using testing::info;
using testing::LogRecord;

class Keys : public testing::ModelEnv {
 protected:
  // Clears the log after the loader is made, so that the tests see only the records of their own
  // calls.
  std::shared_ptr<Loader> loader() {
    auto l =
        block_on(Loader::create(home, ws, {.credentials = std::make_shared<testing::FakeCredentials>()}));
    logs.clear();
    return l;
  }
};

TEST_F(Keys, LookupPrecedenceAndDecidingMembers) {
  struct Case {
    std::string name;
    // None means that the file is not written at all, which differs from a file without the key.
    std::optional<std::string> project, user;
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<std::string> key;
    std::string log;  // empty: none
  } cases[] = {
      {"project wins",
       R"({"qwen_api_key":"p"})",
       R"({"qwen_api_key":"u"})",
       {},
       "p",
       "Loaded Qwen API key from project Tarnwick config"},
      {"non-text member decides for its file",
       R"({"qwen_api_key":5,"env":{"QWEN_API_KEY":"pe"}})",
       R"({"qwen_api_key":"u"})",
       {},
       "u",
       "Loaded Qwen API key from user Tarnwick config"},
      {"env object second name",
       R"({"env":{"DASHSCOPE_API_KEY":"d"}})",
       std::nullopt,
       {},
       "d",
       "Loaded Qwen API key from project Tarnwick config"},
      {"null first env name stops the file",
       R"({"env":{"QWEN_API_KEY":null,"DASHSCOPE_API_KEY":"d"}})",
       std::nullopt,
       {{"DASHSCOPE_API_KEY", "from-env"}},
       "from-env",
       ""},
      {"empty key is a key",
       R"({"qwen_api_key":""})",
       std::nullopt,
       {},
       "",
       "Loaded Qwen API key from project Tarnwick config"},
      {"spaces kept",
       R"({"qwen_api_key":"  k "})",
       std::nullopt,
       {},
       "  k ",
       "Loaded Qwen API key from project Tarnwick config"},
      {"empty env variable wins over the second",
       std::nullopt,
       std::nullopt,
       {{"QWEN_API_KEY", ""}, {"DASHSCOPE_API_KEY", "d"}},
       "",
       ""},
      {"configuration over environment",
       std::nullopt,
       R"({"qwen_api_key":"u"})",
       {{"QWEN_API_KEY", "e"}},
       "u",
       "Loaded Qwen API key from user Tarnwick config"},
      {"unparsable file gives nothing", "{oops", std::nullopt, {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // What an earlier case left in the environment or in the two folders could decide this one, so
    // all of it is removed before the new values are written.
    for (const char* v : kKeyVars) ::unsetenv(v);
    std::filesystem::remove_all(product_dir(ws));
    std::filesystem::remove_all(product_dir(home));
    if (c.project) write_config(ws, *c.project);
    if (c.user) write_config(home, *c.user);
    for (auto [k, v] : c.env) ::setenv(k, v, 1);
    auto l = loader();
    EXPECT_EQ(block_on(l->load_qwen_api_key()), c.key) << c.name;
    // An empty text expects an empty log, so an extra record fails the case as much as a missing
    // one.
    std::vector<LogRecord> expected;
    if (!c.log.empty()) expected.push_back(info(c.log));
    EXPECT_EQ(logs, expected) << c.name;
  }
}

TEST_F(Keys, FamiliesDifferOnlyByTheirNames) {
  // Inside the file the general key is named OPEN_ROUTER_API_KEY, while the process variable is
  // OPENROUTER_API_KEY. Their different values show which one was read.
  write_config(ws, R"({"env":{"KIMI_API_KEY":"k","OPEN_ROUTER_API_KEY":"g"}})");
  ::setenv("OPENROUTER_API_KEY", "env-or", 1);
  auto l = loader();
  EXPECT_EQ(block_on(l->load_kimi_api_key()), "k");
  // A Kimi key does not serve Kimi Coding, which has a name of its own.
  EXPECT_EQ(block_on(l->load_kimi_coding_api_key()), std::nullopt);
  EXPECT_EQ(block_on(l->load_tarnwick_api_key()), "g");
  EXPECT_EQ(logs, (std::vector<LogRecord>{info("Loaded Kimi API key from project Tarnwick config"),
                                          info("Loaded API key from project Tarnwick config")}));
  // The same loader is used after the file is gone, so the next lookup must read the configuration
  // again and not a remembered key.
  std::filesystem::remove_all(product_dir(ws));
  // The general key never reads the environment.
  EXPECT_EQ(block_on(l->load_tarnwick_api_key()), std::nullopt);
  ::setenv("KIMI_CODING_API_KEY", "kc", 1);
  EXPECT_EQ(block_on(l->load_kimi_coding_api_key()), "kc");
}

// The byte 0xFF never occurs in UTF-8. Such a value raises an error rather than passing for a
// missing key.
TEST_F(Keys, InvalidUtf8EnvironmentValueFails) {
  ::setenv("QWEN_API_KEY", "\xff", 1);
  auto l = loader();
  EXPECT_THROW(block_on(l->load_qwen_model("qwen/qwen-max")), platform::Error);
}

// One selector and the model expected for it; `log` is the full text of the one record the call
// should leave.
struct ProviderCase {
  std::string selector;
  std::string name;
  std::int32_t tokens;
  SaaS kind;
  std::string log;
  bool caching = false;
};

TEST_F(Keys, BuiltInProviderTables) {
  ::setenv("QWEN_API_KEY", "q", 1);
  ::setenv("KIMI_API_KEY", "k", 1);
  ::setenv("KIMI_CODING_API_KEY", "kc", 1);
  // Listed selectors stand beside unlisted ones. "qwen/Qwen-Max" differs from a listed row only in
  // case and so gets 128000 tokens instead of 32000; "qwen/qwen/x" loses just one prefix.
  ProviderCase cases[] = {
      {"qwen/qwen-max", "qwen-max", 32000, SaaS::Qwen, "Using Qwen model 'qwen-max'"},
      {"qwen/qwen-long", "qwen-long", 1000000, SaaS::Qwen, "Using Qwen model 'qwen-long'"},
      {"qwen/Qwen-Max", "Qwen-Max", 128000, SaaS::Qwen, "Using Qwen model 'Qwen-Max'"},
      {"qwen/qwen/x", "qwen/x", 128000, SaaS::Qwen, "Using Qwen model 'qwen/x'"},
      {"kimi/moonshot-v1-8k", "moonshot-v1-8k", 8000, SaaS::Kimi, "Using Kimi model 'moonshot-v1-8k'"},
      {"kimi/other", "other", 128000, SaaS::Kimi, "Using Kimi model 'other'"},
      {"kimi-coding/k2p5", "kimi-k2.5", 262144, SaaS::KimiCoding, "Using Kimi Coding model 'kimi-k2.5'"},
      {"kimi-coding/kimi-k2.5", "kimi-k2.5", 262144, SaaS::KimiCoding, "Using Kimi Coding model 'kimi-k2.5'"},
      {"kimi-coding/zz", "zz", 262144, SaaS::KimiCoding, "Using Kimi Coding model 'zz'"},
  };
  auto l = loader();
  for (const auto& c : cases) {
    logs.clear();
    // Goes through get_model, so the choice of the family by prefix is tested along with the
    // table.
    auto m = block_on(l->get_model(c.selector));
    ASSERT_TRUE(m) << c.selector;
    EXPECT_EQ(m->name, c.name);
    EXPECT_EQ(m->model_name, c.name);
    EXPECT_EQ(m->safe_zone_tokens, c.tokens) << c.selector;
    EXPECT_EQ(m->model_type, Type{c.kind});
    EXPECT_EQ(m->base_url, default_base_url(c.kind));
    EXPECT_FALSE(m->supports_anthropic_prompt_caching);
    EXPECT_EQ(logs, (std::vector<LogRecord>{info(c.log)})) << c.selector;
  }
  // A Kimi Coding model's own selector resolves to the same model again.
  auto m = block_on(l->get_model("kimi-coding/k2p5"));
  // The round trip must keep the limit of 262144, whether the model's own selector is in the table
  // or falls to the family's default.
  EXPECT_EQ(block_on(l->get_model(m->selector()))->safe_zone_tokens, 262144);
  // Without a Kimi key: none, nothing logged.
  ::unsetenv("KIMI_API_KEY");
  logs.clear();
  EXPECT_FALSE(block_on(l->load_kimi_model("kimi/kimi-k2.5")));
  EXPECT_TRUE(logs.empty());
}

TEST_F(Keys, OpenRouter) {
  auto l = loader();
  // No key is set yet, so the result is none even though a model name is given.
  EXPECT_FALSE(block_on(l->load_openrouter_model("x/y")));
  ::setenv("OPENROUTER_API_KEY", "", 1);
  ::setenv("OPENAI_API_KEY", "openai", 1);
  auto m = block_on(l->load_openrouter_model(std::nullopt));
  ASSERT_TRUE(m);
  // The empty OPENROUTER_API_KEY was used, not the "openai" value of the second variable.
  EXPECT_EQ(m->api_key, "");
  EXPECT_EQ(m->name, "anthropic/claude-sonnet-4.5");
  EXPECT_EQ(m->safe_zone_tokens, 200000);
  EXPECT_TRUE(m->supports_anthropic_prompt_caching);
  EXPECT_EQ(m->model_type, Type{SaaS::OpenAI});
  EXPECT_EQ(m->base_url, "https://openrouter.ai/api/v1");

  // The log field is left empty because the loop builds the expected text from the name.
  // "vendor/unlisted" checks the defaults for a name outside the table.
  ProviderCase cases[] = {
      {"x-ai/grok-4-fast", "x-ai/grok-4-fast", 2000000, SaaS::OpenAI, ""},
      {"z-ai/glm-4.6", "z-ai/glm-4.6", 202752, SaaS::OpenAI, ""},
      {"anthropic/claude-opus-4.5", "anthropic/claude-opus-4.5", 200000, SaaS::OpenAI, "", true},
      {"vendor/unlisted", "vendor/unlisted", 128000, SaaS::OpenAI, ""},
  };
  for (const auto& c : cases) {
    logs.clear();
    auto r = block_on(l->get_model(c.selector));
    ASSERT_TRUE(r) << c.selector;
    EXPECT_EQ(r->model_name, c.name);
    EXPECT_EQ(r->safe_zone_tokens, c.tokens);
    EXPECT_EQ(r->supports_anthropic_prompt_caching, c.caching);
    // Only the last record is compared, so others may come before it.
    EXPECT_EQ(logs.back(), info("Using OpenRouter model '" + c.name + "'"));
  }
  // The configured general key comes first.
  write_config(home, R"({"api_key":"cfg"})");
  // The file is written after the loader was made and still takes effect, ahead of both variables
  // that are set.
  EXPECT_EQ(block_on(l->load_openrouter_model(std::nullopt))->api_key, "cfg");
}

}  // namespace
}  // namespace model
