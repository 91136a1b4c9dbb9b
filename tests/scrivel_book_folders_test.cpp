// The book's own folders against the built daemon: a project (the served folder) whose scrivel folder, or a
// folder below it, is a link to another folder, as a cloned project may carry one, or (as root) a folder of
// another user. Nothing is made in the link's target, the refusal is one log line however often it is met,
// and a request that needs the folder is answered 409 with the folder and the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/value.hpp"
#include "support/child.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"
#include "support/swap_process.hpp"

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
  // Opens session `id` with one command, c1.
  std::string open_session(const std::string& id) const {
    return post("/v1/code/sessions/" + id + "/commands",
                R"({"protocol":"scrivel.v1","session_id":")" + id + R"(","book_root":")" + book() +
                    R"(","model":"fake/m","packet":{"command_id":"c1"}})");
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
  // Starts the daemon in the foreground, its output in `log_path`, and waits until it answers (none, and a
  // failure, when it does not).
  std::unique_ptr<testsupport::Child> run_daemon(const std::string& log_path) {
    fs::remove(state_dir() + "/daemon.json");
    auto o = options();
    auto daemon = std::make_unique<testsupport::Child>(
        std::vector<std::string>{testsupport::tarnwick_bin(), "daemon", "--port", "0", "--serve", serve_},
        o.env, o.cwd, log_path);
    const bool answers =
        book_folders_until([&] { return answers_at_recorded_port(); }, testsupport::kLoadedMachineBoundMs);
    if (answers) return daemon;
    ADD_FAILURE() << "the daemon does not answer: " << daemon->output();
    return nullptr;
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
    const auto log_path = dir_.path() + "/daemon" + std::to_string(n) + ".log";
    auto daemon = run_daemon(log_path);
    ASSERT_NE(daemon, nullptr);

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
    daemon->wait(testsupport::kLoadedMachineBoundMs);
    port_.clear();
    const auto log = daemon->output();
    EXPECT_EQ(occurrences(log, line), 1u) << log;
    EXPECT_EQ(log.find("Request failed"), std::string::npos) << log;
    // Nothing made, changed or removed in the link's target.
    EXPECT_EQ(tree(target), before);
  }
}

// A shared book: the scrivel folder is writable by another local user (uid 65534), who exchanges the
// session store for a link to a folder holding folders named like the sessions, as fast as it can, while
// the daemon deletes the sessions one by one. Each delete removes a session of the store or is refused
// with the reason it met (a link where the store was, a folder that changed while it was opened); nothing
// outside the book is removed, no request fails.
TEST_F(ScrivelBookFolders, DeletesRacingAStoreSwappedForALinkStayInTheBook) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a second user";
  constexpr int kSessions = 40;
  fs::create_directories(home_);
  fs::create_directories(book());
  fs::create_directories(state_dir());
  write_fake_provider();
  auto daemon = run_daemon(dir_.path() + "/daemon.log");
  ASSERT_NE(daemon, nullptr);
  const std::string outside = dir_.path() + "/outside";
  for (int i = 0; i < kSessions; ++i) {
    const auto id = "d" + std::to_string(i);
    ASSERT_EQ(status_of(open_session(id)), "202");
    fs::create_directories(outside + "/" + id);
    testsupport::write_file(outside + "/" + id + "/kept.txt", "not the book's");
  }
  // The other user reaches the scrivel folder and may write it; the store stays the daemon's own.
  for (auto at = fs::path(scrivel()); at != fs::path(dir_.path()).parent_path(); at = at.parent_path())
    fs::permissions(at, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(scrivel(), fs::perms::all);
  const std::string decoy = scrivel() + "/decoy";
  fs::create_directory_symlink(outside, decoy);
  const auto before = tree(outside);
  std::vector<std::string> answers;
  {
    testsupport::SwapProcess other(store(), decoy, 65534);
    for (int i = 0; i < kSessions; ++i)
      answers.push_back(post("/v1/code/sessions/d" + std::to_string(i) + "/lifecycle",
                             R"({"action":"delete","book_root":")" + book() + R"("})"));
  }
  int deleted = 0;
  for (const auto& answer : answers) {
    const auto status = status_of(answer);
    EXPECT_TRUE(status == "200" || status == "404" || status == "409") << answer;
    if (status == "409") EXPECT_NE(answer.find("' is left alone ("), std::string::npos) << answer;
    deleted += status == "200";
  }
  EXPECT_GT(deleted, 0);
  std::vector<std::string> removed_outside;
  for (int i = 0; i < kSessions; ++i)
    if (!fs::exists(outside + "/d" + std::to_string(i) + "/kept.txt"))
      removed_outside.push_back("d" + std::to_string(i));
  EXPECT_EQ(removed_outside, std::vector<std::string>{}) << removed_outside.size() << " of " << kSessions;
  EXPECT_EQ(tree(outside), before);
  shutdown();
  daemon->wait(testsupport::kLoadedMachineBoundMs);
  EXPECT_EQ(daemon->output().find("Request failed"), std::string::npos) << daemon->output();
}

