// Runtime claims against the built daemon: a detached daemon on a free loopback port, a session journal
// holding queued commands, and curl as the client.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/json.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;
using testsupport::RunOptions;

namespace {

class ScrivelClaim : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(serve_);
    auto started =
        testsupport::run_tarnwick({"daemon", "--detach", "--port", "0", "--serve", serve_}, options());
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    auto info = json::parse(testsupport::read_file(serve_ + "/.ostrane/products/tarnwick/daemon.json"));
    port_ = std::to_string(info.at("port").as_int64());
  }
  void TearDown() override {
    if (!port_.empty()) curl({"-X", "POST", base() + "/v1/shutdown"});
  }
  RunOptions options() const {
    RunOptions o;
    o.env["HOME"] = home_;
    o.env["CI"] = std::nullopt;
    o.env["OPENROUTER_API_KEY"] = "test-key";
    o.cwd = serve_;
    return o;
  }
  std::string base() const { return "http://127.0.0.1:" + port_; }
  std::string book() const { return serve_ + "/books/b1"; }
  std::string journal() const {
    return serve_ + "/.ostrane/products/tarnwick/scrivel/sessions/s1/journal.jsonl";
  }
  std::string curl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"curl", "-s", "-w", "\n%{http_code}"});
    return testsupport::run(args, options()).out;
  }
  std::string claim(const std::string& query, const std::string& body) const {
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", body,
                 base() + "/v1/code/sessions/s1/runtime-claim" + query});
  }
  // Queued commands c1..cN as journal records.
  void queue(int count) const {
    fs::create_directories(fs::path(journal()).parent_path());
    std::ofstream out(journal());
    for (int i = 1; i <= count; ++i) {
      auto id = "c" + std::to_string(i);
      out << json::write(json::value{{"kind", "ostrane-conversation-journal-record"},
                                     {"contract_id", "ostrane-conversation-journal.v1"},
                                     {"session_id", "s1"},
                                     {"sequence", i},
                                     {"record_id", "command:" + id},
                                     {"record_kind", "command"},
                                     {"command_id", id},
                                     {"client_turn_id", ""},
                                     {"recorded_at", 1},
                                     {"payload",
                                      {{"kind", "scrivel-command"},
                                       {"command_id", id},
                                       {"created_at", 1},
                                       {"command", {{"packet", {{"command_id", id}}}}}}}})
          << "\n";
    }
  }
  static json::value body_of(const std::string& answer) {
    return json::parse(answer.substr(0, answer.rfind('\n')));
  }
  static std::string status_of(const std::string& answer) { return answer.substr(answer.rfind('\n') + 1); }

  testsupport::TempDir dir_;
  std::string home_ = dir_.path() + "/home";
  std::string serve_ = dir_.path() + "/serve";
  std::string port_;
};

TEST_F(ScrivelClaim, ClaimsTheFirstCommandOnce) {
  queue(2);
  auto state = curl({base() + "/v1/code/sessions/s1/runtime-claim?book_root=" + book()});
  ASSERT_EQ(status_of(state), "200");
  EXPECT_EQ(body_of(state).at("claimable_commands").at(0).at("command_id"), json::value("c1"));

  auto first = claim("", R"({"book_root":")" + book() + R"(","consumer_id":"w1"})");
  ASSERT_EQ(status_of(first), "202");
  auto doc = body_of(first);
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
  auto lines = testsupport::read_file(journal());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
}

TEST_F(ScrivelClaim, WithoutBookRootRefused) {
  auto answer = claim("", "{}");
  EXPECT_EQ(status_of(answer), "400");
  EXPECT_EQ(json::write(body_of(answer)),
            R"({"error":{"code":-1,"message":"Scrivel runtime claim requires book_root query or JSON field",)"
            R"("metadata":{"session_id":"s1"}}})");
  EXPECT_FALSE(fs::exists(journal()));
}

}  // namespace
