#include "onboarding/config.hpp"

#include <gtest/gtest.h>

#include "onboarding/bootstrap.hpp"
#include "onboarding/models.hpp"
#include "onboarding/status.hpp"

namespace onboarding {
namespace {

namespace json = platform::json;
Json parse(const char* text) { return json::parse(text); }

TEST(OnboardingJson, SetPathMergeAndPreservedKeys) {
  Json templ = default_config("/h", "/w");
  Json set = json_set_path(templ, {"agents", "defaults", "model", "primary"}, json::value("x/y"));
  EXPECT_EQ(
      json::write(set.at("agents")),
      R"({"defaults":{"model":{"primary":"x/y"},"cwd":"/w","workspace":"/h/.ostrane/products/tarnwick/workspace"}})");
  EXPECT_EQ(json::write(json_set_path(parse(R"({"a":1,"gateway":1})"), {"gateway", "port"}, json::value(5))),
            R"({"a":1,"gateway":{"port":5}})");
  EXPECT_EQ(
      json::write(json_set_path(parse(R"({"a":1})"), {"channels", "feishu", "enabled"}, json::value(true))),
      R"({"a":1,"channels":{"feishu":{"enabled":true}}})");

  Json merged = merge_missing(parse(R"({"mine":1,"gateway":{"port":9}})"), templ);
  std::vector<std::string> keys;
  for (const auto& kv : merged.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"models", "agents", "commands", "session", "gateway", "plugins",
                                            "mine"}));
  EXPECT_EQ(merged.at("gateway").at("port"), 9);
  EXPECT_EQ(merged.at("gateway").at("auth").at("token").as_string().size(), 32u);
  EXPECT_EQ(json::write(merge_missing(parse("[1]"), templ)), "[1]");

  auto preserved = collect_preserved_keys(
      parse(R"({"models":{"providers":{"a":{},"b":{}}},"acp":{},"gateway":{"port":1}})"), templ, "");
  EXPECT_EQ(preserved, (std::vector<std::string>{"models.providers.a", "models.providers.b", "acp"}));
  EXPECT_EQ(json_string_field(parse(R"({"m":" codex/gpt-5.3-codex "})"), "m"), "codex/gpt-5.3-codex");
  EXPECT_FALSE(json_string_field(parse(R"({"m":"   "})"), "m"));
  EXPECT_FALSE(json_string_field(parse(R"({"m":3})"), "m"));
}

TEST(OnboardingOptionsTest, FeishuFlagsAndTrimming) {
  Json base = parse("{}");
  auto apply = [&](const OnboardingOptions& o) { return json::write(apply_options(base, o)); };
  EXPECT_EQ(apply(onboarding_options({}, {}, {}, {}, {}, true, "id", "s")),
            R"({"channels":{"feishu":{"enabled":true,"appId":"id","appSecret":"s"}}})");
  EXPECT_EQ(apply(onboarding_options({}, {}, {}, {}, {}, {}, " id ", "s")),
            R"({"channels":{"feishu":{"appId":"id","enabled":true,"appSecret":"s"}}})");
  EXPECT_EQ(apply(onboarding_options({}, {}, {}, {}, {}, false, "id")),
            R"({"channels":{"feishu":{"enabled":false,"appId":"id"}}})");
  EXPECT_EQ(apply(onboarding_options("  ", {}, {}, -5)), R"({"gateway":{"port":-5}})");
}

TEST(OnboardingStatusReaders, ShapesThatCountAsNotConfigured) {
  auto cfg = [](const char* t) { return std::optional<Json>(parse(t)); };
  EXPECT_EQ(gateway_port(cfg(R"({"gateway":{"port":1e12}})")), 2147483647);
  EXPECT_FALSE(gateway_port(cfg(R"({"gateway":{"port":"18123"}})")));
  EXPECT_FALSE(find_primary_model(cfg(R"({"agents":{"defaults":{"model":"x/y"}}})")));
  EXPECT_FALSE(find_primary_model(cfg(R"({"agents":{"defaults":{"model":{"primary":"  "}}}})")));
  EXPECT_EQ(provider_count(cfg(R"({"models":{"providers":[1,2]}})")), 0);
  EXPECT_TRUE(feishu_enabled(cfg(R"({"channels":{"feishu":{}}})")));
  EXPECT_FALSE(feishu_enabled(cfg(R"({"channels":{"feishu":{"enabled":false}}})")));
  EXPECT_FALSE(feishu_ready(cfg(R"({"channels":{"feishu":{"appId":"   ","appSecret":"s"}}})")));
  EXPECT_FALSE(has_gateway_token(cfg("[]")));
  auto models = discover_models_from_json(cfg(
      R"({"models":{"providers":{"ab":{"models":[{"id":" c "},{"id":"c"},"str",{"id":""}]},"copilot":{"models":[{"id":"gpt-5.2"}]}}}})"));
  EXPECT_EQ(models, (std::vector<std::string>{"ab/c", "copilot/gpt-5.2"}));
  auto merged = merge_model_choices(models);
  EXPECT_EQ(merged.size(), 10u);
  EXPECT_EQ(merged[0], "ab/c");
}

}  // namespace
}  // namespace onboarding
