#include "internal/git/git.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "internal/git/git_home_test.hpp"
#include "support/run.hpp"

namespace git = internal::git;
using platform::block_on;
using testsupport::write_file;

namespace {

namespace fs = std::filesystem;

// Real repositories in a temporary directory, with git isolated from the machine's and the user's
// configuration: no system file, a temporary HOME holding only a user identity.
class GitTest : public git::fixtures::GitHome {
 protected:
  void SetUp() override {
    GitHome::SetUp();
    repo_ = root_ + "/repo";
    fs::create_directories(repo_);
    sh("git init -q . && git commit -q --allow-empty -m init", repo_);
  }

  static testsupport::RunResult sh(const std::string& script, const std::string& cwd) {
    testsupport::RunOptions options;
    options.cwd = cwd;
    auto r = testsupport::run({"sh", "-c", script}, options);
    EXPECT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
    return r;
  }

  std::string repo_;
};

TEST_F(GitTest, FindRepoRootWalksUpToTheDirectoryHoldingGit) {
  fs::create_directories(repo_ + "/a/b");
  write_file(repo_ + "/a/b/file.txt", "x");
  fs::create_symlink(repo_ + "/a", root_ + "/link");
  fs::create_directories(root_ + "/outside");
  sh("git worktree add -q ../linked", repo_);
  fs::create_directories(root_ + "/linked/sub");

  struct Case {
    std::string start;
    std::optional<std::string> root;
  } cases[] = {
      {repo_, repo_},
      {repo_ + "/a/b", repo_},
      {repo_ + "/a/b/file.txt", repo_},            // a file: its directory's repository
      {root_ + "/link/b", repo_},                  // through a link: the resolved root
      {root_ + "/linked/sub", root_ + "/linked"},  // a linked worktree's ".git" is a file
      {repo_ + "/missing", std::nullopt},
      {root_ + "/outside", std::nullopt},  // nothing up to "/" holds .git
  };
  for (const auto& c : cases) EXPECT_EQ(block_on(git::find_repo_root(c.start)), c.root) << c.start;
}

// Names git would quote, split or read as options or pathspec magic without -z and literal pathspecs.
const char* const kGitignore =
    "*.log\n"
    "!keep.log\n"
    "build/\n"
    "name with space.txt\n"
    "quote\"d'.tmp\n"
    "\xC3\xBCn\xC3\xAF.txt\n"
    "-dash.txt\n"
    "\\:colon\n"
    "\\*\n";

// A git held in an open that never ends (a FIFO no one writes, named where the check before the start does
// not look) is ended at its bound, named in one line, and the run raises the time-out, its text a line
// naming the command and the folder.
TEST_F(GitTest, AGitHeldPastItsBoundIsEndedAndNamedInOneLine) {
  const std::string fifo = root_ + "/held";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::internal::CaptureStderr();
  bool timed_out = false;
  try {
    block_on(git::run({"-c", "include.path=" + fifo, "config", "--list"}, {.cwd = repo_, .timeout = 1000}));
  } catch (const trelmont::spawn::TimedOut& e) {
    timed_out = true;
    // Said as a line, not by the time-out's type.
    EXPECT_EQ(e.text(), "git config in '" + repo_ + "' did not answer within 1 s and was ended");
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(err, "warning: git config in '" + repo_ + "' did not end within 1 s; it was ended\n");
}

// The line names the folder as text a terminal shows: a title sequence and a BEL in its name stay inert.
TEST(GitEndedLine, ShowsTheFoldersControlBytesInert) {
  testing::internal::CaptureStderr();
  git::say_git_ended({"status"}, std::string("/w/\x1b]0;owned\x07x"), 2000);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(err.find('\x07'), std::string::npos) << err;
  EXPECT_TRUE(err.starts_with("warning: git status in '/w/")) << err;
  EXPECT_TRUE(err.ends_with("x' did not end within 2 s; it was ended\n")) << err;
}

// A configuration file git would read that is no regular file starts no git: the run is refused.
TEST_F(GitTest, ARefusedConfigurationFileStartsNoGit) {
  const std::string fifo = root_ + "/included";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(repo_ + "/.git/config",
             testsupport::read_file(repo_ + "/.git/config") + "[include]\n\tpath = " + fifo + "\n");
  EXPECT_THROW(block_on(git::run({"rev-parse", "HEAD"}, {.cwd = repo_})), git::ConfigurationRefused);
}

TEST_F(GitTest, CheckIgnoreReportsExactlyTheIgnoredPathsInOrder) {
  write_file(repo_ + "/.gitignore", kGitignore);
  fs::create_directories(repo_ + "/build");  // "build/" matches a directory only
  const std::vector<std::string> ignored{
      "a.log",     "build/out.o", "build", "name with space.txt", "quote\"d'.tmp", "\xC3\xBCn\xC3\xAF.txt",
      "-dash.txt", ":colon",      "*"};
  const std::vector<std::string> kept{"keep.log",       "src/main.c",    "name",
                                      "line\nfeed.txt", "\xC3\xBCn.txt", ""};
  std::vector<std::string> all;
  for (std::size_t i = 0; i < std::max(ignored.size(), kept.size()); ++i) {
    if (i < kept.size()) all.push_back(kept[i]);
    if (i < ignored.size()) all.push_back(ignored[i]);
  }
  EXPECT_EQ(block_on(git::check_ignore(all, repo_)), ignored);
  EXPECT_EQ(block_on(git::check_ignore(kept, repo_)), std::vector<std::string>{});  // status 1: an answer
  EXPECT_EQ(block_on(git::check_ignore({}, repo_)), std::vector<std::string>{});

  for (const auto& p : ignored) EXPECT_TRUE(block_on(git::is_ignored(p, repo_))) << p;
  for (const auto& p : kept) EXPECT_FALSE(block_on(git::is_ignored(p, repo_))) << p;
  // Absolute paths are answered too, and echoed as given.
  EXPECT_TRUE(block_on(git::is_ignored(repo_ + "/build/x", repo_)));
}

TEST_F(GitTest, IgnoreChecksOutsideARepositoryRaiseTheProcessFailure) {
  fs::create_directories(root_ + "/plain");
  try {
    block_on(git::is_ignored("a.log", root_ + "/plain"));
    FAIL() << "no failure";
  } catch (const trelmont::spawn::Failed& e) {
    EXPECT_EQ(e.result().status, 128);
    EXPECT_NE(e.text().find("failed with status 128."), std::string::npos) << e.text();
    EXPECT_NE(e.text().find("Standard Error:"), std::string::npos) << e.text();
  }
  EXPECT_THROW(block_on(git::check_ignore({"a"}, root_ + "/plain")), trelmont::spawn::Failed);
  EXPECT_THROW(block_on(git::is_ignored(std::string("a\0b", 3), repo_)), platform::Failure);
}

TEST_F(GitTest, OneCheckerAnswersManyBatchesWithOneProcess) {
  write_file(repo_ + "/.gitignore", kGitignore);
  fs::create_directories(repo_ + "/build");
  git::IgnoreChecker checker(repo_);
  EXPECT_EQ(block_on(checker.check({"a.log", "keep.log", "build"})), (std::vector<bool>{true, false, true}));
  EXPECT_FALSE(block_on(checker.is_ignored("src")));
  // A batch larger than a pipe holds in either direction.
  std::vector<std::string> many;
  for (int i = 0; i < 20000; ++i) many.push_back("dir/entry-" + std::to_string(i) + (i % 3 ? ".c" : ".log"));
  auto answers = block_on(checker.check(many));
  ASSERT_EQ(answers.size(), many.size());
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(answers[i], i % 3 == 0) << i;
  EXPECT_EQ(checker.processes_started(), 1u);

  // A path outside the repository makes git fail; the next batch gets a new process.
  EXPECT_THROW(block_on(checker.check({"a.log", "/elsewhere/x"})), trelmont::spawn::Failed);
  EXPECT_TRUE(block_on(checker.is_ignored("b.log")));
  EXPECT_EQ(checker.processes_started(), 2u);
  block_on(checker.close());

  // A checker that goes away with its git still running leaves nothing behind for the loop to trip over.
  {
    git::IgnoreChecker dropped(repo_);
    EXPECT_TRUE(block_on(dropped.is_ignored("x.log")));
  }
  block_on(platform::sleep_ms(50));
  EXPECT_FALSE(block_on(git::is_ignored("x.c", repo_)));
}

TEST_F(GitTest, WalkFormAnswersAroundPathsGitFailsOn) {
  write_file(repo_ + "/.gitignore", kGitignore);
  git::IgnoreChecker checker(repo_);
  using Answers = std::vector<std::optional<bool>>;
  // git ends on the path outside the repository; the paths after it go to a second process.
  EXPECT_EQ(block_on(checker.check_each(
                {"a.log", "keep.log", "/elsewhere/x", "b.log", "", std::string("n\0ul", 4), "c.c"})),
            (Answers{true, false, std::nullopt, true, false, std::nullopt, false}));
  EXPECT_EQ(checker.processes_started(), 2u);
  ASSERT_TRUE(checker.last_failure());
  EXPECT_THROW(std::rethrow_exception(checker.last_failure()), trelmont::spawn::Failed);
  EXPECT_EQ(block_on(checker.check_each({"d.log"})), (Answers{true}));
  EXPECT_EQ(checker.processes_started(), 2u);

  // Outside a repository: one process, no answers.
  fs::create_directories(root_ + "/plain");
  git::IgnoreChecker outside(root_ + "/plain");
  EXPECT_EQ(block_on(outside.check_each({"a.log", "b", "c"})),
            (Answers{std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(outside.processes_started(), 1u);
}

// A rule file swapped for a FIFO after the walk checked it (info/exclude here, which the checker itself does
// not look at): git is held in its open. It is ended when it has answered nothing for the query bound (this
// test takes that long), named in one line, and the paths get no answer, as where git cannot run; the next
// check starts no git until a rule file changes.
TEST_F(GitTest, ACheckIgnoreHeldOnAFifoIsEndedAtItsBound) {
  const std::string exclude = repo_ + "/.git/info/exclude";
  fs::create_directories(repo_ + "/.git/info");
  fs::remove(exclude);
  ASSERT_EQ(::mkfifo(exclude.c_str(), 0600), 0);
  git::IgnoreChecker checker(repo_);
  using Answers = std::vector<std::optional<bool>>;
  testing::internal::CaptureStderr();
  EXPECT_EQ(block_on(checker.check_each({"a.log", "b.c"})), (Answers{std::nullopt, std::nullopt}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "warning: git check-ignore in '" + repo_ + "' did not end within 30 s; it was ended\n");
  ASSERT_TRUE(checker.last_failure());
  EXPECT_THROW(std::rethrow_exception(checker.last_failure()), trelmont::spawn::TimedOut);
  EXPECT_EQ(checker.processes_started(), 1u);
  EXPECT_EQ(block_on(checker.check_each({"c.log"})), (Answers{std::nullopt}));
  EXPECT_EQ(checker.processes_started(), 1u);
  // The file made a regular one again: git runs and answers.
  fs::remove(exclude);
  write_file(exclude, "*.log\n");
  checker.note_rule_files({{exclude, git::rule_file_stamp(exclude)}});
  EXPECT_EQ(block_on(checker.check_each({"d.log"})), (Answers{true}));
  EXPECT_EQ(checker.processes_started(), 2u);
}

// A git in PATH that never answers a rev-parse (a program standing for git, which hands every other command
// to the real one and notes each start with its folder): once a rev-parse was ended at its bound in a
// folder, no git of another kind starts there, a query, a change, the listing of the configuration or the
// ignore checker, each refused at once with a line saying git did not answer there; in another folder git
// is still started and answers. One bound in all (this test takes that long).
TEST_F(GitTest, AGitEndedAtItsBoundHoldsItsFolderForEveryKind) {
  const std::string other = root_ + "/other";
  fs::create_directories(other);
  sh("git init -q .", other);
  const std::string real = sh("command -v git", root_).out;
  const std::string bin = root_ + "/bin", starts = root_ + "/starts";
  fs::create_directories(bin);
  write_file(bin + "/git", "#!/bin/sh\necho \"$PWD $*\" >> '" + starts +
                               "'\ncase \" $* \" in *' rev-parse '*) exec sleep 1000 ;; esac\nexec '" +
                               real.substr(0, real.find('\n')) + "' \"$@\"\n");
  fs::permissions(bin + "/git", fs::perms::owner_all);
  const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  struct PathBack {
    std::string path;
    ~PathBack() { ::setenv("PATH", path.c_str(), 1); }
  } back{old_path};
  auto started_in = [&](const std::string& folder) {
    std::size_t n = 0;
    const std::string log = fs::exists(starts) ? testsupport::read_file(starts) : "";
    for (auto at = log.find(folder + " "); at != std::string::npos; at = log.find(folder + " ", at + 1)) ++n;
    return n;
  };

  testing::internal::CaptureStderr();
  EXPECT_THROW(block_on(git::run({"rev-parse", "--show-toplevel"}, {.cwd = repo_})),
               trelmont::spawn::TimedOut);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: git rev-parse in '" + repo_ + "' did not end within 30 s; it was ended\n");
  EXPECT_EQ(started_in(repo_), 1U);
  EXPECT_TRUE(git::git_held_in(repo_));
  EXPECT_FALSE(git::git_held_in(other));

  const std::string refused = " is not started in '" + repo_ +
                              "': git rev-parse there did not answer within 30 s and was ended, and git's "
                              "files there are unchanged since";
  struct Row {
    std::vector<std::string> args;
    git::GitKind kind;
  } rows[] = {
      {{"config", "--get", "user.name"}, git::GitKind::Query},  // runs without the listing
      {{"status", "--porcelain"}, git::GitKind::Query},         // the listing first
      {{"add", "-A"}, git::GitKind::Change},
  };
  testing::internal::CaptureStderr();
  for (const Row& row : rows) {
    try {
      (void)block_on(git::run(row.args, {.cwd = repo_, .kind = row.kind}));
      ADD_FAILURE() << row.args[0] << " ran";
    } catch (const git::GitHeld& e) {
      EXPECT_EQ(e.text(), "git " + row.args[0] + refused) << row.args[0];
      EXPECT_EQ(e.timeout(), 30'000);
    }
  }
  git::IgnoreChecker checker(repo_);
  EXPECT_EQ(block_on(checker.check_each({"a.log", "b.c"})),
            (std::vector<std::optional<bool>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(checker.processes_started(), 0U);
  ASSERT_TRUE(checker.last_failure());
  EXPECT_THROW(std::rethrow_exception(checker.last_failure()), git::GitHeld);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(started_in(repo_), 1U) << testsupport::read_file(starts);

  // Another folder: git is started there and answers.
  auto done = block_on(git::run({"config", "--get", "user.name"}, {.cwd = other}));
  EXPECT_EQ(done.status, 0) << done.stderr;
  EXPECT_EQ(done.stdout, "Test User\n");
  git::IgnoreChecker there(other);
  EXPECT_EQ(block_on(there.check_each({"a.log"})), (std::vector<std::optional<bool>>{false}));
  block_on(there.close());
  EXPECT_GE(started_in(other), 2U) << testsupport::read_file(starts);

  // A file git reads there changed (the index): the folder is asked again.
  sh("touch x && git add x", repo_);
  EXPECT_FALSE(git::git_held_in(repo_));
  EXPECT_EQ(block_on(git::run({"config", "--get", "user.name"}, {.cwd = repo_})).stdout, "Test User\n");
}

// git gets a copy of the excludes file that was read and checked, never the file itself: its rules hold (a
// change too), a FIFO there is passed over (git answers without it, never held in its open), and no copy
// stays behind once git has read it.
TEST_F(GitTest, TheExcludesFileGitReadsIsACheckedCopy) {
  const std::string excludes = root_ + "/excludes";
  write_file(excludes, "*.log\n");
  sh("git config core.excludesFile " + excludes, repo_);
  const std::string tmp = root_ + "/tmp";
  fs::create_directories(tmp);
  const char* old_tmp = ::getenv("TMPDIR");
  const std::optional<std::string> kept = old_tmp ? std::optional<std::string>(old_tmp) : std::nullopt;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  {
    git::IgnoreChecker checker(repo_);
    EXPECT_EQ(block_on(checker.check({"a.log", "a.c"})), (std::vector<bool>{true, false}));
    EXPECT_TRUE(fs::is_empty(tmp));  // the copy went once git had read it
    write_file(excludes, "*.c\n");
    EXPECT_EQ(block_on(checker.check({"a.log", "a.c"})), (std::vector<bool>{false, true}));
    EXPECT_EQ(checker.processes_started(), 2u);
    block_on(checker.close());

    fs::remove(excludes);
    ASSERT_EQ(::mkfifo(excludes.c_str(), 0600), 0);
    git::IgnoreChecker planted(repo_);
    EXPECT_EQ(block_on(planted.check({"a.log", "a.c"})), (std::vector<bool>{false, false}));
    block_on(planted.close());
    EXPECT_TRUE(fs::is_empty(tmp));
  }
  if (kept) {
    ::setenv("TMPDIR", kept->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// An excludes file named in bytes that are no UTF-8 text, by its whole path or relative to a work tree
// whose own path is such bytes: git's copy is made of that file, so its rules hold.
TEST_F(GitTest, AnExcludesFileNamedInBytesThatAreNoUtf8TextHolds) {
  struct Row {
    std::string what, repo, setting, file;
  };
  const std::string name =
      "ex\xE9"
      "cludes";
  const std::string other = root_ + "/r\xE9po";
  const std::vector<Row> rows = {
      {"by its whole path", repo_, root_ + "/" + name, root_ + "/" + name},
      {"relative to the work tree's top", other, name, other + "/" + name},
  };
  fs::create_directories(other);
  ASSERT_EQ(testsupport::run({"git", "init", "-q", other}).status, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_file(row.file, "*.log\n");
    ASSERT_EQ(testsupport::run({"git", "-C", row.repo, "config", "core.excludesFile", row.setting}).status,
              0);
    git::IgnoreChecker checker(row.repo);
    EXPECT_EQ(block_on(checker.check({"a.log", "a.c"})), (std::vector<bool>{true, false}));
    block_on(checker.close());
  }
}

TEST_F(GitTest, WorktreesAreAddedAndRemoved) {
  write_file(repo_ + "/f.txt", "one\n");
  sh("git add f.txt && git commit -q -m one && git branch older HEAD~1", repo_);
  const std::string wt = root_ + "/wt with 'quotes' \xC3\xA9";

  block_on(git::add_worktree(wt, "feature", false, std::nullopt, repo_));
  EXPECT_TRUE(fs::exists(wt + "/f.txt"));
  EXPECT_EQ(sh("git rev-parse --abbrev-ref HEAD", wt).out, "feature\n");
  // -b refuses an existing branch; -B resets it to the commit-ish.
  EXPECT_THROW(block_on(git::add_worktree(root_ + "/again", "feature", false, std::nullopt, repo_)),
               trelmont::spawn::Failed);
  block_on(git::remove_worktree(wt, false, repo_));
  EXPECT_FALSE(fs::exists(wt));
  block_on(git::add_worktree(wt, "feature", true, "older", repo_));
  EXPECT_FALSE(fs::exists(wt + "/f.txt"));
  EXPECT_EQ(sh("git rev-parse feature", repo_).out, sh("git rev-parse older", repo_).out);

  // Without a branch: a detached worktree at the commit-ish.
  block_on(git::add_worktree(root_ + "/detached", std::nullopt, false, "main~0", repo_));
  EXPECT_EQ(sh("git rev-parse --abbrev-ref HEAD", root_ + "/detached").out, "HEAD\n");

  // A dirty worktree needs the force flag.
  write_file(wt + "/new.txt", "x");
  try {
    block_on(git::remove_worktree(wt, false, repo_));
    FAIL() << "no failure";
  } catch (const trelmont::spawn::Failed& e) {
    EXPECT_EQ(e.result().args, (std::vector<std::string>{"worktree", "remove", wt}));
    EXPECT_EQ(e.text().rfind("Process \"git\" \"worktree\" \"remove\"", 0), 0u) << e.text();
  }
  block_on(git::remove_worktree(wt, true, repo_));
  EXPECT_FALSE(fs::exists(wt));
}

TEST_F(GitTest, OptionLikeValuesAreRefusedBeforeGitRuns) {
  struct Case {
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {[&] { block_on(git::add_worktree(root_ + "/w", "--orphan", false, std::nullopt, repo_)); },
       "Failure(git branch name must not begin with \"-\": --orphan)"},
      {[&] { block_on(git::add_worktree("-f", "b", false, std::nullopt, repo_)); },
       "Failure(git worktree path must not begin with \"-\": -f)"},
      {[&] { block_on(git::add_worktree(root_ + "/w", "b", false, "--detach", repo_)); },
       "Failure(git commit must not begin with \"-\": --detach)"},
      {[&] { block_on(git::remove_worktree("--force", false, repo_)); },
       "Failure(git worktree path must not begin with \"-\": --force)"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no failure for " << c.text;
    } catch (const git::RefusedArgument& e) {
      EXPECT_EQ(e.text(), c.text);
    }
  }
  EXPECT_FALSE(fs::exists(root_ + "/w"));
  EXPECT_EQ(sh("git branch --list b", repo_).out, "");
}

TEST_F(GitTest, RunnerReportsStatusAndOutput) {
  auto ok = block_on(git::run({"rev-parse", "--is-inside-work-tree"}, {.cwd = repo_}));
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.stdout, "true\n");
  auto bad = block_on(git::run({"rev-parse", "no-such-ref"}, {.cwd = repo_}));
  EXPECT_NE(bad.status, 0);
  EXPECT_THROW(block_on(git::run_checked({"rev-parse", "no-such-ref"}, {.cwd = repo_})),
               trelmont::spawn::Failed);
  // Standard input: the given text, or an empty one (git never waits on our terminal).
  EXPECT_EQ(block_on(git::run({"hash-object", "--stdin"}, {.cwd = repo_, .stdin = "hello\n"})).stdout,
            "ce013625030ba8dba906f756967f9e9ca394464a\n");
  EXPECT_EQ(block_on(git::run({"hash-object", "--stdin"}, {.cwd = repo_})).stdout,
            "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\n");
  // The inherited repository variables never reach git.
  ::setenv("GIT_DIR", "/nonexistent", 1);
  auto inside = block_on(git::run({"rev-parse", "--show-toplevel"}, {.cwd = repo_}));
  ::unsetenv("GIT_DIR");
  EXPECT_EQ(inside.stdout, repo_ + "\n");
}

}  // namespace
