/*
 * Checks mailboxes alone, then through their manager, then the decoding of request bodies. The
 * steps inside a test share one mailbox or manager and build on the state left by earlier ones, so
 * their order matters. JSON forms and decode errors are compared as exact text, which pins field
 * order and wording.
 */
#include "gateway/server/runs/mailbox.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/json/value.hpp"

namespace {

using gateway::server::AgentMessage;
using gateway::server::MailboxManager;

std::string text(const gateway::protocol::Json& v) { return platform::json::write(v); }

// Topic and payload are fixed because these tests look only at ids, routing and times.
AgentMessage message(std::string id, std::string from, std::optional<std::string> to, std::int32_t at = 1) {
  return AgentMessage{std::move(id), std::move(from), std::move(to), "t", 1, at};
}

TEST(AgentMailbox, FifoBoundAndJsonForm) {
  auto box = gateway::server::agent_mailbox("a", gateway::server::agent_mailbox_config(2, 5), 3);
  EXPECT_EQ(text(box.to_json()),
            R"({"agent_id":"a","config":{"max_size":2,"timeout_ms":5},"created_at":3,"last_read_at":null,)"
            R"("message_count":0})");
  EXPECT_FALSE(box.try_get());
  // The distinct times 10 and 11 let the later checks tell which message set last_read_at.
  EXPECT_TRUE(box.try_put(message("1", "x", "a", 10)));
  EXPECT_TRUE(box.try_put(message("2", "x", "a", 11)));
  EXPECT_FALSE(box.try_put(message("3", "x", "a", 12)));  // full
  EXPECT_EQ(box.try_get()->message_id, "1");
  // One message has been taken, yet message_count stays 2: it counts what was accepted, and the
  // refused third message is not in it.
  EXPECT_EQ(text(box.to_json()),
            R"({"agent_id":"a","config":{"max_size":2,"timeout_ms":5},"created_at":3,"last_read_at":[10],)"
            R"("message_count":2})");
  EXPECT_EQ(box.try_get()->message_id, "2");
  EXPECT_FALSE(box.try_get());
  EXPECT_EQ(box.last_read_at(), 11);  // unchanged by a take from an empty box
  box.close();
  EXPECT_FALSE(box.try_put(message("4", "x", "a")));

  auto unbounded = gateway::server::agent_mailbox("u", gateway::server::agent_mailbox_config(0, 5), 3);
  // 1500 exceeds the default capacity of 1000, so this also shows that 0 does not fall back to the
  // default.
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(unbounded.try_put(message("m", "x", "u")));
}

TEST(MailboxManager, DeliveryCountsAndBroadcastSkipsTheSender) {
  // A capacity of 1 makes a single accepted message fill a box, so each delivery below changes
  // what the next one can do.
  auto manager = gateway::server::mailbox_manager(gateway::server::agent_mailbox_config(1, 30000));
  manager.create("a", 1);
  manager.create("b", 1);
  manager.create("c", 1);
  struct Case {
    AgentMessage msg;
    std::int32_t delivered;
  };
  // Rows run in order against the same manager: the first fills b, which is why the second and the
  // broadcast find it full.
  const Case cases[] = {
      {message("1", "a", "b"), 1},          {message("2", "a", "b"), 0},  // b is full
      {message("3", "a", "nobody"), 0},                                   // no such mailbox
      {message("4", "a", std::nullopt), 1},  // broadcast: b full, a is the sender, c gets it
      {message("5", "c", "c"), 0},           // c is full now, even for itself
  };
  for (const auto& c : cases) EXPECT_EQ(manager.deliver_sync(c.msg), c.delivered) << c.msg.message_id;
  EXPECT_EQ(manager.get("a")->message_count(), 0);
  // Only message 1 counts for b; message 2 and the broadcast were refused.
  EXPECT_EQ(manager.get("b")->message_count(), 1);
  // Taking the broadcast frees the one slot in c, which lets message 6 in.
  EXPECT_EQ(manager.get("c")->try_get()->message_id, "4");
  EXPECT_EQ(manager.deliver_sync(message("6", "c", "c")), 1);  // addressed to itself
}

TEST(MailboxManager, RemoveClosesAndRecreatedGoesToTheEnd) {
  MailboxManager manager;
  EXPECT_EQ(manager.default_config().max_size, 1000);
  manager.create("a", 1);
  manager.create("b", 1);
  // Leaves a message pending in a, so that the last check can show it does not survive removal and
  // creation.
  manager.deliver_sync(message("1", "x", "a"));
  auto removed = manager.remove("a");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->closed());
  EXPECT_FALSE(manager.remove("a"));
  EXPECT_FALSE(manager.has("a"));
  manager.create("a", 2);
  EXPECT_EQ(manager.list(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(manager.get("a")->message_count(), 0);
  EXPECT_FALSE(manager.get("a")->try_get());
}

TEST(MailboxParams, DecodingErrors) {
  struct Case {
    const char* body;
    const char* want;  // empty: decodes
  };
  // An optional to_agent may be left out but not sent as null. The payload is the reverse: null is
  // a value, while a missing key is an error. An error about the document itself has an empty path
  // before the comma.
  const Case cases[] = {
      {R"({"from_agent":"a","topic":"t","payload":null})", ""},
      {R"({"from_agent":"a","to_agent":null,"topic":"t","payload":1})",
       "JsonDecodeError((/to_agent, String::from_json: expected string))"},
      {R"({"from_agent":"a","to_agent":3,"topic":"t","payload":1})",
       "JsonDecodeError((/to_agent, String::from_json: expected string))"},
      {R"({"from_agent":"a","topic":"t"})", "JsonDecodeError((, Missing field payload))"},
      {R"({"topic":"t","payload":1})", "JsonDecodeError((, Missing field from_agent))"},
      {R"("x")", "JsonDecodeError((, Expected object to deserialize SendMessageParams))"},
  };
  for (const auto& c : cases) {
    try {
      auto p = gateway::protocol::decode_document<gateway::server::SendMessageParams>(
          platform::json::parse(c.body));
      // Reached only when decoding succeeded, so a row that expects an error fails here. The two
      // checks after it fit the first row, the only one meant to decode.
      EXPECT_STREQ(c.want, "") << c.body;
      EXPECT_FALSE(p.to_agent);
      EXPECT_TRUE(p.payload.is_null());
    } catch (const platform::json::DecodeError& e) {
      EXPECT_EQ(e.decode_text(), c.want) << c.body;
    }
  }
  // The body has agent but no agent_id, which is required.
  EXPECT_THROW((void)gateway::protocol::decode_document<gateway::server::CreateMailboxParams>(
                   platform::json::parse(R"({"agent":"a"})")),
               platform::json::DecodeError);
}

}  // namespace
