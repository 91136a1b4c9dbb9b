/*
 * Checks the commit turn in two ways: message selection as pure functions, and the whole sequence
 * against real git in a temporary directory. The fixture redirects HOME and other environment
 * variables so the git children see a known configuration, and puts the old values back
 * afterwards. Its helpers prepare a repository, write files and run one commit turn, and the tests
 * then compare the returned record with what git itself reports. Steps within a test build on each
 * other, because they share one repository.
 */
#include "scrivel/runtime/turn_commit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "scrivel/testkit.hpp"
#include "support/run.hpp"

using namespace scrivel;

namespace {

TEST(TurnCommitMessage, CandidatesAndCleaning) {
  struct Row {
    const char* command;
    const char* want;
  };
  // The rows follow the order of precedence, each leaving out or blanking the sources before the
  // one it expects. The last two have no usable text and reach the fixed fallback, with and
  // without a command id.
  for (const auto& row : std::vector<Row>{
           {R"({"payload":{"commit_message":"\n\n  Fix the parser  \nsecond line"},"text":"t"})",
            "Fix the parser"},
           {R"({"payload":{"commit_message":" \n","message":"From payload"},"text":"t"})", "From payload"},
           {R"({"packet":{"commit_message":"From packet","payload":{"commit_message":"inner"}}})",
            "From packet"},
           {R"({"packet":{"payload":{"commit_message":"inner"}},"text":"t"})", "inner"},
           {R"({"text":"  Add the tool\nwith details","packet":{"command_id":"c1"}})", "Add the tool"},
           {R"({"packet":{"message":"From message"}})", "From message"},
           {R"({"text":"\t \r\n","packet":{"command_id":"c1"}})", "Scrivel commit c1"},
           {R"({})", "Scrivel commit"},
       }) {
    auto command = json::parse(row.command);
    // The id is looked up by hand because some rows have no packet or no command_id, and at()
    // would throw on those.
    auto id = std::string(command.as_object().contains("packet") &&
                                  command.at("packet").as_object().contains("command_id")
                              ? command.at("packet").at("command_id").as_string()
                              : "");
    EXPECT_EQ(runtime_turn_commit_message(command, id), row.want) << row.command;
  }
  // 180 units is still inside the limit; 181 is the first length that is cut.
  EXPECT_EQ(runtime_turn_commit_message_clean(std::string(180, 'a')), std::string(180, 'a'));
  EXPECT_EQ(runtime_turn_commit_message_clean(std::string(181, 'a')), std::string(180, 'a'));
  // A cut that would split a surrogate pair (U+1F600 is two units) leaves the pair out.
  auto emoji = std::string(179, 'a') + "\xF0\x9F\x98\x80";
  // 179 letters plus two units make 181, and keeping one unit would split the pair, so the result
  // stops at 179 rather than 180.
  EXPECT_EQ(runtime_turn_commit_message_clean(emoji), std::string(179, 'a'));
  EXPECT_EQ(runtime_turn_commit_message_clean(" \t\r\n"), "");
}

// Real git in a temporary book: GIT_CONFIG_NOSYSTEM=1 and a temporary HOME with a user identity, set for the
// git children this process starts and restored afterwards.
class TurnCommit : public ::testing::Test {
 protected:
  // The directories come first because the configuration file is written into one of them. The
  // book is left without a repository, so each test decides whether and where to run git init.
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(book_);
    testsupport::write_file(home_ + "/.gitconfig",
                            "[user]\n\tname = Test User\n\temail = test@example.invalid\n[init]\n"
                            "\tdefaultBranch = main\n");
    set("HOME", home_);
    set("GIT_CONFIG_NOSYSTEM", "1");
  }
  // An empty optional marks a variable that did not exist before, which has to be unset rather
  // than set to an empty string.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  // The old value is saved on the first call for a name only. A second call would otherwise record
  // the test's own value and TearDown would restore that.
  void set(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Expects exit status 0, so commands that may fail go through testsupport::run directly.
  std::string git(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir});
    auto done = testsupport::run(args);
    EXPECT_EQ(done.status, 0) << done.err;
    return done.out;
  }
  // Passes the fixture's book directory as the root, whatever book_root the command names, and
  // checks that exactly one record comes back.
  json::object commit(const json::value& command) {
    auto list = block_on(runtime_turn_commit_results("s/1", book_, command, 4242));
    EXPECT_EQ(list.size(), 1u);
    return list.at(0).as_object();
  }
  void file(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(book_ + "/" + rel).parent_path());
    testsupport::write_file(book_ + "/" + rel, text);
  }

  // Must stay declared before the two paths, since members are initialised in declaration order
  // and both are built from it.
  testsupport::TempDir dir_;
  std::string home_ = dir_.path() + "/home";
  std::string book_ = dir_.path() + "/book";
  std::map<std::string, std::optional<std::string>> saved_;
};

