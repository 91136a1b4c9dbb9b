/*
 * Feeds literal JSON to apply_service_settings and trust_settings_of and checks the outcome. The
 * service tests look at two results: the returned warnings and the process-wide settings objects
 * of the web, login and OCR modules, which the call changes in place. That state outlives a test,
 * so both hold a SavedSettings while they run. The trust test checks returned values only and
 * needs none.
 */
#include "onboarding/services.hpp"

#include <gtest/gtest.h>

#include "oauth/codex/credentials.hpp"
#include "oauth/copilot/credentials.hpp"
#include "tools/unlimited_ocr/unlimited_ocr.hpp"
#include "tools/web/settings.hpp"

namespace onboarding {
namespace {

namespace json = platform::json;

// Copies the four settings objects when constructed and writes the copies back when destroyed, so
// it must be declared before the call that changes them. An early exit from the test restores them
// too.
struct SavedSettings {
  tools::web::Settings web = tools::web::settings();
  oauth::codex::Settings codex = oauth::codex::settings();
  oauth::copilot::Settings copilot = oauth::copilot::settings();
  tools::unlimited_ocr::Settings ocr = tools::unlimited_ocr::settings();
  ~SavedSettings() {
    tools::web::settings() = web;
    oauth::codex::settings() = codex;
    oauth::copilot::settings() = copilot;
    tools::unlimited_ocr::settings() = ocr;
  }
};

TEST(ServiceSettings, EveryMemberReachesItsSetting) {
  SavedSettings keep;
  auto warnings = apply_service_settings(json::parse(R"({"models":{},"services":{
    "web":{"duckduckgoApiBase":"http://ddg.intranet:8080","duckduckgoPageBase":"https://ddg.intranet",
           "bingBase":"https://bing.intranet","allowInternalHosts":true,"fetchTimeoutMs":5000,
           "maxBodyBytes":1048576},
    "codexLogin":{"issuer":"https://sso.intranet","clientId":"app_x","callbackPort":2455,"loginTimeoutMs":60000},
    "copilotLogin":{"githubApiBase":"https://api.ghe.intranet","githubWebBase":"https://ghe.intranet",
                    "clientId":"Iv1.x"},
    "unlimitedOcr":{"python":"/opt/ocr/bin/python3"}}})"));
  EXPECT_TRUE(warnings.empty());
  const auto& web = tools::web::settings();
  EXPECT_EQ(web.duckduckgo_api_base, "http://ddg.intranet:8080");
  EXPECT_EQ(web.duckduckgo_page_base, "https://ddg.intranet");
  EXPECT_EQ(web.bing_base, "https://bing.intranet");
  // The names differ here: the JSON member allowInternalHosts is stored as
  // allow_internal_addresses.
  EXPECT_TRUE(web.allow_internal_addresses);
  EXPECT_EQ(web.fetch_timeout_ms, 5000);
  EXPECT_EQ(web.max_body_bytes, 1048576u);
  const auto& codex = oauth::codex::settings();
  EXPECT_EQ(codex.issuer, "https://sso.intranet");
  EXPECT_EQ(codex.client_id, "app_x");
  EXPECT_EQ(codex.callback_port, 2455);
  // No member of the input gives a redirect URI: it has to follow callbackPort, so 2455 must show
  // up inside it.
  EXPECT_EQ(codex.redirect_uri, "http://localhost:2455/auth/callback");
  EXPECT_EQ(codex.login_timeout_ms, 60000);
  const auto& copilot = oauth::copilot::settings();
  EXPECT_EQ(copilot.github_api_base, "https://api.ghe.intranet");
  EXPECT_EQ(copilot.github_web_base, "https://ghe.intranet");
  EXPECT_EQ(copilot.client_id, "Iv1.x");
  EXPECT_EQ(tools::unlimited_ocr::settings().python, "/opt/ocr/bin/python3");
}

TEST(ServiceSettings, UnusableMembersAreNamedAndKeepTheDefaults) {
  SavedSettings keep;
  // A copy, not a reference: settings() yields the live object, and comparing that with itself
  // after the call would prove nothing.
  const tools::web::Settings before = tools::web::settings();
  const oauth::codex::Settings codex_before = oauth::codex::settings();
  auto warnings = apply_service_settings(json::parse(R"({"services":{
    "web":{"duckduckgoApiBase":"ftp://x","bingBase":"https://b/path","duckduckgoPageBase":"https://u@h",
           "allowInternalHosts":"yes","fetchTimeoutMs":0,"maxBodyBytes":1.5},
    "codexLogin":{"issuer":"https://i?x","clientId":"  ","callbackPort":70000,"loginTimeoutMs":-1},
    "copilotLogin":[],
    "unlimitedOcr":{"python":"python3"}}})"));
  const std::string origin = ": expected an http or https origin (scheme, host, optional port; no path)";
  const std::string whole = ": expected a whole number from 1 to 9007199254740992";
  // Order counts as well as text. The input has bingBase ahead of duckduckgoPageBase, yet the page
  // base is expected first, so the order is not the input's. A section of the wrong type,
  // copilotLogin, gives one warning for the whole.
  const std::vector<std::string> expected = {
      "services.web.duckduckgoApiBase" + origin,
      "services.web.duckduckgoPageBase" + origin,
      "services.web.bingBase" + origin,
      "services.web.allowInternalHosts: expected true or false",
      "services.web.fetchTimeoutMs" + whole,
      "services.web.maxBodyBytes" + whole,
      "services.codexLogin.issuer" + origin,
      "services.codexLogin.clientId: expected a non-blank string",
      "services.codexLogin.callbackPort: expected a whole number from 1 to 65535",
      "services.codexLogin.loginTimeoutMs" + whole,
      "services.copilotLogin: expected an object",
      "services.unlimitedOcr.python: expected an absolute path",
  };
  EXPECT_EQ(warnings, expected);
  const auto& web = tools::web::settings();
  EXPECT_EQ(web.duckduckgo_api_base, before.duckduckgo_api_base);
  EXPECT_EQ(web.bing_base, before.bing_base);
  EXPECT_EQ(web.allow_internal_addresses, before.allow_internal_addresses);
  EXPECT_EQ(web.fetch_timeout_ms, before.fetch_timeout_ms);
  EXPECT_EQ(oauth::codex::settings().issuer, codex_before.issuer);
  EXPECT_EQ(oauth::codex::settings().callback_port, codex_before.callback_port);
  // Expects no path at all, which relies on the test above having put back the one it set.
  EXPECT_FALSE(tools::unlimited_ocr::settings().python);
  EXPECT_EQ(apply_service_settings(json::parse(R"({"services":3})")),
            (std::vector<std::string>{"services: expected an object"}));
  // Leaving services out is no mistake, unlike giving it the wrong type.
  EXPECT_TRUE(apply_service_settings(json::parse(R"({"models":{}})")).empty());
}

