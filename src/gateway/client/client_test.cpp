// The RPC client's reading of replies and its construction checks.
#include "gateway/client/client.hpp"

#include <gtest/gtest.h>

#include "platform/json/value.hpp"

namespace {

using namespace gateway::client;
using gateway::protocol::HealthPayload;
using gateway::protocol::Json;

// Runs a body through read_response and then decode_ok_payload, and flattens both arms of the
// result into one string: the failure text as it is, or the payload written back as JSON. The
// short texts unknown, missing and bad payload show in the expected column which branch was taken.
std::string health_outcome(std::string_view body) {
  auto outcome =
      decode_ok_payload<HealthPayload>(read_response(body, "req-1"), "unknown", "missing", "bad payload");
  if (auto* text = std::get_if<std::string>(&outcome)) return *text;
  return platform::json::write(std::get<HealthPayload>(outcome).to_json());
}

TEST(ClientReplies, ReadAndDecode) {
  struct Case {
    std::string body, expected;
  };
  // Just the JSON boolean true counts as ok: with "ok":"true" the error's message is given, or
  // unknown when there is no error. An error that does not parse fails the reply in read_response,
  // even beside a good payload.
  const Case cases[] = {
      {"", "Failed to parse response: Unexpected end of input"},
      {"\xff", "Failed to decode response as UTF-8"},
      {"[]", "Response is not a JSON object"},
      {R"({"ok":true,"payload":null})", "missing"},
      {R"({"ok":"true","error":{"code":"c","message":"from error"}})", "from error"},
      {R"({"ok":"true"})", "unknown"},
      {R"({"ok":true,"payload":{"status":"ok","uptime_ms":1,"active_sessions":0,"pending_requests":0},"error":"x"})",
       "Failed to parse error"},
      {R"({"ok":true,"payload":{"status":"ok"}})",
       "bad payload: JsonDecodeError((, Missing field uptime_ms))"},
      {R"({"error":{"code":"unauthorized","message":"Auth token required"}})", "Auth token required"},
      {R"({"type":"res","id":"other","ok":true,"payload":{"status":"ok","uptime_ms":1,"active_sessions":0,"pending_requests":0}})",
       R"({"status":"ok","uptime_ms":1,"active_sessions":0,"pending_requests":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(health_outcome(c.body), c.expected) << c.body;
  auto frame =
      std::get<gateway::protocol::ResponseFrame>(read_response(R"({"id":"other","ok":true})", "mine"));
  EXPECT_EQ(frame.id, "mine");
}

TEST(ClientConstruction, UrlsAndTokenTransport) {
  EXPECT_NO_THROW(Client("http://127.0.0.1:18123", "t"));
  EXPECT_NO_THROW(Client("http://127.0.0.1:18123/", "t"));
  EXPECT_NO_THROW(Client("http://localhost:1", std::nullopt));
  EXPECT_NO_THROW(Client("http://example.invalid:1", std::nullopt));
  EXPECT_ANY_THROW(Client("http://127.0.0.1:18123/v1", "t"));
  EXPECT_ANY_THROW(Client("127.0.0.1:18123", "t"));
  // The host is loopback, so the token rule does not apply, and check_base_url looks at no scheme:
  // the refusal comes from a step after that text check.
  EXPECT_ANY_THROW(Client("ftp://127.0.0.1:1", "t"));
  // A token never travels in clear text off this machine.
  EXPECT_ANY_THROW(Client("http://example.invalid:1", "t"));
  EXPECT_NO_THROW(Client("https://example.invalid:1", "t"));
  Client client("http://127.0.0.1:1", std::nullopt);
  EXPECT_NE(client.next_id(), client.next_id());
  // 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(client.next_id().size(), 36u);
}

}  // namespace
