// Coding sessions against the built daemon: a detached daemon on a free loopback port whose home lists a
// fake provider, commands posted with curl, the session files read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/json/value.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

class ScrivelSessions : public testsupport::FakeProviderDaemon {
 protected:
  ScrivelSessions() { curl_flags_ = {"-s", "--path-as-is"}; }
  std::string command(const std::string& session, const std::string& id,
                      const std::string& extra = "") const {
    return R"({"protocol":"scrivel.v1","session_id":")" + session + R"(","book_root":")" + book() +
           R"(","packet":{"command_id":")" + id + R"("})" + extra + "}";
  }
  std::string lifecycle(const std::string& session, const std::string& body) const {
    return post("/v1/code/sessions/" + session + "/lifecycle", body);
  }
};

TEST_F(ScrivelSessions, CommandIntake) {
  auto invalid = post("/v1/code/sessions/s1/commands", R"({"protocol":"scrivel.v2","extra":1,"packet":[]})");
  EXPECT_EQ(status_of(invalid), "400");
  EXPECT_EQ(raw_body(invalid),
            R"({"error":{"code":-1,"message":"Scrivel command uses unsupported fields: \"extra\"",)"
            R"("metadata":{"ok":false,"protocol":"scrivel.v1","session_id":"s1","command_id":"",)"
            R"("missing":["protocol","session_id","book_root","command_id"],"unsupported":["extra"],)"
            R"("message":"Scrivel command uses unsupported fields: \"extra\""}}})");
  EXPECT_EQ(raw_body(post("/v1/code/sessions/s1/commands", "{")),
            R"({"error":{"code":-1,"message":"Invalid JSON body for Scrivel command"}})");

  auto queued = post("/v1/code/sessions/s1/commands",
                     command("s1", "c1", R"(,"model":"fake/m","text":"Fix the build")"));
  ASSERT_EQ(status_of(queued), "202") << queued;
  EXPECT_NE(raw_body(queued).find("\n  \"accepted\": true,\n"), std::string::npos);
  auto response = body_of(queued);
  EXPECT_EQ(response.at("queue_source"), json::value("tarnwick-native-command-queue"));
  EXPECT_EQ(response.at("binding").at("first_user_prompt"), json::value("Fix the build"));
  auto records = journal("s1");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("payload").at("kind"), json::value("scrivel-command"));
  EXPECT_EQ(records[1].at("payload"), response.at("events").at(0));
  auto snapshot = json::parse(testsupport::read_file(store() + "/s1/session.json"));
  EXPECT_EQ(snapshot.at("command_count"), json::value(1));

  auto other_root = post("/v1/code/sessions/s1/commands",
                         R"({"protocol":"scrivel.v1","session_id":"s1","book_root":")" + serve_ +
                             R"(/books/b2","model":"fake/m","packet":{"command_id":"c2"}})");
  EXPECT_EQ(status_of(other_root), "409");
  EXPECT_EQ(body_of(other_root).at("error").at("metadata").at("bound_book_root"), json::value(book()));
  auto relative = post(
      "/v1/code/sessions/s2/commands",
      R"({"protocol":"scrivel.v1","session_id":"s2","book_root":"books/b1","packet":{"command_id":"c"}})");
  EXPECT_EQ(status_of(relative), "400");
  EXPECT_FALSE(fs::exists(store() + "/s2"));
  auto missing_model = post("/v1/code/sessions/s1/commands", command("s1", "c3", R"(,"command":"cancel")"));
  EXPECT_EQ(status_of(missing_model), "400");
  EXPECT_EQ(body_of(missing_model).at("error").at("message"),
            json::value("Scrivel requires a model selected from the provider catalog"));

  // After a restart the model comes back from session.json and the sequences go on.
  stop();
  start_daemon();
  auto next = post("/v1/code/sessions/s1/commands", command("s1", "c4"));
  ASSERT_EQ(status_of(next), "202") << next;
  EXPECT_EQ(body_of(next).at("binding").at("model"), json::value("fake/m"));
  records = journal("s1");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[3].at("sequence"), json::value(4));

  // Claims and the runtime control projection over that journal.
  auto claimed = post("/v1/code/sessions/s1/runtime-claim?book_root=" + book(), R"({"consumer_id":"w"})");
  ASSERT_EQ(status_of(claimed), "202");
  EXPECT_EQ(body_of(claimed).at("claimed_commands").at(0).at("command_id"), json::value("c1"));
  EXPECT_EQ(body_of(post("/v1/code/sessions/s1/runtime-claim?book_root=" + book(), "{}")).at("claimed_count"),
            json::value(0));
  auto control = curl({base() + "/v1/code/sessions/s1/runtime-control?book_root=" + book()});
  ASSERT_EQ(status_of(control), "200");
  auto state = body_of(control);
  EXPECT_EQ(state.at("active_turn_id"), json::value("c1"));
  EXPECT_EQ(state.at("receipt_count"), json::value(1));
  EXPECT_EQ(state.at("decisions").at(1).at("effect"), json::value("queue-turn"));
}

