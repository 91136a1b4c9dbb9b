#include "internal/git/starter.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "internal/git/git_home_test.hpp"
#include "support/run.hpp"

namespace git = internal::git;
using platform::block_on;
using testsupport::read_file;
using testsupport::write_file;

namespace {

namespace fs = std::filesystem;

// Repositories with one committed text file whose attributes name a filter and a diff driver, and two
// programs that leave a mark each time they run: each setting below names one.
class GitStarter : public git::fixtures::GitHome {
 public:
  void SetUp() override {
    GitHome::SetUp();
    fs::create_directories(root_ + "/tools");
    program_ = root_ + "/tools/program";
    other_ = root_ + "/tools/other";
    mark_ = root_ + "/marks";
    for (const auto& [path, mark] : {std::pair{program_, mark_}, std::pair{other_, mark_ + ".other"}}) {
      write_file(path, "#!/bin/sh\necho \"$0 $*\" >> '" + mark + "'\nexit 0\n");
      fs::permissions(path, fs::perms::owner_all);
    }
  }

  // A new repository for one row; no mark left from the one before.
  void make_repo(const std::string& name) {
    repo_ = root_ + "/" + name + "/repo";  // a folder of its own around it, for a worktree beside it
    fs::create_directories(repo_);
    fs::remove(mark_);
    fs::remove(mark_ + ".other");
    write_file(repo_ + "/.gitattributes", "*.txt filter=f diff=conv\n*.dat filter=a=b\n");
    write_file(repo_ + "/a.txt", "one\n");
    write_file(repo_ + "/b.dat", "two\n");
    sh("git init -q . && git add -A && git commit -q -m init");
  }

  // `arg` is the script's $0: a name passed as its bytes.
  testsupport::RunResult sh(const std::string& script, const std::string& arg = "sh") const {
    testsupport::RunOptions options;
    options.cwd = repo_;
    auto r = testsupport::run({"sh", "-c", script, arg}, options);
    EXPECT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
    return r;
  }

  static void append(const std::string& path, const std::string& text) {
    write_file(path, (fs::exists(path) ? read_file(path) : std::string()) + text);
  }

  // The working files changed in content but not in size, with a later time, so git compares them through
  // their clean filter.
  void touch_text() const {
    sh("printf 'uno\\n' > a.txt && printf 'dos\\n' > b.dat && touch -d '+1 hour' a.txt b.dat");
  }

  void put_hook(const std::string& folder, const std::string& program) const {
    fs::create_directories(folder);
    fs::copy_file(program, folder + "/pre-commit", fs::copy_options::overwrite_existing);
    fs::permissions(folder + "/pre-commit", fs::perms::owner_all);
  }

  // Runs the line; git's own failure (a program blanked, no credential) is no concern here.
  void run_git(const std::vector<std::string>& args, git::GitKind kind,
               const std::optional<std::string>& stdin = std::nullopt) const {
    try {
      (void)block_on(git::run(args, {.cwd = repo_, .stdin = stdin, .kind = kind}));
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): a git that failed leaves no mark
    }
  }

  std::string marks(const std::string& path) const { return fs::exists(path) ? read_file(path) : ""; }

  std::string repo_, mark_, program_, other_;
};

struct Row {
  std::string name;
  std::string settings;                      // configuration text; "P" is the program
  std::function<void(GitStarter&)> prepare;  // what makes git want the program
  std::vector<std::string> args;
  git::GitKind kind;
  std::optional<std::string> stdin = std::nullopt;
};

std::string with_program(std::string text, const std::string& program) {
  for (std::size_t at = text.find("P\n"); at != std::string::npos; at = text.find("P\n", at + program.size()))
    text.replace(at, 1, program);
  return text;
}

const std::string kCredentialAsk = "protocol=https\nhost=example.invalid\n\n";