// The archived store is a link to a folder that holds a session folder of that name: the archive is
// refused with the link as its reason (not taken for a record already archived), and nothing moves.
TEST_F(ScrivelBookFolders, ArchiveIntoALinkedStoreIsRefusedForTheLink) {
  fs::create_directories(home_);
  fs::create_directories(book());
  fs::create_directories(state_dir());
  write_fake_provider();
  auto daemon = run_daemon(dir_.path() + "/daemon.log");
  ASSERT_NE(daemon, nullptr);
  ASSERT_EQ(status_of(queue("c1")), "202");
  const std::string outside = dir_.path() + "/outside";
  fs::create_directories(outside + "/sessions/s1");
  testsupport::write_file(outside + "/sessions/s1/kept.txt", "not the book's");
  fs::create_directory_symlink(outside, scrivel() + "/archived");
  const auto before = tree(outside);
  auto archived =
      post("/v1/code/sessions/s1/lifecycle", R"({"action":"archive","book_root":")" + book() + R"("})");
  EXPECT_EQ(status_of(archived), "409") << archived;
  EXPECT_NE(
      archived.find("Scrivel book entry '" + scrivel() + "/archived' is left alone (it is a symbolic link)"),
      std::string::npos)
      << archived;
  EXPECT_EQ(tree(outside), before);
  EXPECT_TRUE(fs::exists(store() + "/s1/journal.jsonl"));
  fs::remove(scrivel() + "/archived");
  if (::geteuid() != 0) return;

  // The same while another user of a shared scrivel folder exchanges the archived store for that link as
  // fast as it can: each archive moves the session into the book's own archived store or is refused for
  // the link it met, never for a record it saw through the link.
  constexpr int kSessions = 20;
  for (int i = 0; i < kSessions; ++i) {
    const auto id = "a" + std::to_string(i);
    ASSERT_EQ(status_of(open_session(id)), "202");
    fs::create_directories(outside + "/sessions/" + id);
    testsupport::write_file(outside + "/sessions/" + id + "/kept.txt", "not the book's");
  }
  fs::create_directories(store(true));
  for (auto at = fs::path(scrivel()); at != fs::path(dir_.path()).parent_path(); at = at.parent_path())
    fs::permissions(at, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(scrivel(), fs::perms::all);
  const std::string decoy = scrivel() + "/decoy";
  fs::create_directory_symlink(outside, decoy);
  const auto outside_before = tree(outside);
  std::vector<std::string> answers;
  {
    testsupport::SwapProcess other(scrivel() + "/archived", decoy, 65534);
    for (int i = 0; i < kSessions; ++i)
      answers.push_back(post("/v1/code/sessions/a" + std::to_string(i) + "/lifecycle",
                             R"({"action":"archive","book_root":")" + book() + R"("})"));
  }
  for (const auto& answer : answers) {
    const auto status = status_of(answer);
    EXPECT_TRUE(status == "200" || status == "409") << answer;
    if (status == "409") EXPECT_NE(answer.find("' is left alone ("), std::string::npos) << answer;
  }
  EXPECT_EQ(tree(outside), outside_before);
}

}  // namespace
