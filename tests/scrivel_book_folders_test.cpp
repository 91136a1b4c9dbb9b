// The book's own folders against the built daemon: a project (the served folder) whose scrivel folder, or a
// folder below it, is a link to another folder, as a cloned project may carry one, or (as root) a folder of
// another user. Nothing is made in the link's target, the refusal is one log line however often it is met,
// and a request that needs the folder is answered 409 with the folder and the reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"
#include "support/child.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

bool book_folders_until(const std::function<bool()>& ok, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class ScrivelBookFolders : public testsupport::ScrivelDaemon {
 protected:
  ScrivelBookFolders() {
    curl_flags_ = {"-s", "--max-time", "60"};
    testsupport::clear_provider_keys(env_);
    timeout_ms_ = 60000;
  }
  std::string scrivel() const { return state_dir() + "/scrivel"; }
  // Queues command `id` of session s1 (a finish, nothing else).
  std::string queue(const std::string& id) const {
    return post("/v1/code/sessions/s1/commands",
                R"({"protocol":"scrivel.v1","session_id":"s1","book_root":")" + book() +
                    R"(","command":"prompt","model":"fake/m","packet":{"command_id":")" + id +
                    R"("},"runtime_tool_calls":[{"tool":"finish","arguments":{"answer":"done"}}]})");
  }
  std::string claim() const {
    return post("/v1/code/sessions/s1/runtime-claim?book_root=" + book(), R"({"consumer_id":"w1"})");
  }
  // Writes a journal of session s1 holding command c0 at `path`, as a cloned project may carry one.
  static void plant_journal(const std::string& path) {
    auto command = journal_record(1, "command", "command:c0", json::value("c0"),
                                  json::value{{"kind", "scrivel-command"},
                                              {"command_id", "c0"},
                                              {"created_at", 1},
                                              {"command", {{"packet", {{"command_id", "c0"}}}}}});
    command.as_object()["session_id"] = "s1";
    fs::create_directories(fs::path(path).parent_path());
    testsupport::write_file(path, json::write(command) + "\n");
  }
  // Every entry below `dir` with a file's content.
  static std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      out[entry.path().string()] =
          entry.is_regular_file() ? testsupport::read_file(entry.path()) : "<folder>";
    return out;
  }
};

TEST_F(ScrivelBookFolders, LinkedOrForeignFoldersAreLeftAlone) {
  struct Row {
    const char* name;
    std::string folder;  // the refused folder, below the suite
    std::function<void(const std::string& folder, const std::string& target)> plant;
    // Where a journal of the session is planted (in the link's target, or the other user's folder); none
    // for live/.
    std::string journal;
    std::string why;
    // What the requests are answered: the first queue, and a claim after a second queue.
    std::string queued;
    std::string claimed;
    // Whether the session is then archived (twice): the move into the refused store is answered 409.
    bool archive = false;
  };
  auto link = [](const std::string& folder, const std::string& target) {
    fs::create_directories(fs::path(folder).parent_path());
    fs::create_directory_symlink(target, folder);
  };
  const std::string target = dir_.path() + "/elsewhere";
  std::vector<Row> rows = {
      {"the scrivel folder is a link", scrivel(), link, target + "/sessions/s1/journal.jsonl",
       "it is a symbolic link", "409", "409"},
      {"the session store is a link", scrivel() + "/sessions", link, target + "/s1/journal.jsonl",
       "it is a symbolic link", "409", "409"},
      {"the session's folder is a link", scrivel() + "/sessions/s1", link, target + "/journal.jsonl",
       "it is a symbolic link", "409", "409"},
      // The claim is made without a liveness file: it is judged by the home's lock file, as one of a
      // daemon that cannot make the folder.
      {"live/ is a link", scrivel() + "/live", link, "", "it is a symbolic link", "202", "202"},
      {"the archived store is a link", scrivel() + "/archived/sessions", link, "", "it is a symbolic link",
       "202", "202", true},
  };
  if (::geteuid() == 0)
    rows.push_back({"another user's scrivel folder", scrivel(),
                    [](const std::string& folder, const std::string&) {
                      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                    },
                    scrivel() + "/sessions/s1/journal.jsonl", "it belongs to another user (uid 65534)", "409",
                    "409"});
  fs::create_directories(home_);
  fs::create_directories(book());
  fs::create_directories(state_dir());
  write_fake_provider();
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(scrivel());
    fs::remove_all(target);
    fs::create_directories(target);
    if (!row.journal.empty()) plant_journal(row.journal);
    row.plant(row.folder, target);
    const auto before = tree(target);
    ++n;
    fs::remove(state_dir() + "/daemon.json");
    auto o = options();
    const auto log_path = dir_.path() + "/daemon" + std::to_string(n) + ".log";
    testsupport::Child daemon({testsupport::tarnwick_bin(), "daemon", "--port", "0", "--serve", serve_},
                              o.env, o.cwd, log_path);
    ASSERT_TRUE(book_folders_until(
        [&] {
          try {
            auto info = json::parse(testsupport::read_file(state_dir() + "/daemon.json"));
            port_ = std::to_string(info.at("port").as_int64());
          } catch (const std::exception&) {
            return false;
          }
          return testsupport::run(
                     {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", base() + "/v1/health"},
                     options())
                     .out == "200";
        },
        30000))
        << daemon.output();

    const auto first = queue("c1");
    EXPECT_EQ(status_of(first), row.queued) << first;
    const auto second = queue("c2");
    const auto claimed = claim();
    EXPECT_EQ(status_of(claimed), row.claimed) << claimed;
    const auto line = "Scrivel book entry '" + row.folder + "' is left alone (" + row.why + ")";
    if (row.queued == "409") {
      // The answer names the folder and the reason.
      EXPECT_NE(first.find(line), std::string::npos) << first;
      EXPECT_EQ(status_of(second), "409") << second;
    } else {
      EXPECT_EQ(body_of(claimed).at("claimed_count"), json::value(1)) << claimed;
    }
    for (int i = 0; row.archive && i < 2; ++i) {
      auto archived =
          post("/v1/code/sessions/s1/lifecycle", R"({"action":"archive","book_root":")" + book() + R"("})");
      EXPECT_EQ(status_of(archived), "409") << archived;
      EXPECT_NE(archived.find(line), std::string::npos) << archived;
      EXPECT_TRUE(fs::exists(store() + "/s1/journal.jsonl"));
    }
    shutdown();
    daemon.wait(20000);
    port_.clear();
    const auto log = daemon.output();
    EXPECT_EQ(occurrences(log, line), 1u) << log;
    EXPECT_EQ(log.find("Request failed"), std::string::npos) << log;
    // Nothing made, changed or removed in the link's target.
    EXPECT_EQ(tree(target), before);
  }
}

}  // namespace
