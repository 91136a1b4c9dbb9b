// Native tool calls against the built daemon: a detached daemon on a free loopback port serving a suite with
// the book books/b1, a fake roza first on PATH, real sh, and curl as the client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "support/fake_roza.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

// Processes of this user that no call of the daemon started: forks of the test that wait to be killed.
class PlantedProcesses {
 public:
  explicit PlantedProcesses(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) ::pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~PlantedProcesses() {
    for (auto pid : pids_) ::kill(pid, SIGKILL);
    for (auto pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  PlantedProcesses(const PlantedProcesses&) = delete;
  PlantedProcesses& operator=(const PlantedProcesses&) = delete;
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// How many read calls process `pid` has made (syscr of /proc/<pid>/io); -1 when /proc does not show it.
long read_calls(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("syscr:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::vector<std::string> keys(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& member : v.as_object()) out.emplace_back(member.key());
  return out;
}

class ScrivelToolExec : public testsupport::ScrivelDaemon {
 protected:
  ScrivelToolExec() {
    env_["OPENROUTER_API_KEY"] = "test-key";
    path_first_ = roza_.dir();
  }
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(book() + "/notes");
    testsupport::write_file(book() + "/notes/a.md", "alpha\n");
    start_daemon();
  }
  std::string exec(const std::string& body, const std::string& query = "") const {
    return post("/v1/code/sessions/s1/tool-exec" + query, body);
  }
  std::string call(const std::string& tool, const json::value& arguments,
                   const std::string& command_id = "c1") const {
    json::object body{{"protocol", "scrivel.v1"}, {"session_id", "s1"}, {"book_root", book()},
                      {"command_id", command_id}, {"tool", tool},       {"arguments", arguments}};
    return exec(json::write(body));
  }
  std::vector<json::value> journal_events() const {
    std::vector<json::value> out;
    std::string text = testsupport::read_file(journal_path());
    std::size_t from = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos; from = nl + 1, nl = text.find('\n', from)) {
      auto record = json::parse(text.substr(from, nl - from));
      if (record.at("record_kind") == json::value("event")) out.push_back(record.at("payload"));
    }
    return out;
  }

  // The daemon's pid, as its daemon.json names it.
  int daemon_pid() const {
    return static_cast<int>(
        json::parse(testsupport::read_file(state_dir() + "/daemon.json")).at("pid").as_int64());
  }
  // The markers of the tool calls the daemon's claimant record lists (the lock file in the home's claimant
  // folder that names the daemon's pid).
  std::vector<std::string> recorded_markers() const {
    std::vector<std::string> out;
    for (const auto& entry :
         fs::directory_iterator(home_ + "/.ostrane/products/tarnwick/scrivel/claimants")) {
      auto text = testsupport::read_file(entry.path());
      auto line = text.substr(0, text.find('\n'));
      if (line.empty()) continue;
      auto record = json::parse(line);
      if (record.at("pid").as_int64() != daemon_pid()) continue;
      for (const auto& call : record.at("process_groups").as_array())
        out.emplace_back(call.at("marker").as_string());
    }
    return out;
  }
  // Runs `count` shell calls of `cmd`, each answered.
  void shell_calls(int count, const std::string& cmd) const {
    for (int i = 0; i < count; ++i) {
      auto answer = call("shell", {{"cmd", cmd}}, "t" + std::to_string(i));
      ASSERT_EQ(status_of(answer), "202") << answer;
    }
  }

  testsupport::FakeRoza roza_{dir_.path()};
};

TEST_F(ScrivelToolExec, EveryToolAnswersItsRecordAndJournalsItsEvent) {
  struct Row {
    std::string tool;
    json::value arguments;
    bool accepted;
    std::string message;
  };
  std::vector<Row> rows = {
      {"read", {{"path", "notes/a.md"}}, true, "read notes/a.md"},
      {"write", {{"path", "notes/b.md"}, {"content", "beta\n"}}, true, "wrote 5 chars to notes/b.md"},
      {"edit",
       {{"path", "notes/b.md"}, {"old_string", "beta"}, {"new_string", "gamma"}},
       true,
       "replaced 1 occurrence(s) in notes/b.md"},
      {"shell", {{"cmd", "cat notes/b.md; exit 4"}}, false, "shell exited 4"},
      {"roza_ide", {{"action", "doc"}, {"query", "Foo"}}, true, "roza ide doc exited 0"},
      {"roza_cmd", {{"command", "build"}}, true, "roza build exited expected status 0"},
      {"roza_check", json::object{}, true, "roza check passed; watcher=started; status=running; seq=1"},
      {"finish", {{"answer", "done"}}, true, "finished"},
      {"apply_patch", json::object{}, false, "patch path, context_path, target, or diff path is required"},
      {"read", {{"path", "../../../etc/passwd"}}, false, "path escapes Pagrel root: ../../../etc/passwd"},
  };
  int n = 0;
  for (const auto& row : rows) {
    auto answer = call(row.tool, row.arguments, "c" + std::to_string(++n));
    ASSERT_EQ(status_of(answer), "202") << row.tool << answer;
    auto record = body_of(answer);
    EXPECT_EQ(keys(record),
              (std::vector<std::string>{"accepted", "kind", "protocol", "owner", "session_id", "book_root",
                                        "command_id", "tool", "arguments", "result", "event"}));
    EXPECT_EQ(keys(record.at("result")),
              (std::vector<std::string>{"tool", "ok", "is_error", "message", "output", "metadata"}));
    EXPECT_EQ(record.at("accepted").as_bool(), row.accepted) << row.tool;
    EXPECT_EQ(record.at("result").at("message"), json::value(row.message)) << row.tool;
    EXPECT_EQ(record.at("event").at("tool_result"), record.at("result"));
  }
  EXPECT_EQ(testsupport::read_file(book() + "/notes/b.md"), "gamma\n");
  auto events = journal_events();
  ASSERT_EQ(events.size(), rows.size());
  EXPECT_EQ(events[3].at("tool_result").at("output"), json::value("gamma\n"));
  EXPECT_EQ(events[2].at("diff"),
            json::value("--- a/notes/b.md\n+++ b/notes/b.md\n@@\n-beta\n-\n+gamma\n+\n"));
  EXPECT_EQ(events[2].at("lane"), json::value("diff"));
  EXPECT_EQ(events[5].at("kind"), json::value("roza_cmd.finished"));
  EXPECT_EQ(roza_.calls().size(), 3u);
  auto snapshot = json::parse(
      testsupport::read_file(serve_ + "/.ostrane/products/tarnwick/scrivel/sessions/s1/session.json"));
  EXPECT_NE(json::write(snapshot).find("c10"), std::string::npos);
}

TEST_F(ScrivelToolExec, BodyChecks) {
  auto not_json = exec("{oops");
  EXPECT_EQ(status_of(not_json), "400");
  EXPECT_EQ(json::write(body_of(not_json)),
            R"({"error":{"code":-1,"message":"Invalid JSON body for Scrivel tool execution"}})");

  auto no_protocol =
      exec(R"({"session_id":"s1","book_root":")" + book() + R"(","command_id":"c","tool":"read"})");
  EXPECT_EQ(status_of(no_protocol), "400");
  auto error = body_of(no_protocol).at("error");
  EXPECT_EQ(error.at("message"),
            json::value("Scrivel tool execution payload is missing required fields: \"protocol\""));
  EXPECT_EQ(error.at("metadata").at("missing"), json::parse(R"(["protocol"])"));
  EXPECT_EQ(keys(error.at("metadata")),
            (std::vector<std::string>{"ok", "protocol", "session_id", "book_root", "command_id", "tool",
                                      "missing", "message"}));

  for (const std::string body : {"[1]", R"({"protocol":"v0","session_id":"s2","tool":"Read"})"}) {
    auto all = exec(body);
    EXPECT_EQ(status_of(all), "400");
    EXPECT_EQ(body_of(all).at("error").at("message"),
              json::value("Scrivel tool execution payload is missing required fields: \"protocol\", "
                          "\"session_id\", \"book_root\", \"command_id\", \"tool\""));
    EXPECT_EQ(body_of(all).at("error").at("metadata").at("session_id"), json::value("s1"));
  }
  // The query's book_root wins over the body's.
  auto query = exec(R"({"protocol":"scrivel.v1","session_id":"s1","book_root":"/elsewhere","command_id":"c",)"
                    R"("name":"finish"})",
                    "?book_root=" + book());
  ASSERT_EQ(status_of(query), "202") << query;
  EXPECT_EQ(body_of(query).at("book_root"), json::value(book()));
  EXPECT_FALSE(fs::exists(serve_ + "/elsewhere"));
}

TEST_F(ScrivelToolExec, ConflictsRunNothing) {
  ASSERT_EQ(status_of(call("finish", json::object{})), "202");
  auto other = serve_ + "/books/b2";
  auto second = exec(R"({"protocol":"scrivel.v1","session_id":"s1","book_root":")" + other +
                     R"(","command_id":"c2","tool":"write","arguments":{"path":"x","content":"x"}})");
  EXPECT_EQ(status_of(second), "409");
  EXPECT_EQ(json::write(body_of(second)),
            json::write(json::value{
                {"error",
                 {{"code", -1},
                  {"message", "Scrivel session is already bound to a different Pagrel root"},
                  {"metadata",
                   {{"session_id", "s1"}, {"bound_book_root", book()}, {"requested_book_root", other}}}}}}));
  EXPECT_FALSE(fs::exists(other + "/x"));