// Two claimers race over ten sessions of one queued command each: every command is claimed exactly once.
TEST_F(ScrivelSessions, ConcurrentClaimsTakeEachCommandOnce) {
  constexpr int kSessions = 10;
  for (int i = 0; i < kSessions; ++i) {
    auto session = "k" + std::to_string(i);
    ASSERT_EQ(status_of(post("/v1/code/sessions/" + session + "/commands",
                             command(session, "c", R"(,"model":"fake/m")"))),
              "202");
  }
  std::string loop = "for i in $(seq 0 " + std::to_string(kSessions - 1) +
                     "); do curl -s -X POST -H 'Content-Type: application/json' -d '{}' '" + base() +
                     "/v1/code/sessions/k'$i'/runtime-claim?book_root=" + book() + "' & done; wait";
  auto both = testsupport::run({"sh", "-c", "(" + loop + ") & (" + loop + ") & wait"}, options());
  ASSERT_EQ(both.status, 0) << both.err;
  for (int i = 0; i < kSessions; ++i) {
    int receipts = 0;
    for (const auto& record : journal("k" + std::to_string(i)))
      receipts += record.at("record_kind") == json::value("runtime-receipt");
    EXPECT_EQ(receipts, 1) << i;
  }
}

// A session bound to book b1 stays bound to it across a restart of the daemon: requests that name book b2
// of the same suite are refused alike before and after it, and b1's commands go on being accepted.
TEST_F(ScrivelSessions, BindingSurvivesARestart) {
  auto b2 = serve_ + "/books/b2";
  fs::create_directories(b2);
  auto for_b2 = [&](const std::string& id) {
    return R"({"protocol":"scrivel.v1","session_id":"s1","book_root":")" + b2 +
           R"(","packet":{"command_id":")" + id + R"("},"model":"fake/m"})";
  };
  ASSERT_EQ(status_of(post("/v1/code/sessions/s1/commands", command("s1", "c1", R"(,"model":"fake/m")"))),
            "202");
  for (const char* phase : {"before the restart", "after the restart"}) {
    SCOPED_TRACE(phase);
    if (std::string(phase) == "after the restart") {
      stop();
      start_daemon();
    }
    auto refused = post("/v1/code/sessions/s1/commands", for_b2(std::string("b2-") + phase[0]));
    EXPECT_EQ(status_of(refused), "409") << refused;
    EXPECT_NE(refused.find("Scrivel session is already bound to a different Pagrel root"), std::string::npos);
    EXPECT_EQ(body_of(refused).at("error").at("metadata").at("bound_book_root"), json::value(book()));
    auto turn = post("/v1/code/sessions/s1/runtime-turn?book_root=" + b2, "{}");
    EXPECT_EQ(body_of(turn).at("error"), json::value("Scrivel session is bound to a different Pagrel root"))
        << turn;
    auto tool = post(
        "/v1/code/sessions/s1/tool-exec?book_root=" + b2,
        R"({"protocol":"scrivel.v1","session_id":"s1","command_id":"t1","tool":"read","arguments":{"path":"x"}})");
    EXPECT_EQ(status_of(tool), "409") << tool;
  }
  EXPECT_EQ(status_of(post("/v1/code/sessions/s1/commands", command("s1", "c2", R"(,"model":"fake/m")"))),
            "202");
  std::vector<std::string> commands;
  for (const auto& record : journal("s1"))
    if (record.at("record_kind") == json::value("command"))
      commands.emplace_back(record.at("command_id").as_string());
  EXPECT_EQ(commands, (std::vector<std::string>{"c1", "c2"}));
}

