/*
 * Builds the canned API answers, configuration text and signed callbacks that stand for the Weixin
 * side in tests. The token "tok" goes into both the configuration and the signature, and the
 * account "gh_a" into both the configuration and the message XML, so these literals have to change
 * together.
 */
#include "support/weixin_fake.hpp"

#include <algorithm>
#include <vector>

#include "platform/digest.hpp"

namespace testsupport {

void serve_weixin_api(FakeHttpServer& wx) {
  wx.set_default_for("/cgi-bin/token", FakeReply::json(200, {{"access_token", "AT"}, {"expires_in", 7200}}));
  wx.set_default_for("/cgi-bin/message/custom/send",
                     FakeReply::json(200, {{"errcode", 0}, {"errmsg", "ok"}}));
}

std::string weixin_channels_member(const std::string& api_base_url, const std::string& app_secret) {
  // Both arguments are pasted in unescaped, so they must hold no quote or backslash.
  return R"("channels":{"weixin":{"appId":"app","app_secret":")" + app_secret +
         R"(","token":"tok","originalId":"gh_a","apiBaseUrl":")" + api_base_url + R"("}})";
}

std::string weixin_agent_config_json(const std::string& api_base_url, const std::string& app_secret) {
  return R"({"agents":{"defaults":{"model":{"primary":"fake/m"}}},)" +
         weixin_channels_member(api_base_url, app_secret) + "}";
}

std::string weixin_signed_query(const std::string& timestamp, const std::string& nonce) {
  std::vector<std::string> parts = {"tok", timestamp, nonce};
  // The sort is bytewise: timestamp "1700000000" and nonce "n" give "1700000000ntok" to hash.
  std::sort(parts.begin(), parts.end());
  auto signature = platform::digest::hex(platform::digest::sha1(parts[0] + parts[1] + parts[2]));
  return "?signature=" + signature + "&timestamp=" + timestamp + "&nonce=" + nonce;
}

std::string weixin_text_xml(int id, const std::string& text, const std::string& from) {
  return "<xml><ToUserName><![CDATA[gh_a]]></ToUserName><FromUserName><![CDATA[" + from +
         "]]></FromUserName>"
         "<CreateTime>1700000000</CreateTime><MsgType><![CDATA[text]]></MsgType><Content><![CDATA[" +
         text + "]]></Content><MsgId>" + std::to_string(id) + "</MsgId></xml>";
}

}  // namespace testsupport
