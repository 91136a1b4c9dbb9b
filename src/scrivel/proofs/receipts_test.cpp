#include "scrivel/proofs/receipts.hpp"

#include <gtest/gtest.h>

#include "scrivel/journal/claimant.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/testkit.hpp"

namespace json = platform::json;
using namespace scrivel;
using scrivel::testkit::keys;

namespace {

TEST(RuntimeReceipts, ClaimReceipt) {
  auto state = json::parse(R"({"claimable_commands":[{"command_id":"c7","command":{"text":"hi"},)"
                           R"("command_entry":{"journal_sequence":3}},{"command_id":"c8"}]})");
  auto receipts = runtime_claim_receipts("a/s1", "/b", state, json::parse(R"({"consumer_id":5})"), 1700);
  ASSERT_EQ(receipts.size(), 1u);
  const auto& receipt = receipts[0].as_object();
  EXPECT_EQ(
      json::write(receipt),
      R"({"kind":"scrivel.runtime-receipt","protocol":"scrivel.v1","owner":"tarnwick","session_id":"a/s1",)"
      R"("book_root":"/b","command_id":"c7","status":"runtime-claimed",)"
      R"("runtime_mode":"tarnwick-native-runtime-claim","claim_id":"tarnwick-a_s1-c7-1700",)"
      R"("consumer_id":"tarnwick-daemon","claimed_at":1700,"command":{"text":"hi"},)"
      R"("command_entry":{"journal_sequence":3},"claimant":)" +
          json::write(runtime_claimant(session_journal_path("/b", "a/s1"))) + "}");
  auto named = runtime_claim_receipts("s1", "/b", state, json::parse(R"({"consumer_id":"w1"})"), 1);
  EXPECT_EQ(named[0].at("consumer_id"), json::value("w1"));

  const std::string_view empty_states[] = {R"({"claimable_commands":[]})", R"({})",
                                           R"({"claimable_commands":[{"command":{}},{"command_id":"c8"}]})"};
  for (auto text : empty_states)
    EXPECT_TRUE(runtime_claim_receipts("s1", "/b", json::parse(text), json::object{}, 1).empty()) << text;
}

TEST(RuntimeReceipts, ControlAndCancelledReceipts) {
  auto command = json::parse(R"({"command":"cancel","packet":{"command_id":"c2"}})").as_object();
  auto control = runtime_control_receipt("s/1", "/b", command, "cancel", "done", 9);
  EXPECT_EQ(keys(control),
            (std::vector<std::string>{"kind", "protocol", "owner", "session_id", "book_root", "command_id",
                                      "status", "runtime_mode", "claim_id", "consumer_id", "completed_at",
                                      "control", "message", "command", "execution", "events"}));
  EXPECT_EQ(control.at("claim_id"), json::value("tarnwick-control-s_1-c2"));
  EXPECT_EQ(control.at("status"), json::value("runtime-completed"));
  EXPECT_EQ(json::write(control.at("execution")),
            R"({"accepted":true,"control":"cancel","message":"done","events":[]})");

  auto item = json::parse(R"({"command_id":"c3","receipt":{"claim_id":"k1"}})").as_object();
  auto cancelled = runtime_cancelled_receipt("s1", "/b", item, 10);
  EXPECT_EQ(keys(cancelled), (std::vector<std::string>{"kind", "protocol", "owner", "session_id", "book_root",
                                                       "command_id", "status", "runtime_mode", "claim_id",
                                                       "consumer_id", "completed_at", "control", "message",
                                                       "command", "command_entry", "execution", "events"}));
  EXPECT_EQ(cancelled.at("claim_id"), json::value("k1"));
  EXPECT_EQ(cancelled.at("status"), json::value("runtime-cancelled"));
  EXPECT_EQ(json::write(cancelled.at("execution")),
            R"({"accepted":false,"cancelled":true,"control":"cancelled",)"
            R"("message":"Tarnwick cancelled the active Scrivel request.","events":[]})");
  EXPECT_EQ(runtime_cancelled_receipt("s1", "/b", json::object{{"command_id", "c3"}}, 10).at("claim_id"),
            json::value(""));
}

TEST(RuntimeReceipts, TurnReceiptAndStatuses) {
  auto item = json::parse(R"({"command_id":"c4","command":{"payload":{"web_search":true}}})").as_object();
  auto failed = runtime_turn_receipt("s1", "/b", item, json::object{{"message", "m"}}, "w", 11);
  EXPECT_EQ(keys(failed),
            (std::vector<std::string>{"kind", "protocol", "owner", "session_id", "book_root", "command_id",
                                      "web_search", "status", "runtime_mode", "claim_id", "consumer_id",
                                      "completed_at", "control", "message", "command", "command_entry",
                                      "execution", "events"}));
  EXPECT_EQ(json::write(failed.at("execution")), R"({"message":"m"})");
  EXPECT_EQ(failed.at("control"), json::value(""));
  EXPECT_EQ(failed.at("status"), json::value("runtime-failed"));
  EXPECT_EQ(failed.at("web_search"), json::value(true));
  auto done = runtime_turn_receipt("s1", "/b", item,
                                   json::parse(R"({"accepted":true,"events":[1]})").as_object(), "w", 11);
  EXPECT_EQ(done.at("status"), json::value("runtime-completed"));
  EXPECT_EQ(json::write(done.at("events")), "[1]");

  for (auto status : {"runtime-delivered", "runtime-completed", "runtime-succeeded", "runtime-finished",
                      "runtime-failed", "runtime-cancelled", "runtime-rejected"})
    EXPECT_TRUE(runtime_receipt_status_delivered(status)) << status;
  for (auto status : {"runtime-claimed", "", "Runtime-completed", "pending"})
    EXPECT_FALSE(runtime_receipt_status_delivered(status)) << status;
}

}  // namespace