TEST_F(ScrivelSessions, PackageResult) {
  auto refused = post("/v1/code/sessions/s1/package-result", "{}");
  EXPECT_EQ(status_of(refused), "400");
  EXPECT_EQ(body_of(refused).at("error").at("metadata").at("missing"),
            json::parse(R"(["protocol","session_id","command_id","event","path"])"));
  EXPECT_EQ(raw_body(post("/v1/code/sessions/s1/package-result", "[")),
            R"({"error":{"code":-1,"message":"Invalid JSON body for Scrivel package result"}})");
  auto accepted = post("/v1/code/sessions/s1/package-result?book_root=" + book(),
                       R"({"protocol":"scrivel.v1","session_id":"s1","command_id":"c1",)"
                       R"("event":"package_built","artifact_path":"dist/p.tgz"})");
  ASSERT_EQ(status_of(accepted), "202") << accepted;
  EXPECT_EQ(body_of(accepted).at("binding").at("command_count"), json::value(1));
  auto records = journal("s1");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("record_kind"), json::value("package-result"));
  EXPECT_EQ(records[0].at("payload").at("package_result").at("path"), json::value("dist/p.tgz"));
  EXPECT_EQ(records[1].at("payload").at("kind"), json::value("runtime.package_built"));
  EXPECT_TRUE(fs::exists(store() + "/s1/session.json"));
}

TEST_F(ScrivelSessions, Lifecycle) {
  for (auto session : {"s1", "keep"})
    ASSERT_EQ(status_of(post(std::string("/v1/code/sessions/") + session + "/commands",
                             command(session, "c1", R"(,"model":"fake/m")"))),
              "202");
  const std::string root = R"(,"book_root":")" + book() + "\"";
  auto renamed =
      lifecycle("s1", R"({"action":"rename","title":"  )" + std::string(170, 't') + "\"" + root + "}");
  EXPECT_EQ(raw_body(renamed),
            R"({"error":{"code":-1,"message":"Session titles may not exceed 160 characters",)"
            R"("metadata":{"session_id":"s1"}}})");
  renamed = lifecycle("s1", R"({"action":"rename","title":" New name ")" + root + "}");
  ASSERT_EQ(status_of(renamed), "200") << renamed;
  EXPECT_EQ(raw_body(renamed),
            "{\n  \"kind\": \"scrivel-session-lifecycle-result\",\n  \"protocol\": "
            "\"scrivel.v1\",\n  \"owner\": \"tarnwick\",\n  \"action\": \"rename\",\n  "
            "\"session_id\": \"s1\",\n  \"title\": \"New name\",\n  \"archived\": false,\n  "
            "\"deleted\": false\n}");
  EXPECT_EQ(journal("s1").back().at("payload").at("detail"), json::value("New name"));

  EXPECT_EQ(status_of(lifecycle("s1", R"({"action":"archive")" + root + "}")), "200");
  EXPECT_FALSE(fs::exists(store() + "/s1"));
  EXPECT_TRUE(fs::exists(store(true) + "/s1/journal.jsonl"));
  EXPECT_EQ(status_of(lifecycle("s1", R"({"action":"restore")" + root + "}")), "200");
  EXPECT_TRUE(fs::exists(store() + "/s1/journal.jsonl"));

  auto dot = lifecycle(".", R"({"action":"delete")" + root + "}");
  EXPECT_EQ(raw_body(dot),
            R"({"error":{"code":-1,"message":"Scrivel session not found","metadata":{"session_id":"."}}})");
  EXPECT_EQ(status_of(lifecycle("s1", R"({"action":"delete")" + root + "}")), "200");
  EXPECT_FALSE(fs::exists(store() + "/s1"));
  EXPECT_TRUE(fs::exists(store() + "/keep/journal.jsonl"));
  EXPECT_EQ(raw_body(lifecycle("s1", "")),
            R"({"error":{"code":-1,"message":"Invalid JSON body for Scrivel session lifecycle"}})");
}

}  // namespace
