#include "model/model.hpp"

#include <gtest/gtest.h>

namespace model {
namespace {

namespace pj = platform::json;

std::string decode_error(const std::string& json) {
  try {
    Model::from_json(pj::parse(json));
  } catch (const pj::DecodeError& e) {
    return e.text() + " @" + e.path_text();
  }
  return "ok";
}

TEST(ModelType, DecodesKindsAndRejectsOthers) {
  struct Case {
    std::string json;
    std::string result;
  } cases[] = {
      {R"("saas/openai")", "SaaS(OpenAI)"},
      {R"("saas/anthropic")", "SaaS(Anthropic)"},
      {R"("saas/codex_oauth")", "SaaS(CodexOAuth)"},
      {R"("saas/copilot")", "SaaS(Copilot)"},
      {R"("saas/qwen")", "SaaS(Qwen)"},
      {R"("saas/kimi")", "SaaS(Kimi)"},
      {R"("saas/kimi_coding")", "SaaS(KimiCoding)"},
      {R"("saas/gemini")", "@Quorbel/tarnwick/model.Type::from_json: unsupported SaaS provider 'gemini'"},
      {R"("saas/")", "@Quorbel/tarnwick/model.Type::from_json: unsupported SaaS provider ''"},
      {R"("openai")", "@Quorbel/tarnwick/model.Type::from_json: unknown model type 'openai'"},
      {R"("SAAS/OPENAI")", "@Quorbel/tarnwick/model.Type::from_json: unknown model type 'SAAS/OPENAI'"},
      {R"("saas/OpenAI")", "@Quorbel/tarnwick/model.Type::from_json: unsupported SaaS provider 'OpenAI'"},
      {R"(7)", "@Quorbel/tarnwick/model.Type::from_json: expected string"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      Type t = Type::from_json(pj::parse(c.json));
      got = t.to_string();
      EXPECT_EQ(Type::from_json(pj::value(t.json_text())), t);
    } catch (const pj::DecodeError& e) {
      got = e.text();
    }
    EXPECT_EQ(got, c.result) << c.json;
  }
}

TEST(ModelJson, DecodingErrorsInOrder) {
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {R"([])", "@Quorbel/tarnwick/model.Model::from_json: expected object @$"},
      {R"({})", "@Quorbel/tarnwick/model.Model::from_json: missing 'name' field @$"},
      {R"({"name":"a"})", "@Quorbel/tarnwick/model.Model::from_json: missing 'model_name' field @$"},
      {R"({"name":1,"model_name":"a"})", "String::from_json: expected string @$.name"},
      {R"({"name":"a","model_name":null})", "String::from_json: expected string @$.model_name"},
      {R"({"name":"a","model_name":"a"})",
       "@Quorbel/tarnwick/model.Model::from_json: missing 'model_type' field @$"},
      {R"({"name":"a","model_name":"a","model_type":"x"})",
       "@Quorbel/tarnwick/model.Type::from_json: unknown model type 'x' @$.model_type"},
      {R"({"name":"a","model_name":"a","model_type":"saas/qwen","description":null})",
       "String::from_json: expected string @$.description"},
      {R"({"name":"a","model_name":"a","model_type":"saas/qwen","api_key":5})",
       "String::from_json: expected string @$.api_key"},
      {R"({"name":"a","model_name":"a","model_type":"saas/qwen","safe_zone_tokens":"9"})",
       "Int::from_json: expected number @$.safe_zone_tokens"},
      {R"({"name":"a","model_name":"a","model_type":"saas/qwen","supports_apply_patch":1})",
       "Bool::from_json: expected boolean @$.supports_apply_patch"},
      {R"({"name":"a","model_name":"a","model_type":"saas/qwen","id_token":false})",
       "String::from_json: expected string @$.id_token"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.json), c.error) << c.json;
}

TEST(ModelJson, DefaultsAndDerivedFlags) {
  Model m =
      Model::from_json(pj::parse(R"({"name":"k","model_name":"gpt-5.4","model_type":"saas/kimi_coding"})"));
  EXPECT_EQ(m.api_key, "");
  EXPECT_EQ(m.base_url, default_base_url(SaaS::Kimi));
  EXPECT_EQ(m.safe_zone_tokens, 128000);
  EXPECT_FALSE(m.description.has_value());
  EXPECT_FALSE(m.supports_anthropic_prompt_caching);
  EXPECT_TRUE(m.supports_apply_patch);

  Model off = Model::from_json(pj::parse(
      R"({"name":"k","model_name":"gpt-5.4","model_type":"saas/openai","supports_apply_patch":false,
          "safe_zone_tokens":5000.7,"base_url":"http://x","access_token":"t","extra":1})"));
  EXPECT_FALSE(off.supports_apply_patch);
  EXPECT_EQ(off.safe_zone_tokens, 5000);
  EXPECT_EQ(off.base_url, "http://x");
  EXPECT_EQ(off.access_token, "t");
}

TEST(ModelMake, DefaultsAndApplyPatchDerivation) {
  Model m = Model::make({.api_key = "k", .base_url = "u", .name = "n", .safe_zone_tokens = 10});
  EXPECT_EQ(m.model_name, "n");
  EXPECT_EQ(m.model_type, Type{SaaS::OpenAI});
  EXPECT_FALSE(m.description || m.access_token || m.account_id || m.refresh_token || m.id_token);
  EXPECT_FALSE(m.supports_anthropic_prompt_caching);

  for (auto [name, expected] :
       std::initializer_list<std::pair<const char*, bool>>{{"gpt-5", false},
                                                           {"gpt-5-mini", false},
                                                           {"gpt-5-codex", false},
                                                           {"gpt-4o", false},
                                                           {"gpt-5.1-codex-max", true},
                                                           {"GPT-5.2", true},
                                                           {"openai/gpt-5.6-sol", true},
                                                           {"gpt-5.5", true}}) {
    EXPECT_EQ(derive_supports_apply_patch(name), expected) << name;
  }
}

TEST(ModelSelector, PrefixesNeverDoubled) {
  auto make = [](SaaS kind, std::string name, std::string model_name) {
    return Model::make({.api_key = "",
                        .base_url = "",
                        .name = std::move(name),
                        .safe_zone_tokens = 1,
                        .model_name = std::move(model_name),
                        .model_type = Type{kind}});
  };
  EXPECT_EQ(make(SaaS::CodexOAuth, "x", "  gpt-5.4\t").selector(), "codex/gpt-5.4");
  EXPECT_EQ(make(SaaS::CodexOAuth, "x", "codex/gpt-5.4").selector(), "codex/gpt-5.4");
  EXPECT_EQ(make(SaaS::Kimi, "x", "kimi-coding/k2p5").selector(), "kimi/kimi-coding/k2p5");
  EXPECT_EQ(make(SaaS::KimiCoding, "x", "kimi-k2.5").selector(), "kimi-coding/kimi-k2.5");
  EXPECT_EQ(make(SaaS::Copilot, "x", "gpt-4o").selector(), "copilot/gpt-4o");
  EXPECT_EQ(make(SaaS::Qwen, "x", "qwen-max").selector(), "qwen/qwen-max");
  EXPECT_EQ(make(SaaS::OpenAI, "prov/m", "other").selector(), "prov/m");
  EXPECT_EQ(make(SaaS::Anthropic, "claude", "x").selector(), "claude");
}

TEST(ModelTables, BudgetsAndDisplayTexts) {
  EXPECT_EQ(safe_zone_tokens(CopilotModels::GrokCodeFast1), 256000);
  EXPECT_EQ(safe_zone_tokens(CopilotModels::Gpt4o), 128000);
  EXPECT_EQ(safe_zone_tokens(CopilotModels::Gpt41), 1000000);
  EXPECT_EQ(to_string(CopilotModels::ClaudeOpus41), "claude-opus-41");
  EXPECT_EQ(to_string(CopilotModels::GrokCodeFast1), "grok-code-fast-1");
  EXPECT_EQ(to_string(CodexModels::Gpt53Codex), "gpt-5.3-codex");
  EXPECT_EQ(safe_zone_tokens(CodexModels::Gpt56Sol), 400000);
}

TEST(ModelDebug, RedactsSecrets) {
  Model m = Model::make({.api_key = "sk-secret",
                         .base_url = "u",
                         .name = "n",
                         .safe_zone_tokens = 1,
                         .access_token = "at-secret",
                         .account_id = "acct",
                         .refresh_token = "rt-secret",
                         .id_token = "id-secret"});
  std::string s = m.debug_string();
  for (const char* secret : {"sk-secret", "at-secret", "rt-secret", "id-secret"})
    EXPECT_EQ(s.find(secret), std::string::npos) << s;
  EXPECT_NE(s.find("acct"), std::string::npos);
  EXPECT_NE(s.find("<redacted>"), std::string::npos);
}

}  // namespace
}  // namespace model
