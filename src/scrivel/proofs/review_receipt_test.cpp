#include "scrivel/proofs/review_receipt.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "scrivel/testkit.hpp"
#include "support/run.hpp"

using namespace scrivel;

namespace {

class ReviewReceipts : public ::testing::Test {
 protected:
  json::array receipts(const std::string& session, const json::value& command, const std::string& decision) {
    return block_on(runtime_turn_review_receipts(session, book_, command, decision, 77));
  }
  testsupport::TempDir dir_;
  std::string book_ = dir_.path() + "/book";
};

TEST_F(ReviewReceipts, AcceptWithContextGoldenFileAndEvent) {
  auto command =
      json::parse(R"({"command":"accept","book_root":"/client","workspace_id":"w","workspace_name":"W",
      "created_at":"2026-01-01T00:00:00Z","payload":{"context_path":"tools/x/run.sh"},
      "packet":{"command_id":"c/1","path":"ignored"}})");
  auto list = receipts("s:1", command, "accept");
  ASSERT_EQ(list.size(), 1u);
  auto rel = std::string("wiki/reviews/scrivel/s_1/accept-c_1.json");
  auto text = testsupport::read_file(book_ + "/" + rel);
  EXPECT_EQ(text, R"({
  "kind": "scrivel-review-receipt",
  "protocol": "scrivel.v1",
  "status": "recorded",
  "action": "accept",
  "decision": "accepted",
  "session_id": "s:1",
  "workspace_id": "w",
  "workspace_name": "W",
  "book_root": ")" + book_ +
                      R"(",
  "context_path": "tools/x/run.sh",
  "command_id": "c/1",
  "command_created_at": "2026-01-01T00:00:00Z",
  "recorded_at": 77,
  "receipt_path": "wiki/reviews/scrivel/s_1/accept-c_1.json",
  "absolute_receipt_path": ")" +
                      book_ + "/" + rel + R"(",
  "detail": "Tarnwick recorded operator acceptance for `tools/x/run.sh`.",
  "command_packet": {
    "command_id": "c/1",
    "path": "ignored"
  },
  "owner": {
    "ui": "lectrin",
    "runtime": "tarnwick",
    "artifact": "pagrel",
    "review": "pagrel",
    "standalone_component": "scrivel"
  }
})");
  auto event = runtime_turn_review_receipt_event("s:1", "c/1", command, list[0], "accept", 88);
  std::string keys;
  for (const auto& m : event) keys += std::string(m.key()) + ",";
  EXPECT_EQ(
      keys,
      "id,protocol,session_id,book_root,command_id,lane,kind,event,title,status,detail,path,receipt_path,"
      "review_receipt,command,command_packet,created_at,source,");
  EXPECT_EQ(event.at("id"), json::value("tarnwick-s_1-c/1-receipt-accept-88"));
  EXPECT_EQ(event.at("book_root"), json::value("/client"));
  EXPECT_EQ(event.at("kind"), json::value("receipt.accept"));
  EXPECT_EQ(event.at("status"), json::value("accepted"));
  EXPECT_EQ(event.at("path"), json::value("tools/x/run.sh"));
  EXPECT_EQ(event.at("detail"), json::value("Tarnwick recorded `accept` review receipt at " + rel + "."));
}

TEST_F(ReviewReceipts, RejectAndOtherWords) {
  auto command = json::parse(R"({"created_at":5,"packet":{"command_id":"c2"}})");
  auto reject = receipts("s1", command, "reject")[0];
  EXPECT_EQ(reject.at("decision"), json::value("rejected"));
  EXPECT_EQ(reject.at("command_created_at"), json::value(""));
  EXPECT_EQ(reject.at("detail"),
            json::value("Tarnwick recorded operator rejection for the selected Scrivel result."));
  EXPECT_TRUE(fs::exists(book_ + "/wiki/reviews/scrivel/s1/reject-c2.json"));
  auto event = runtime_turn_review_receipt_event("s1", "c2", command, reject, "reject", 1);
  EXPECT_EQ(event.at("path"), json::value("wiki/reviews/scrivel/s1/reject-c2.json"));
  EXPECT_EQ(event.at("status"), json::value("rejected"));
  EXPECT_EQ(event.at("book_root"), json::value(""));

  auto odd = receipts("s1", command, "approve")[0];
  EXPECT_EQ(odd.at("action"), json::value("approve"));
  EXPECT_EQ(odd.at("decision"), json::value("accepted"));
  EXPECT_EQ(odd.at("receipt_path"), json::value("wiki/reviews/scrivel/s1/accept-c2.json"));
  EXPECT_EQ(runtime_turn_review_receipt_event("s1", "c2", command, odd, "approve", 1).at("kind"),
            json::value("receipt.approve"));
  // The same decision for the same command replaces the file.
  receipts("s1", json::parse(R"({"context_path":"apps/a","packet":{"command_id":"c2"}})"), "accept");
  auto file = json::parse(testsupport::read_file(book_ + "/wiki/reviews/scrivel/s1/accept-c2.json"));
  EXPECT_EQ(file.at("context_path"), json::value("apps/a"));
  EXPECT_EQ(runtime_turn_context_path(json::parse(R"({"packet":{"context_path":"","path":"p"}})")), "p");
}

}  // namespace
