#pragma once
// What the gateway's Weixin tests share: the fake Weixin API the gateway talks to, the channel's part of
// tarnwick.json pointing at it, and callbacks as Weixin sends them (signed under the token "tok", text
// messages to the account gh_a).

#include <string>

#include "support/fake_http.hpp"

namespace testsupport {

// Makes `wx` answer as the Weixin API does when all goes well: an access token, and "ok" to every send.
void serve_weixin_api(FakeHttpServer& wx);

// tarnwick.json's "channels" member for a Weixin account (app "app", token "tok", original id "gh_a")
// whose API is at `api_base_url`: `"channels":{"weixin":{...}}`, to stand among the file's other members.
std::string weixin_channels_member(const std::string& api_base_url, const std::string& app_secret = "S");

// tarnwick.json of a gateway whose agents answer with the model fake/m and which has that Weixin account.
std::string weixin_agent_config_json(const std::string& api_base_url, const std::string& app_secret = "S");

// The query of a callback signed under the token "tok" at `timestamp` with `nonce`: the SHA-1 of the three
// sorted and joined, as Weixin signs.
std::string weixin_signed_query(const std::string& timestamp, const std::string& nonce);

// The XML body of a text message callback `id` from `from` to gh_a.
std::string weixin_text_xml(int id, const std::string& text, const std::string& from = "user1");

}  // namespace testsupport
