// Runtime claims against the built daemon: a detached daemon on a free loopback port, a session journal
// holding queued commands, and curl as the client.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/json/value.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

class ScrivelClaim : public testsupport::ScrivelDaemon {
 protected:
  ScrivelClaim() { env_["OPENROUTER_API_KEY"] = "test-key"; }
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(serve_);
    start_daemon();
  }
  std::string claim(const std::string& query, const std::string& body) const {
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", body,
                 base() + "/v1/code/sessions/s1/runtime-claim" + query});
  }
  // Queued commands c1..cN as journal records.
  void queue(int count) const {
    fs::create_directories(fs::path(journal_path()).parent_path());
    std::ofstream out(journal_path());
    for (int i = 1; i <= count; ++i) {
      auto id = "c" + std::to_string(i);
      json::value payload{{"kind", "scrivel-command"},
                          {"command_id", id},
                          {"created_at", 1},
                          {"command", {{"packet", {{"command_id", id}}}}}};
      out << json::write(journal_record(i, "command", "command:" + id, json::value(id), payload)) << "\n";
    }
  }
};

TEST_F(ScrivelClaim, ClaimsTheFirstCommandOnce) {
  queue(2);
  auto state = curl({base() + "/v1/code/sessions/s1/runtime-claim?book_root=" + book()});
  ASSERT_EQ(status_of(state), "200");
  EXPECT_EQ(body_of(state).at("claimable_commands").at(0).at("command_id"), json::value("c1"));

  auto first = claim("", R"({"book_root":")" + book() + R"(","consumer_id":"w1"})");
  ASSERT_EQ(status_of(first), "202");
  auto doc = body_of(first);
  // The answer is the pretty form of its document, byte for byte, its two states nested as the GET view
  // writes them.
  EXPECT_EQ(raw_body(first), json::write_pretty(doc));
  EXPECT_EQ(doc.at("claimed_count"), json::value(1));
  EXPECT_EQ(doc.at("claimed_commands").at(0).at("command_id"), json::value("c1"));
  EXPECT_EQ(doc.at("claimed_commands").at(0).at("consumer_id"), json::value("w1"));
  EXPECT_EQ(doc.at("previous_claim_state").at("claimable_command_count"), json::value(1));
  EXPECT_EQ(doc.at("claim_state").at("order_blocked_commands").at(0).at("order_blocked_by"),
            json::value("c1"));

  // The claimed command blocks the next one; a body that is not JSON reads as an empty object.
  auto second = curl(
      {"-X", "POST", "-d", "not json", base() + "/v1/code/sessions/s1/runtime-claim?book_root=" + book()});
  ASSERT_EQ(status_of(second), "202");
  EXPECT_EQ(body_of(second).at("claimed_count"), json::value(0));
  auto lines = testsupport::read_file(journal_path());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
}

TEST_F(ScrivelClaim, WithoutBookRootRefused) {
  auto answer = claim("", "{}");
  EXPECT_EQ(status_of(answer), "400");
  EXPECT_EQ(json::write(body_of(answer)),
            R"({"error":{"code":-1,"message":"Scrivel runtime claim requires book_root query or JSON field",)"
            R"("metadata":{"session_id":"s1"}}})");
  EXPECT_FALSE(fs::exists(journal_path()));
}

}  // namespace