// The book_root differs from the real directory on purpose of the checks: the event must show
// "/client" while git runs in the fixture's book. The message is expected to be the first line of
// the text.
const char* kCommand = R"({"command":"commit","book_root":"/client","text":"Add the eval tool\nbody",
    "packet":{"command_id":"c1"}})";

TEST_F(TurnCommit, CommitsTheBookWithTheCommandTextAndNoHooks) {
  git(book_, {"init", "-q"});
  file("tools/x/run.sh", "echo hi\n");
  file(".ostrane/state.json", "{}");
  // The hook leaves a marker file in the temporary HOME, so its absence later shows that the hook
  // did not run.
  file(".git/hooks/pre-commit", "#!/bin/sh\ntouch \"$HOME/hook-ran\"\n");
  // Git skips a hook that is not executable, so without this the marker check would pass for the
  // wrong reason.
  fs::permissions(book_ + "/.git/hooks/pre-commit", fs::perms::owner_all);
  auto record = commit(json::parse(kCommand));
  EXPECT_EQ(record.at("accepted"), json::value(true)) << json::write(record);
  EXPECT_EQ(record.at("detail"),
            json::value("Tarnwick created a book-local git commit for the accepted Scrivel changes."));
  EXPECT_EQ(git(book_, {"log", "-1", "--format=%s"}), "Add the eval tool\n");
  // rev-parse ends its output with a newline; taking 40 characters keeps just the SHA-1 id.
  EXPECT_EQ(record.at("commit_sha"), json::value(git(book_, {"rev-parse", "HEAD"}).substr(0, 40)));
  // Git folds an untracked directory into one entry, hence "tools/" and not the script's path. The
  // state file is missing because its directory is excluded.
  EXPECT_EQ(record.at("status_before"), json::value("?? tools/\n"));
  EXPECT_EQ(git(book_, {"show", "--name-only", "--format=", "HEAD"}), "tools/x/run.sh\n");
  EXPECT_FALSE(fs::exists(home_ + "/hook-ran"));
  std::string keys;
  for (const auto& m : record) keys += std::string(m.key()) + ",";
  // The joined keys pin the order of insertion as well as the set, so a new or moved member of the
  // record fails here.
  EXPECT_EQ(keys,
            "kind,protocol,event,accepted,session_id,book_root,command_id,commit_sha,commit_message,"
            "status_before,detail,output,created_at,command_packet,owner,");

  auto event = runtime_turn_commit_event("s/1", "c1", json::parse(kCommand), record, 9);
  // The slash of session "s/1" appears as an underscore in the id, and the trailing 9 is the
  // event's own time, not the record's 4242.
  EXPECT_EQ(event.at("id"), json::value("tarnwick-s_1-c1-commit-9"));
  EXPECT_EQ(event.at("kind"), json::value("runtime.commit_created"));
  EXPECT_EQ(event.at("status"), json::value("done"));
  EXPECT_EQ(event.at("book_root"), json::value("/client"));
  EXPECT_EQ(event.at("commit_sha"), record.at("commit_sha"));

  // Nothing left to commit: only the excluded directory changed since.
  file(".ostrane/more.json", "{}");
  // With this, both excluded directories hold new files, and the status must still come out empty.
  file(".tmp/scratch", "x");
  auto clean = commit(json::parse(kCommand));
  EXPECT_EQ(clean.at("accepted"), json::value(false));
  EXPECT_EQ(clean.at("detail"), json::value("No book-local changes were available to commit."));
  EXPECT_EQ(clean.at("status_before"), json::value(""));
  EXPECT_EQ(clean.at("commit_sha"), json::value(""));
  // An empty command shows that the event can be built without a packet or a book root.
  auto failed_event = runtime_turn_commit_event("s/1", "c1", json::object{}, clean, 9);
  EXPECT_EQ(failed_event.at("kind"), json::value("runtime.commit_failed"));
  EXPECT_EQ(failed_event.at("title"), json::value("Scrivel git commit failed"));
  EXPECT_EQ(failed_event.at("command_packet"), json::value(json::object{}));

  // A hooks path the book's own configuration names is overridden as well.
  git(book_, {"config", "core.hooksPath", "tools/hooks"});
  // The script is also the change to commit; without a new file the turn would stop at the empty
  // status.
  file("tools/hooks/pre-commit", "#!/bin/sh\ntouch \"$HOME/hook-ran\"\n");
  fs::permissions(book_ + "/tools/hooks/pre-commit", fs::perms::owner_all);
  EXPECT_EQ(commit(json::parse(kCommand)).at("accepted"), json::value(true));
  EXPECT_FALSE(fs::exists(home_ + "/hook-ran"));

  // So is a file-system monitor program, which git would start for its status and add.
  git(book_, {"config", "core.fsmonitor", book_ + "/tools/monitor"});
  file("tools/monitor", "#!/bin/sh\ntouch \"$HOME/monitor-ran\"\n");
  fs::permissions(book_ + "/tools/monitor", fs::perms::owner_all);
  // Gives the status and add steps a further change to find while the monitor is configured.
  file("notes.md", "changed again\n");
  EXPECT_EQ(commit(json::parse(kCommand)).at("accepted"), json::value(true));
  EXPECT_FALSE(fs::exists(home_ + "/monitor-ran"));
}

