// Failures of the coding daemon that are no HTTP refusal, against the built daemon run in the foreground
// with its log in a file: a journal that does not replay is answered 500 with the failure's text, and the
// failure is logged.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/json/value.hpp"
#include "support/child.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

class ScrivelFailures : public testsupport::ScrivelDaemon {
 protected:
  ScrivelFailures() { curl_flags_ = {"-s", "--max-time", "30"}; }
  void SetUp() override {
    testsupport::clear_provider_keys(env_);
    fs::create_directories(home_);
    fs::create_directories(book());
    fs::create_directories(state_dir());
    write_fake_provider();
    // In the foreground, its output in daemon.log; the shell answers with the daemon's pid.
    auto started = testsupport::run(
        {"sh", "-c", "\"$1\" daemon --port 0 --serve \"$2\" > \"$3\" 2>&1 < /dev/null & echo $!", "sh",
         testsupport::tarnwick_bin(), serve_, log_path()},
        options());
    ASSERT_EQ(started.status, 0) << started.err;
    pid_ = std::stoi(started.out);
    // Its record, once it names this daemon, gives the port.
    testsupport::wait_until([&] {
      if (!fs::exists(state_dir() + "/daemon.json")) return false;
      try {
        auto info = json::parse(testsupport::read_file(state_dir() + "/daemon.json"));
        if (info.at("pid").as_int64() == pid_) port_ = std::to_string(info.at("port").as_int64());
      } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): not written yet: tried again
      }
      return !port_.empty();
    });
    ASSERT_FALSE(port_.empty()) << log();
  }
  // The daemon ended, not only asked to: killed when it does not end (see testsupport::end_processes).
  void TearDown() override {
    testsupport::end_processes({pid_, testsupport::recorded_daemon_pid(state_dir() + "/daemon.json")},
                               [&] { shutdown(); });
    port_.clear();
  }
  std::string log_path() const { return dir_.path() + "/daemon.log"; }
  std::string log() const { return fs::exists(log_path()) ? testsupport::read_file(log_path()) : ""; }
  std::string record(std::int64_t sequence, const std::string& id) const {
    json::value payload{{"kind", "scrivel-command"}, {"command_id", id}, {"created_at", 1}};
    return json::write(journal_record(sequence, "command", "command:" + id, json::value(id), payload)) + "\n";
  }
  int pid_ = 0;
};

TEST_F(ScrivelFailures, JournalFailuresAreAnswered500AndLogged) {
  struct Case {
    const char* name;
    std::string journal;
    std::vector<std::string> request;  // curl arguments after the base
    std::string message_start;
  };
  const std::string claim = base() + "/v1/code/sessions/s1/runtime-claim?book_root=" + book();
  const std::string command = R"({"protocol":"scrivel.v1","session_id":"s1","book_root":")" + book() +
                              R"(","model":"fake/m","packet":{"command_id":"c9"}})";
  const Case cases[] = {
      {"a journal of the bytes F1 0A, read",
       "\xF1\n",
       {claim},
       "Scrivel journal contains invalid JSON at line 1"},
      {"a sequence gap, appended to",
       record(1, "c1") + record(3, "c2"),
       {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", command,
        base() + "/v1/code/sessions/s1/commands"},
       "Scrivel journal sequence gap at line 2: expected 2, found 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(fs::path(journal_path()).parent_path());
    testsupport::write_file(journal_path(), c.journal);
    auto answer = curl(c.request);
    ASSERT_EQ(status_of(answer), "500") << answer << log();
    auto message = std::string(body_of(answer).at("error").at("message").as_string());
    EXPECT_TRUE(message.starts_with(c.message_start)) << message;
    EXPECT_EQ(body_of(answer).at("error").at("code"), json::value(-1));
    auto logged = log();
    EXPECT_NE(logged.find("Request failed: "), std::string::npos) << logged;
    EXPECT_NE(logged.find(message), std::string::npos) << logged;
    // The daemon goes on answering.
    EXPECT_EQ(status_of(curl({base() + "/v1/health"})), "200");
    fs::remove(journal_path());
  }
}

}  // namespace