TEST(TrustSettings, ReadFromOneFileAndTheKeysItSets) {
  auto config = json::parse(
      R"({"gateway":{"port":4100,"auth":{"token":" t "},"allowed_origins":["https://a.example"," ",3],)"
      R"("allowed_hosts":["h.example"]},"daemon":{"allowed_origins":["https://d.example"],"allow_other_users":true}})");
  auto t = trust_settings_of(config);
  EXPECT_EQ(t.gateway_port, 4100);
  // The blanks around " t " are trimmed.
  EXPECT_EQ(t.gateway_token, "t");
  // Of the three entries only the first survives: the blank string and the number 3 are dropped
  // without failing the list.
  EXPECT_EQ(t.gateway_allowed_origins, (std::vector<std::string>{"https://a.example"}));
  EXPECT_EQ(t.gateway_allowed_hosts, (std::vector<std::string>{"h.example"}));
  EXPECT_EQ(t.daemon_allowed_origins, (std::vector<std::string>{"https://d.example"}));
  EXPECT_TRUE(t.daemon_allow_other_users);
  // This config sets every trust key, so the keys found must equal the full list, in the same
  // order.
  EXPECT_EQ(trust_keys_set(config), trust_keys());
  struct Row {
    const char* text;
    std::vector<std::string> keys;
  };
  // A key counts as set by being present, whatever its value: an empty token and a false are both
  // listed. Other members of gateway, auth.mode among them, are not.
  const Row rows[] = {
      {R"({})", {}},
      {R"({"gateway":{"tick_interval_ms":5,"agent_event_log_size":3}})", {}},
      {R"({"gateway":{"auth":{"mode":"token"}}})", {}},
      {R"({"gateway":{"auth":{"token":""}},"daemon":{"allow_other_users":false}})",
       {"gateway.auth.token", "daemon.allow_other_users"}},
  };
  for (const auto& row : rows) EXPECT_EQ(trust_keys_set(json::parse(row.text)), row.keys) << row.text;
  // A port written as a string is not converted; it reads as no port.
  EXPECT_EQ(trust_settings_of(json::parse(R"({"gateway":{"port":"80"}})")).gateway_port, std::nullopt);
}

}  // namespace
}  // namespace onboarding