// Each setting a repository's configuration can use to name a program, with a git line of the product's
// that would start it.
std::vector<Row> program_rows() {
  auto touched = [](GitStarter& t) { t.touch_text(); };
  auto nothing = [](GitStarter&) {};
  auto hooks = [](GitStarter& t) { t.put_hook(t.repo_ + "/hooks", t.program_); };
  auto own_hooks = [](GitStarter& t) { t.put_hook(t.repo_ + "/.git/hooks", t.program_); };
  // A submodule whose own configuration (.git/modules/sub/config) names the filter of its text file and
  // a file-system monitor; `look_in`: the superproject's .gitmodules asks git to look into it.
  auto submodule_of = [](bool look_in) {
    return [look_in](GitStarter& t) {
      const std::string sub = t.repo_ + "/../sub";
      fs::create_directories(sub);
      write_file(sub + "/.gitattributes", "*.txt filter=f\n");
      write_file(sub + "/a.txt", "one\n");
      t.sh(
          "cd ../sub && git init -q . && git add -A && git commit -q -m sub && cd ../repo && "
          "git -c protocol.file.allow=always submodule -q add ../sub sub && git commit -q -m sub");
      GitStarter::append(
          t.repo_ + "/.git/modules/sub/config",
          "[filter \"f\"]\n\tclean = " + t.program_ + "\n[core]\n\tfsmonitor = " + t.program_ + "\n");
      if (look_in) t.sh("git config -f .gitmodules submodule.sub.ignore none");
      t.sh("printf 'uno\\n' > sub/a.txt && touch -d '+1 hour' sub/a.txt && echo new > new.md");
    };
  };
  auto submodule = submodule_of(false);
  auto looked_in = submodule_of(true);
  using K = git::GitKind;
  return {
      {"a filter of a submodule's own configuration", "", submodule, {"status", "--porcelain"}, K::Query},
      {"a submodule's own programs, .gitmodules asking to look in", "", looked_in, {"diff"}, K::Query},
      {"a submodule's own programs in a query's status, .gitmodules asking to look in",
       "",
       looked_in,
       {"status", "--porcelain"},
       K::Query},
      {"a submodule's own programs in a change's status",
       "",
       looked_in,
       {"status", "--porcelain"},
       K::Change},
      {"a submodule's own programs in a change's add", "", submodule, {"add", "-A"}, K::Change},
      {"a submodule's own programs in a change's add of a pathspec",
       "",
       looked_in,
       {"add", "-A", "--", ".", ":(exclude)x"},
       K::Change},
      {"a submodule's own programs in a change's commit",
       "",
       looked_in,
       {"commit", "-q", "-m", "x"},
       K::Change},
      {"a submodule's own programs in a worktree added, the repository asking to recurse",
       "[submodule]\n\trecurse = true\n",
       looked_in,
       {"worktree", "add", "-q", "../wt"},
       K::Change},
      {"core.fsmonitor", "[core]\n\tfsmonitor = P\n", touched, {"status", "--porcelain"}, K::Query},
      {"core.fsmonitor in ls-files",
       "[core]\n\tfsmonitor = P\n",
       touched,
       {"ls-files", "-z", "--cached"},
       K::Query},
      {"core.hooksPath",
       "[core]\n\thooksPath = hooks\n",
       hooks,
       {"commit", "-q", "--allow-empty", "-m", "x"},
       K::Change},
      {"a hook in .git/hooks", "", own_hooks, {"commit", "-q", "--allow-empty", "-m", "x"}, K::Change},
      {"diff.external", "[diff]\n\texternal = P\n", touched, {"diff"}, K::Query},
      {"textconv", "[diff \"conv\"]\n\ttextconv = P\n", nothing, {"show", "HEAD"}, K::Query},
      {"clean filter", "[filter \"f\"]\n\tclean = P\n", touched, {"status", "--porcelain"}, K::Query},
      {"clean filter of a change", "[filter \"f\"]\n\tclean = P\n", touched, {"add", "a.txt"}, K::Change},
      {"a filter whose name holds \"=\"",
       "[filter \"a=b\"]\n\tclean = P\n",
       touched,
       {"add", "b.dat"},
       K::Change},
      {"process filter", "[filter \"f\"]\n\tprocess = P\n", touched, {"diff"}, K::Query},
      {"smudge filter",
       "[filter \"f\"]\n\tsmudge = P\n",
       nothing,
       {"worktree", "add", "-q", "../wt"},
       K::Change},
      // A pager starts only on a terminal, which a child's captured output never is: the row holds either
      // way.
      {"core.pager", "[core]\n\tpager = P\n", nothing, {"log", "-1"}, K::Query},
      {"core.editor", "[core]\n\teditor = P\n", nothing, {"commit", "-q", "--allow-empty"}, K::Change},
      {"core.askPass", "[core]\n\taskPass = P\n", nothing, {"credential", "fill"}, K::Query, kCredentialAsk},
      {"credential.helper",
       "[credential]\n\thelper = P\n",
       nothing,
       {"credential", "fill"},
       K::Query,
       kCredentialAsk},
      {"credential.<url>.helper",
       "[credential \"https://example.invalid\"]\n\thelper = P\n",
       nothing,
       {"credential", "fill"},
       K::Query,
       kCredentialAsk},
      {"core.sshCommand",
       "[core]\n\tsshCommand = P\n",
       nothing,
       {"ls-remote", "ssh://127.0.0.1:1/x"},
       K::Query},
      {"gpg.program",
       "[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = P\n",
       nothing,
       {"commit", "-q", "--allow-empty", "-m", "x"},
       K::Change},
  };
}

