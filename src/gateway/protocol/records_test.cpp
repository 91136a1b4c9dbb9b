// Reading and writing the gateway's wire records and frames.
#include "gateway/protocol/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "gateway/protocol/frames.hpp"
#include "gateway/protocol/test_harness.hpp"
#include "platform/json/value.hpp"

namespace {

using namespace gateway::protocol;
namespace json = platform::json;

using gateway::protocol::harness::read_back;

TEST(Records, ReadAndWriteBack) {
  struct Case {
    std::function<std::string(std::string_view)> reader;
    std::string input;
    std::string expected;
  };
  const std::string hello_ok =
      R"({"protocol":1,"server":{"version":"1.0.0","conn_id":"c"},"features":{"methods":[],"events":[]},)"
      R"("snapshot":{},"policy":{"max_payload":1,"max_buffered_bytes":2,"tick_interval_ms":3}})";
  const Case cases[] = {
      {read_back<ErrorShape>, R"({"message":"m","code":"c"})", R"({"code":"c","message":"m"})"},
      {read_back<ErrorShape>, R"({"code":"c","message":"m","retryable":false,"details":null})",
       R"({"code":"c","message":"m","details":null,"retryable":false})"},
      {read_back<ErrorShape>, R"({"code":"c"})", "JsonDecodeError((, Missing field message))"},
      {read_back<AgentParams>, R"({"message":"hi","cwd":null})",
       "JsonDecodeError((/cwd, String::from_json: expected string))"},
      {read_back<AgentParams>, R"({"model":5})",
       "JsonDecodeError((/model, String::from_json: expected string))"},
      {read_back<AgentParams>, R"({"message":"hi","extra":1})", R"({"message":"hi"})"},
      {read_back<ConnectParams>, R"({"max_protocol":1,"client":{"id":"x","mode":"Cli"},"auth":{}})",
       "JsonDecodeError((, Missing field role))"},
      {read_back<ConnectParams>,
       R"({"min_protocol":1,"max_protocol":1,"client":{"id":"x","mode":"Cli"},"role":"Node"})",
       "JsonDecodeError((, Missing field auth))"},
      {read_back<ConnectParams>,
       R"({"min_protocol":1,"max_protocol":1,"client":{"id":"x","mode":["Webchat",3]},"role":"Node","auth":{},"scopes":["a"]})",
       R"({"min_protocol":1,"max_protocol":1,"client":{"id":"x","mode":"Webchat"},"auth":{},"role":"Node","scopes":["a"]})"},
      {read_back<ConnectParams>,
       R"({"min_protocol":1,"max_protocol":1,"client":{"id":"x","mode":[]},"role":"Node","auth":{}})",
       "JsonDecodeError((/client/mode, Missing tag in array[0] when derserializing ClientMode))"},
      {read_back<ConnectParams>,
       R"({"min_protocol":1,"max_protocol":1,"client":{"id":"x","mode":[1]},"role":"Node","auth":{}})",
       "JsonDecodeError((/client/mode, Expected string tag at array[0] when derserializing ClientMode))"},
      {read_back<ConnectParams>,
       R"({"min_protocol":1,"max_protocol":1,"client":{"id":"x","mode":{}},"role":"Node","auth":{}})",
       "JsonDecodeError((/client/mode, Expected string or array for tag in enum when derserializing "
       "ClientMode))"},
      {read_back<ConnectParams>,
       R"({"min_protocol":1,"max_protocol":1,"client":{"id":"x","mode":"Cli"},"role":"node","auth":{}})",
       "JsonDecodeError((/role, Unknown enum constructor node when deserializing ClientRole))"},
      {read_back<ConnectParams>,
       R"({"min_protocol":1,"max_protocol":1,"client":{"id":"x","mode":"Cli"},"role":"Node","auth":{},"scopes":["a",2]})",
       "JsonDecodeError((/scopes/1, String::from_json: expected string))"},
      {read_back<HealthPayload>,
       R"({"status":"ok","uptime_ms":12.7,"active_sessions":-2.9,"pending_requests":0})",
       R"({"status":"ok","uptime_ms":12,"active_sessions":-2,"pending_requests":0})"},
      {read_back<HealthPayload>, R"({"uptime_ms":"12"})",
       "JsonDecodeError((/uptime_ms, Int::from_json: expected number))"},
      {read_back<HealthPayload>, R"({"uptime_ms":3000000000})",
       "JsonDecodeError((/uptime_ms, Int::from_json: overflow))"},
      {read_back<HealthPayload>, R"({"uptime_ms":-2147483649})",
       "JsonDecodeError((/uptime_ms, Int::from_json: overflow))"},
      {read_back<HealthPayload>, R"({"status":"ok"})", "JsonDecodeError((, Missing field uptime_ms))"},
      // Above 2147483647 (or below -2147483648) overflows before any truncation.
      {read_back<HealthPayload>, R"({"uptime_ms":2147483647.5})",
       "JsonDecodeError((/uptime_ms, Int::from_json: overflow))"},
      {read_back<HealthPayload>, R"({"status":"ok","uptime_ms":1,"active_sessions":-2147483648.5})",
       "JsonDecodeError((/active_sessions, Int::from_json: overflow))"},
      {read_back<HelloOk>, hello_ok, hello_ok},
      {read_back<HelloOk>, R"({"server":{"version":"1","conn_id":5}})",
       "JsonDecodeError((/server/conn_id, String::from_json: expected string))"},
      {read_back<HelloOk>, R"({"protocol":1})", "JsonDecodeError((, Missing field snapshot))"},
      {read_back<HelloOk>, "[]", "JsonDecodeError((, Expected object to deserialize HelloOk))"},
      {read_back<Snapshot>, "{}", "{}"},
      {read_back<AgentAcceptedPayload>, R"({"run_id":"r"})", "JsonDecodeError((, Missing field status))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reader(c.input), c.expected) << c.input;
}

// Every member a record writes is read back under the same key: each record with all its members present
// reads and writes again unchanged.
TEST(Records, EveryMemberReadsBack) {
  const std::pair<std::function<std::string(std::string_view)>, std::string> cases[] = {
      {read_back<ConnectParams>,
       R"({"min_protocol":1,"max_protocol":2,"client":{"id":"x","display_name":"d","version":"v","platform":"p",)"
       R"("mode":"Probe"},"auth":{"token":"t","password":"pw"},"role":"Operator","scopes":["a","b"]})"},
      {read_back<HelloOk>,
       R"({"protocol":3,"server":{"version":"1","commit":"c","host":"h","conn_id":"i"},)"
       R"("features":{"methods":["m"],"events":["e"]},"snapshot":{"presence":[1],"health":null,)"
       R"("state_version":{"presence":4,"health":5}},"policy":{"max_payload":1,"max_buffered_bytes":2,)"
       R"("tick_interval_ms":3}})"},
      {read_back<ErrorShape>,
       R"({"code":"c","message":"m","details":{"k":1},"retryable":true,"retry_after_ms":-7})"},
      {read_back<AgentParams>,
       R"({"message":"m","session_key":"s","cwd":"/w","model":"o","provider":"p","run_id":"r",)"
       R"("idempotency_key":"k"})"},
      {read_back<AgentAcceptedPayload>, R"({"run_id":"r","status":"accepted","accepted_at":-5})"},
      {read_back<HealthPayload>, R"({"status":"ok","uptime_ms":1,"active_sessions":2,"pending_requests":3})"},
  };
  for (const auto& [reader, text] : cases) EXPECT_EQ(reader(text), text);
}

TEST(Records, OptionalMembersLeftOut) {
  AgentEventPayload event{"r1", "unknown", std::nullopt, "{}", std::nullopt};
  EXPECT_EQ(json::write(event.to_json()), R"({"run_id":"r1","kind":"unknown","content":"{}"})");
  SessionsListPayload list{{SessionInfo{"s", 3, std::nullopt, "m", std::nullopt}}};
  EXPECT_EQ(json::write(list.to_json()),
            R"({"sessions":[{"session_id":"s","updated_at":3,"model_override":"m"}]})");
  EXPECT_EQ(low32(0x1'0000'0005LL), 5);
  EXPECT_EQ(low32(0xFFFF'FFFFLL), -1);
}

TEST(Frames, ParseFrame) {
  struct Case {
    std::string input;
    std::string expected;  // the frame written back, or the reader's text
  };
  const Case cases[] = {
      {"[]", "Invalid frame format"},
      {"{}", "Invalid frame type"},
      {R"({"type":"REQ"})", "Invalid frame type"},
      {R"({"type":"req","id":1})", "Missing or invalid id"},
      {R"({"type":"req","id":"1","method":null})", "Missing or invalid method"},
      {R"({"type":"res","id":"1","ok":"true"})", "Missing or invalid ok"},
      {R"({"type":"evt","event":3})", "Missing or invalid event"},
      {R"({"type":"req","id":"1","method":"m"})", R"({"type":"req","id":"1","method":"m","params":null})"},
      {R"({"type":"req","id":"1","method":"m","params":{"a":1},"x":2})",
       R"({"type":"req","id":"1","method":"m","params":{"a":1}})"},
      {R"({"type":"res","id":"1","ok":false,"error":"bad"})",
       R"({"type":"res","id":"1","ok":false,"payload":null,"error":null})"},
      {R"({"type":"res","id":"1","ok":false,"error":{"code":"c","message":"m"}})",
       R"({"type":"res","id":"1","ok":false,"payload":null,"error":{"code":"c","message":"m"}})"},
      {R"({"type":"evt","event":"tick"})", R"({"type":"evt","event":"tick"})"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = std::visit([](const auto& f) { return json::write(f.to_json()); },
                       parse_frame(json::parse(c.input)));
    } catch (const FrameError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.input;
  }
  // A present null params is a value, an absent one is none.
  auto with_null = std::get<RequestFrame>(
      parse_frame(json::parse(R"({"type":"req","id":"1","method":"m","params":null})")));
  EXPECT_TRUE(with_null.params.has_value());
  auto without = std::get<RequestFrame>(parse_frame(json::parse(R"({"type":"req","id":"1","method":"m"})")));
  EXPECT_FALSE(without.params.has_value());
}

}  // namespace