  auto risky = call("shell", {{"cmd", "rm -rf notes"}});
  EXPECT_EQ(status_of(risky), "409");
  EXPECT_EQ(
      body_of(risky).at("error").at("message"),
      json::value("This shell command can affect external systems, dependencies, or broad workspace state."));
  auto by_name = exec(R"({"protocol":"scrivel.v1","session_id":"s1","book_root":")" + book() +
                      R"(","command_id":"c3","name":"shell","arguments":{"cmd":"rm -rf notes"}})");
  EXPECT_EQ(status_of(by_name), "409");
  EXPECT_TRUE(fs::exists(book() + "/notes/a.md"));
  EXPECT_EQ(journal_events().size(), 1u);
}

TEST_F(ScrivelToolExec, ShellChildSeesNoCredentials) {
  auto answer = call("shell", {{"cmd", "env"}});
  ASSERT_EQ(status_of(answer), "202");
  auto output = body_of(answer).at("result").at("output").as_string();
  EXPECT_EQ(output.find("OPENROUTER_API_KEY"), std::string::npos);
  EXPECT_NE(output.find("HOME="), std::string::npos);
}

// The claimant record lists the calls whose processes still run: one that left a process behind stays, the
// ended ones leave it as later calls are made.
TEST_F(ScrivelToolExec, TheCallRecordKeepsLiveCallsAndDropsEndedOnes) {
  auto left = call("shell", {{"cmd", "echo $TARNWICK_WORK_MARKER; sleep 120 >/dev/null 2>&1 &"}}, "left");
  ASSERT_EQ(status_of(left), "202") << left;
  const std::string output(body_of(left).at("result").at("output").as_string());
  const std::string marker = output.substr(0, output.find('\n'));
  ASSERT_EQ(marker.size(), 32u) << output;
  shell_calls(20, "true");
  auto markers = recorded_markers();
  // The call left running, and at most the last call (recorded as it started, dropped at the next one).
  EXPECT_NE(std::find(markers.begin(), markers.end(), marker), markers.end());
  EXPECT_LE(markers.size(), 2u);
}

// Keeping the record costs a call nothing that grows with the host's processes: with hundreds more
// processes of this user, the same calls make no more reads than before.
TEST_F(ScrivelToolExec, ToolCallsReadNothingOfOtherProcesses) {
  constexpr int kCalls = 40;
  const int pid = daemon_pid();
  ASSERT_GE(read_calls(pid), 0) << "/proc/" << pid << "/io";
  shell_calls(kCalls, "true");  // the first calls' one-time work done
  auto before = read_calls(pid);
  shell_calls(kCalls, "true");
  const long alone = read_calls(pid) - before;
  PlantedProcesses planted(400);
  ASSERT_EQ(planted.size(), 400u);
  before = read_calls(pid);
  shell_calls(kCalls, "true");
  const long beside = read_calls(pid) - before;
  // Fewer than one read per planted process over all the calls.
  EXPECT_LT(beside - alone, static_cast<long>(planted.size())) << "alone " << alone << ", beside " << beside;
}

}  // namespace