// No program a repository's configuration names runs in a git the product starts, whether the setting is
// in .git/config or in a file it includes, for a query and for a change alike.
TEST_F(GitStarter, NoProgramTheRepositoryNamesRuns) {
  int n = 0;
  for (const Row& row : program_rows()) {
    for (const bool included : {false, true}) {
      SCOPED_TRACE(row.name + (included ? " through an include" : " in .git/config"));
      make_repo("r" + std::to_string(n++));
      const std::string text = with_program(row.settings, program_);
      if (included) {
        write_file(repo_ + "/.git/more.inc", text);
        append(repo_ + "/.git/config", "[include]\n\tpath = more.inc\n");
      } else {
        append(repo_ + "/.git/config", text);
      }
      row.prepare(*this);
      run_git(row.args, row.kind, row.stdin);
      EXPECT_EQ(marks(mark_), "");
    }
  }
}

// A submodule at a path in bytes that are no UTF-8 text, whose own configuration names the filter of its
// changed file and a file-system monitor: a change's add leaves it out by its bytes as git has them, so
// neither program runs, and adds the superproject's own change.
TEST_F(GitStarter, AnAddLeavesOutASubmoduleNamedInBytesThatAreNoUtf8Text) {
  make_repo("latin1");
  const std::string path =
      "s\xE9"
      "b";
  const std::string sub = repo_ + "/../sub";
  fs::create_directories(sub);
  write_file(sub + "/.gitattributes", "*.txt filter=f\n");
  write_file(sub + "/a.txt", "one\n");
  sh("cd ../sub && git init -q . && git add -A && git commit -q -m sub && cd ../repo && "
     "git -c protocol.file.allow=always submodule -q add ../sub \"$0\" && git commit -q -m sub",
     path);
  const std::string modules = sh("git rev-parse --git-path modules").out;
  append(repo_ + "/" + modules.substr(0, modules.size() - 1) + "/" + path + "/config",
         "[filter \"f\"]\n\tclean = " + program_ + "\n[core]\n\tfsmonitor = " + program_ + "\n");
  sh("printf 'uno\\n' > \"$0/a.txt\" && touch -d '+1 hour' \"$0/a.txt\" && echo new > new.md", path);
  const auto added = block_on(git::run({"add", "-A"}, {.cwd = repo_, .kind = git::GitKind::Change}));
  EXPECT_EQ(added.status, 0) << added.stderr;
  EXPECT_EQ(marks(mark_), "");
  EXPECT_EQ(sh("git diff --cached --name-only").out, "new.md\n");
}