// The repository is made in the parent directory, so git reports that as the top and it does not
// match the book.
TEST_F(TurnCommit, BookInsideAnotherRepositoryIsRefused) {
  git(dir_.path(), {"init", "-q"});
  file("notes.md", "x\n");
  auto record = commit(json::parse(kCommand));
  EXPECT_EQ(record.at("accepted"), json::value(false));
  EXPECT_EQ(record.at("detail"), json::value(std::string(kScrivelCommitNotRepositoryTop)));
  // In a repository without commits HEAD does not resolve, and the quiet verify exits with 1. That
  // shows nothing was committed to the outer repository.
  EXPECT_EQ(testsupport::run({"git", "-C", dir_.path(), "rev-parse", "--verify", "-q", "HEAD"}).status, 1);
}

TEST_F(TurnCommit, GitFailuresBecomeFailedRecords) {
  // Not a repository at all (the temporary directory lies in none): the status step fails.
  file("a.txt", "a");
  auto outside = commit(json::parse(kCommand));
  // If the temporary directory lies in some repository, the expected "not a git repository"
  // failure cannot occur, so the test is skipped.
  if (testsupport::run({"git", "-C", book_, "rev-parse"}).status == 0)
    GTEST_SKIP() << "temp dir is in a repo";
  EXPECT_EQ(outside.at("detail"), json::value("git exited 128"));
  EXPECT_NE(outside.at("output").as_string().find("not a git repository"), std::string::npos);

  // The commit step fails: no identity anywhere.
  git(book_, {"init", "-q"});
  // Replaces the identity written by SetUp, and useConfigOnly keeps git from guessing one from the
  // user and host names.
  testsupport::write_file(home_ + "/.gitconfig", "[user]\n\tuseConfigOnly = true\n");
  set("GIT_AUTHOR_NAME", "");
  set("EMAIL", "");
  auto no_identity = commit(json::parse(kCommand));
  EXPECT_EQ(no_identity.at("accepted"), json::value(false));
  EXPECT_EQ(no_identity.at("detail"), json::value("git exited 128"));
  // The status step had already succeeded, so its output is kept in the record of the later
  // failure.
  EXPECT_EQ(no_identity.at("status_before"), json::value("?? a.txt\n"));
  EXPECT_FALSE(no_identity.at("output").as_string().empty());

  // git cannot be started.
  fs::create_directories(dir_.path() + "/empty-bin");
  set("PATH", dir_.path() + "/empty-bin");
  // With no git on the PATH the top check fails too, but it is the status run whose error ends up
  // in the record.
  auto missing = commit(json::parse(kCommand));
  EXPECT_TRUE(missing.at("detail").as_string().starts_with("error running git: ")) << json::write(missing);
  EXPECT_EQ(missing.at("output"), json::value(""));
  auto run = block_on(runtime_turn_git(book_, {"status"}, 1000, 100));
  std::string run_keys;
  for (const auto& m : run) run_keys += std::string(m.key()) + ",";
  // A run that did not start has no elapsed_ms or truncated member, so readers must not count on
  // them.
  EXPECT_EQ(run_keys, "ok,status,message,output,");
  EXPECT_EQ(run.at("status"), json::value(-1));
}

}  // namespace