// What the user's own configuration names still runs in a change (a large-file filter, a hooks folder),
// and not in a query; the repository's own setting of the same key, naming another program, does not.
TEST_F(GitStarter, TheUsersOwnProgramsRunInAChangeOnly) {
  struct UserRow {
    std::string name, user, repository;  // configuration texts; "P" is the program
    std::function<void(GitStarter&)> prepare;
    std::vector<std::string> args;
    git::GitKind kind;
    bool runs;
    std::optional<std::string> stdin = std::nullopt;
  };
  auto touched = [](GitStarter& t) { t.touch_text(); };
  const std::string home_hooks = home_.path() + "/hooks";
  auto hooks = [home_hooks](GitStarter& t) {
    t.put_hook(home_hooks, t.program_);
    t.put_hook(t.repo_ + "/.git/hooks", t.other_);
    t.put_hook(t.repo_ + "/hooks", t.other_);
  };
  using K = git::GitKind;
  const std::string filter = "[filter \"f\"]\n\tclean = P\n";
  const std::vector<UserRow> rows = {
      {"a clean filter, in a change", filter, filter, touched, {"add", "a.txt"}, K::Change, true},
      {"a clean filter, in a query", filter, filter, touched, {"status", "--porcelain"}, K::Query, false},
      {"a hooks folder, in a change",
       "[core]\n\thooksPath = " + home_.path() + "/hooks\n",
       "[core]\n\thooksPath = hooks\n",
       hooks,
       {"commit", "-q", "--allow-empty", "-m", "x"},
       K::Change,
       true},
      // Where the repository sets another name git reads into the same setting.
      {"a signing program under the old name, in a change",
       "[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = P\n",
       "[gpg \"openpgp\"]\n\tprogram = P\n",
       [](GitStarter&) {},
       {"commit", "-q", "--allow-empty", "-m", "x"},
       K::Change,
       true},
      {"a credential helper, the repository's of a URL, in a change",
       "[credential]\n\thelper = P\n",
       "[credential \"https://example.invalid\"]\n\thelper = P\n",
       [](GitStarter&) {},
       {"credential", "fill"},
       K::Change,
       true,
       kCredentialAsk},
  };
  const std::string gitconfig = home_.file(".gitconfig");
  const std::string before = read_file(gitconfig);
  int n = 0;
  // The worktree operation itself: a worktree added for a tool call checks out with the user's filter
  // and runs no hook of the repository's.
  {
    SCOPED_TRACE("a worktree added");
    write_file(gitconfig, before);
    make_repo("worktree");
    write_file(gitconfig, before + with_program("[filter \"f\"]\n\tsmudge = P\n", program_));
    put_hook(repo_ + "/.git/hooks", other_);
    fs::rename(repo_ + "/.git/hooks/pre-commit", repo_ + "/.git/hooks/post-checkout");
    append(repo_ + "/.git/config", with_program("[filter \"f\"]\n\tsmudge = P\n", other_));
    block_on(git::add_worktree(repo_ + "/../wt", "tried", false, std::nullopt, repo_));
    EXPECT_TRUE(fs::exists(repo_ + "/../wt/a.txt"));
    EXPECT_NE(marks(mark_), "");
    EXPECT_EQ(marks(mark_ + ".other"), "");
  }
  for (const UserRow& row : rows) {
    for (const bool repository_too : {false, true}) {
      SCOPED_TRACE(row.name + (repository_too ? ", the repository naming another" : ""));
      write_file(gitconfig, before);
      make_repo("u" + std::to_string(n++));
      write_file(gitconfig, before + with_program(row.user, program_));
      if (repository_too) append(repo_ + "/.git/config", with_program(row.repository, other_));
      row.prepare(*this);
      run_git(row.args, row.kind, row.stdin);
      EXPECT_EQ(!marks(mark_).empty(), row.runs) << marks(mark_);
      EXPECT_EQ(marks(mark_ + ".other"), "");
    }
  }
  write_file(gitconfig, before);
}
// A change that would store or check out a file without the filter its attributes name, where only the
// repository's own configuration names the filter and the configuration marks it required, is refused
// with the filter and the file named, and stores nothing; the repository's program never runs. A filter
// the user's own configuration gives a command runs; one not required is passed over, as git passes over
// a filter it has no command for.
TEST_F(GitStarter, AChangeIsRefusedWhereARequiredFilterOfTheRepositorysWouldNotRun) {
  struct RefusalRow {
    std::string name, user, repository;  // configuration texts; "P" is the program, "O" the other one
    std::function<void(GitStarter&)> prepare;
    std::vector<std::string> args;
    bool refused;
    bool user_runs = false;
    std::string says = "";       // a part of the refusal's line; "R" is the repository's folder
    std::string file = "a.txt";  // the file the refusal names, as a line shows it
  };
  auto touched = [](GitStarter& t) { t.touch_text(); };
  // a.txt (or `file`, a text file of its own) stored through a filter of the user's and then held in the
  // index racily clean (its time the index's own), and another file added; `settled`: the user's own git
  // status has then read it a while after it was written.
  auto racy = [](bool settled, const std::string& file = "a.txt") {
    return [settled, file](GitStarter& t) {
      const std::string git = "git -c filter.f.clean='sed s/^/x/' ";
      if (file != "a.txt") write_file(t.repo_ + "/" + file, "its own\n");
      t.sh(git + "rm -q --cached --ignore-unmatch \"$0\" && " + git + "add \"$0\" && " + git +
               "commit -q -m sealed && touch -r \"$0\" .git/index && echo new > c.md",
           file);
      if (settled) t.sh("touch -d '-1 hour' \"$0\" && " + git + "status --porcelain", file);
    };
  };
  // A name in bytes that are no UTF-8 text (Latin-1's e-acute), as a line shows it.
  const std::string latin1 = "r\xE9sum\xE9.txt", latin1_shown = "r\xEF\xBF\xBDsum\xEF\xBF\xBD.txt";
  const std::string cannot_tell = "git cannot tell whether 'a.txt' changed without its filter 'f'";
  const std::string put_over = "'a.txt' takes the filter 'f', which your own configuration runs with its ";
  const std::string process_key = "the repository's filter.f.process in 'R/.git/config'";
  auto resized = [](GitStarter& t) { t.sh("echo 'a longer line' > a.txt"); };
  const std::string clean = "[filter \"f\"]\n\tclean = O\n\trequired = true\n";
  const std::string smudge = "[filter \"f\"]\n\tsmudge = O\n\trequired\n";
  const std::vector<RefusalRow> rows = {
      // A file whose times changed and not its size is one git reads to tell.
      {"an add of the file", "", clean, touched, {"add", "a.txt"}, true, false, cannot_tell},
      {"an add of the file changed in size",
       "",
       clean,
       resized,
       {"add", "a.txt"},
       true,
       false,
       "git add is refused: 'a.txt' takes the filter 'f'"},
      {"a racily clean file of the filter, another file added",
       "",
       clean,
       racy(false),
       {"add", "-A"},
       true,
       false,
       cannot_tell + ", which only the repository's own configuration names and which it marks required; a "
                     "program the repository names is not run; `git status` run by you in 'R' a second or "
                     "more after the file was last written settles it"},
      {"that file settled by the user's own git", "", clean, racy(true), {"add", "-A"}, false},
      {"a racily clean file named in bytes that are no UTF-8 text",
       "",
       clean,
       racy(false, latin1),
       {"add", "-A"},
       true,
       false,
       "git add is refused: git cannot tell whether '" + latin1_shown + "' changed without its filter 'f'",
       latin1_shown},
      {"that file settled by the user's own git", "", clean, racy(true, latin1), {"add", "-A"}, false},
      // The repository's process over the user's own clean or smudge command.
      {"the repository's process over the user's clean command",
       "[filter \"f\"]\n\tclean = P\n",
       "[filter \"f\"]\n\tprocess = O\n",
       resized,
       {"add", "-A"},
       true,
       false,
       put_over + "clean command, but " + process_key +
           " puts a program of its own in that command's place; a program the repository names is not run, "
           "and the file is not stored without your filter (remove that key for your filter to run)"},
      {"the repository's process over the user's required clean command",
       "[filter \"f\"]\n\tclean = P\n\trequired = true\n",
       "[filter \"f\"]\n\tprocess = O\n",
       resized,
       {"commit", "-q", "-am", "x"},
       true,
       false,
       put_over + "clean command, but " + process_key},
      {"the repository's process over the user's clean command, a file git reads to tell",
       "[filter \"f\"]\n\tclean = P\n",
       "[filter \"f\"]\n\tprocess = O\n",
       touched,
       {"add", "-A"},
       true,
       false,
       cannot_tell + ", which your own configuration runs with its clean command, but " + process_key},
      {"the repository's process over the user's smudge command",
       "[filter \"f\"]\n\tsmudge = P\n",
       "[filter \"f\"]\n\tprocess = O\n",
       [](GitStarter&) {},
       {"worktree", "add", "-q", "../wt"},
       true,
       false,
       put_over + "smudge command, but " + process_key},
      {"the repository's process, the user's own process given too",
       "[filter \"f\"]\n\tclean = P\n\tprocess = P\n",
       "[filter \"f\"]\n\tprocess = O\n",
       resized,
       {"add", "-A"},
       false,
       true},
      {"the repository's process over another file's filter of the user's",
       "[filter \"f\"]\n\tclean = P\n",
       "[filter \"f\"]\n\tprocess = O\n",
       [](GitStarter& t) { t.sh("echo new > c.md"); },
       {"add", "-A"},
       false},
      {"an add of the whole tree", "", clean, touched, {"add", "-A"}, true},
      {"a new file added",
       "",
       clean,
       [](GitStarter& t) { t.sh("echo new > c.txt"); },
       {"add", "-A"},
       true,
       false,
       "",
       "c.txt"},
      {"a commit of the file's path", "", clean, touched, {"commit", "-q", "-m", "x", "--", "a.txt"}, true},
      {"a commit of every changed file", "", clean, touched, {"commit", "-q", "-am", "x"}, true},
      {"a process filter",
       "",
       "[filter \"f\"]\n\tprocess = O\n\trequired = 1\n",
       touched,
       {"add", "-A"},
       true},
      {"required by the user's own configuration",
       "[filter \"f\"]\n\trequired = yes\n",
       "[filter \"f\"]\n\tclean = O\n",
       touched,
       {"add", "-A"},
       true},
      {"a restore of the file",
       "",
       smudge,
       [](GitStarter& t) { t.sh("echo gone > a.txt"); },
       {"restore", "--source=HEAD", "--", "a.txt"},
       true},
      {"a worktree added", "", smudge, [](GitStarter&) {}, {"worktree", "add", "-q", "../wt"}, true},
      {"a worktree of a new branch",
       "",
       smudge,
       [](GitStarter&) {},
       {"worktree", "add", "-q", "-b", "nb", "../wt"},
       true},
      {"a worktree of a commit",
       "",
       smudge,
       [](GitStarter&) {},
       {"worktree", "add", "-q", "../wt", "HEAD"},
       true},
      // git refuses to store a file whose required filter has no clean command, as it does for a missing one.
      {"a required smudge filter, an add", "", smudge, touched, {"add", "-A"}, true},
      // What stores or checks out no file of the filter's goes ahead.
      {"another file changed",
       "",
       clean,
       [](GitStarter& t) { t.sh("echo new > c.md"); },
       {"add", "-A"},
       false},
      {"the file deleted", "", clean, [](GitStarter& t) { t.sh("rm a.txt"); }, {"add", "-A"}, false},
      {"a filter not required",
       "",
       "[filter \"f\"]\n\tclean = O\n\trequired = false\n",
       touched,
       {"add", "-A"},
       false},
      {"the user's own filter of the name",
       "[filter \"f\"]\n\tclean = P\n",
       clean,
       touched,
       {"add", "-A"},
       false,
       true},
  };
  int n = 0;
  for (const RefusalRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string gitconfig = home_.file(".gitconfig");
    const std::string before = read_file(gitconfig);
    make_repo("f" + std::to_string(n++));
    auto named = [&](const std::string& text) {
      std::string out = with_program(text, program_);
      for (std::size_t at = out.find("O\n"); at != std::string::npos;
           at = out.find("O\n", at + other_.size()))
        out.replace(at, 1, other_);
      return out;
    };
    write_file(gitconfig, before + named(row.user));
    append(repo_ + "/.git/config", named(row.repository));
    row.prepare(*this);
    const std::string head = sh("git rev-parse HEAD").out;
    std::string failure;
    try {
      (void)block_on(git::run(row.args, {.cwd = repo_, .kind = git::GitKind::Change}));
    } catch (const git::FilterRefused& e) {
      failure = e.text();
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): git's own failure is no refusal
    }
    write_file(gitconfig, before);
    EXPECT_EQ(marks(mark_ + ".other"), "");
    EXPECT_EQ(!marks(mark_).empty(), row.user_runs);
    if (!row.refused) {
      EXPECT_EQ(failure, "");
      continue;
    }
    EXPECT_NE(failure.find("'f'"), std::string::npos) << failure;
    EXPECT_NE(failure.find("'" + row.file + "'"), std::string::npos) << failure;
    EXPECT_EQ(failure.find('\n'), std::string::npos) << failure;
    std::string says = row.says;
    for (std::size_t at = says.find('R'); at != std::string::npos; at = says.find('R', at + repo_.size()))
      if ((at == 0 || says[at - 1] == '\'') && at + 1 < says.size() &&
          (says[at + 1] == '\'' || says[at + 1] == '/'))
        says.replace(at, 1, repo_);
    EXPECT_NE(failure.find(says), std::string::npos) << failure;
    EXPECT_EQ(failure.find("c.md"), std::string::npos) << failure;
    // Nothing was stored or checked out.
    EXPECT_EQ(sh("git rev-parse HEAD").out, head);
    EXPECT_EQ(sh("git diff --cached --name-only").out, "");
    EXPECT_FALSE(fs::exists(repo_ + "/../wt"));
  }
}

TEST(GitStarterLine, GuardsTheLineAndKeepsTheEnvironmentsOwnSettings) {
  const std::vector<git::ScopedSetting> settings = {
      {"global", "filter.lfs.clean", "git-lfs clean -- %f", ""},
      {"local", "filter.evil.smudge", "/x", ""},
      {"local", "core.sshcommand", "/evil", ""},
      {"global", "core.sshcommand", "myssh", ""},
  };
  const git::GitLine query =
      git::guarded_line(git::GitKind::Query, {"-c", "a.b=1", "diff", "HEAD"}, settings, 2);
  EXPECT_EQ(query.args, (std::vector<std::string>{"--no-pager", "-c", "a.b=1", "diff", "--no-ext-diff",
                                                  "--no-textconv", "--ignore-submodules=all", "HEAD"}));
  auto value_of = [](const git::GitLine& line, const std::string& name) -> std::optional<std::string> {
    std::optional<std::string> out;
    for (const auto& [k, v] : line.env)
      if (k.starts_with("GIT_CONFIG_KEY_") && v == name)
        out = line.env.at("GIT_CONFIG_VALUE_" + k.substr(15));
    return out;
  };
  // The environment's own entries keep their numbers; the guard's follow them.
  EXPECT_FALSE(query.env.contains("GIT_CONFIG_KEY_0"));
  EXPECT_FALSE(query.env.contains("GIT_CONFIG_KEY_1"));
  EXPECT_TRUE(query.env.contains("GIT_CONFIG_KEY_2"));
  EXPECT_EQ(value_of(query, "filter.lfs.clean"), "");
  EXPECT_EQ(value_of(query, "filter.evil.smudge"), "");
  EXPECT_EQ(value_of(query, "filter.evil.required"), "false");
  EXPECT_EQ(value_of(query, "core.fsmonitor"), "false");
  EXPECT_EQ(value_of(query, "core.sshcommand"), "ssh");

  const git::GitLine change = git::guarded_line(git::GitKind::Change, {"commit", "-m", "x"}, settings, 0);
  EXPECT_EQ(change.args, (std::vector<std::string>{"--no-pager", "commit", "-m", "x"}));
  // Neither kind looks into a submodule.
  EXPECT_EQ(git::guarded_line(git::GitKind::Change, {"status", "--porcelain"}, settings, 0).args,
            (std::vector<std::string>{"--no-pager", "status", "--ignore-submodules=all", "--porcelain"}));
  for (const git::GitLine* line : {&query, &change}) {
    EXPECT_EQ(value_of(*line, "diff.ignoreSubmodules"), "all");
    EXPECT_EQ(value_of(*line, "submodule.recurse"), "false");
  }
  EXPECT_EQ(value_of(change, "filter.lfs.clean"), std::nullopt);  // the user's filter runs
  EXPECT_EQ(value_of(change, "filter.evil.smudge"), "");
  EXPECT_EQ(value_of(change, "core.sshcommand"), "myssh");
  EXPECT_EQ(value_of(change, "core.hookspath"), "/dev/null");
  std::size_t keys = 0;
  for (const auto& [k, v] : change.env) keys += k.starts_with("GIT_CONFIG_KEY_") ? 1 : 0;
  EXPECT_EQ(change.env.at("GIT_CONFIG_COUNT"), std::to_string(keys));
}

}  // namespace
