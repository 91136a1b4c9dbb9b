#include "internal/git/config_files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include "internal/git/git_home_test.hpp"
#include "support/run.hpp"

namespace git = internal::git;
using platform::block_on;
using testsupport::read_file;
using testsupport::write_file;

namespace {

namespace fs = std::filesystem;

// What git started with `args` in `cwd` as `kind` was refused with (ConfigurationRefused's message), or
// else failed with; empty when it ran. What it said on standard error meanwhile is in `said`.
std::string refusal_of(const std::vector<std::string>& args, const std::string& cwd, git::GitKind kind,
                       std::string* said = nullptr) {
  std::string refused;
  testing::internal::CaptureStderr();
  try {
    (void)block_on(git::run(args, {.cwd = cwd, .kind = kind}));
  } catch (const git::ConfigurationRefused& e) {
    refused = e.message();
  } catch (const std::exception& e) {  // a git started and ended at its bound, say: the case fails, saying so
    refused = e.what();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  if (said != nullptr) *said = err;
  return refused;
}

// Sets a variable for the scope, putting back what was there before.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class GitConfigFiles : public git::fixtures::GitHome {
 public:
  void make_repo(const std::string& name) {
    repo_ = root_ + "/" + name;
    fs::create_directories(repo_);
    sh("git init -q .");
  }

  testsupport::RunResult sh(const std::string& script) const {
    testsupport::RunOptions options;
    options.cwd = repo_;
    auto r = testsupport::run({"sh", "-c", script}, options);
    EXPECT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
    return r;
  }

  // The files git itself says it read: the origins of `git config --list --show-origin --includes`.
  std::set<std::string> git_origins() const {
    std::set<std::string> out;
    const std::string listed = sh("git config --list --show-origin --includes -z").out;
    for (std::size_t at = 0; at < listed.size();) {
      std::size_t end = listed.find('\0', at);
      if (end == std::string::npos) break;
      std::string origin = listed.substr(at, end - at);
      at = listed.find('\0', end + 1);  // past the setting
      at = at == std::string::npos ? listed.size() : at + 1;
      if (!origin.starts_with("file:")) continue;
      origin = origin.substr(5);
      out.insert(origin.starts_with("/") ? origin : repo_ + "/" + origin);
    }
    return out;
  }

  std::set<std::string> our_files() const {
    std::set<std::string> out;
    for (const auto& [path, stamp] : git::read_configuration(repo_).files) out.insert(path);
    return out;
  }

  void append(const std::string& path, const std::string& text) const {
    write_file(path, (fs::exists(path) ? read_file(path) : std::string()) + text);
  }

  std::string repo_;
};

// Each way git comes to read a configuration file: git's own reading names the file, the check before git
// starts reads it too, and the same file as a FIFO, where git would be held, starts no git.
TEST_F(GitConfigFiles, TheCheckReadsEveryFileGitReads) {
  struct Form {
    std::string name;
    // Makes git read `target` in the repository and returns what must stay set while git is asked.
    std::function<std::vector<std::unique_ptr<ScopedEnv>>(GitConfigFiles&, const std::string& target)> plant;
  };
  const std::vector<Form> forms = {
      {"an include path continued on the next line",
       [](GitConfigFiles& t, const std::string& target) {
         const std::size_t half = target.size() / 2;
         t.append(t.repo_ + "/.git/config",
                  "[include]\n\tpath = " + target.substr(0, half) + "\\\n" + target.substr(half) + "\n");
         return std::vector<std::unique_ptr<ScopedEnv>>{};
       }},
      {"a configuration file that starts with a byte-order mark",
       [](GitConfigFiles& t, const std::string& target) {
         write_file(t.repo_ + "/.git/config",
                    "\xEF\xBB\xBF[include]\n\tpath = " + target + "\n" + read_file(t.repo_ + "/.git/config"));
         return std::vector<std::unique_ptr<ScopedEnv>>{};
       }},
      {"a quoted include path with escapes and a key on the header's line",
       [](GitConfigFiles& t, const std::string& target) {
         t.append(t.repo_ + "/.git/config", "[Include] PATH = \"" + target + "\" ; a comment\n");
         return std::vector<std::unique_ptr<ScopedEnv>>{};
       }},
      {"config.worktree under extensions.worktreeConfig",
       [](GitConfigFiles& t, const std::string& target) {
         t.sh("git config extensions.worktreeConfig true");
         write_file(t.repo_ + "/.git/config.worktree", "[include]\n\tpath = " + target + "\n");
         return std::vector<std::unique_ptr<ScopedEnv>>{};
       }},
      {"the system file under GIT_CONFIG_NOSYSTEM=0",
       [](GitConfigFiles&, const std::string& target) {
         std::vector<std::unique_ptr<ScopedEnv>> env;
         env.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "0"));
         env.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_SYSTEM", target));
         return env;
       }},
      {"an include given through GIT_CONFIG_COUNT",
       [](GitConfigFiles&, const std::string& target) {
         std::vector<std::unique_ptr<ScopedEnv>> env;
         env.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_COUNT", "1"));
         env.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_KEY_0", "include.path"));
         env.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_VALUE_0", target));
         return env;
       }},
      {"an include given through GIT_CONFIG_PARAMETERS, as `git -c` passes it on",
       [](GitConfigFiles&, const std::string& target) {
         std::vector<std::unique_ptr<ScopedEnv>> env;
         env.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_PARAMETERS",
                                                   "'core.bare'='false' 'include.path'='" + target + "'"));
         return env;
       }},
      {"an include given through GIT_CONFIG_PARAMETERS in its older form",
       [](GitConfigFiles&, const std::string& target) {
         std::vector<std::unique_ptr<ScopedEnv>> env;
         env.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_PARAMETERS", "'include.path=" + target + "'"));
         return env;
       }},
      {"an include path holding a NUL, which git ends there",
       [](GitConfigFiles& t, const std::string& target) {
         t.append(t.repo_ + "/.git/config", "[include]\n\tpath = " + target + '\0' + "fo\n");
         return std::vector<std::unique_ptr<ScopedEnv>>{};
       }},
      {"an include of an include, relative to the file naming it",
       [](GitConfigFiles& t, const std::string& target) {
         const std::string middle = fs::path(target).parent_path().string() + "/middle.inc";
         write_file(middle, "[include]\n\tpath = " + fs::path(target).filename().string() + "\n");
         t.append(t.repo_ + "/.git/config", "[include]\n\tpath = " + middle + "\n");
         return std::vector<std::unique_ptr<ScopedEnv>>{};
       }},
  };
  int n = 0;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    make_repo("r" + std::to_string(n));
    const std::string target = root_ + "/target" + std::to_string(n++) + ".inc";
    write_file(target, "[x]\n\ty = 1\n");
    auto env = form.plant(*this, target);
    EXPECT_TRUE(git_origins().contains(target)) << "git itself does not read it";
    EXPECT_TRUE(our_files().contains(target));
    fs::remove(target);
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    std::optional<git::RefusedFile> refused = git::refused_configuration(repo_);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->path, target);
    EXPECT_NE(err.find("'" + target + "' is not a regular file"), std::string::npos) << err;
    EXPECT_THROW(block_on(git::run({"status"}, {.cwd = repo_})), git::ConfigurationRefused);
  }
}

// git's reading of configuration values and booleans, and where it stops reading a file it refuses.
TEST(GitConfigSyntax, ReadsAsGitReads) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::optional<std::string>>> entries;
  };
  const std::vector<Case> cases = {
      {"[core]\n\tbare = false\n", {{"core.bare", "false"}}},
      {"[Core]\n\tBare\n", {{"core.bare", std::nullopt}}},
      {"[filter \"We\\\"ird\"]\n\tclean = a  \"b  c\" # x\n", {{"filter.We\"ird.clean", "a  b  c"}}},
      {"[a.B]\nc = 1\\\n2\n", {{"a.b.c", "12"}}},
      {"\xEF\xBB\xBF[a]\nb = \\t\\n\n", {{"a.b", "\t\n"}}},
      {"\xEF\xBB[a]\nb = 1\n", {}},
      {"[a]\r\nb = 1\r\nc = \"x\n[d]\ne = 2\n", {{"a.b", "1"}}},
      {"; comment\n# comment\n[a] b = 1 ; c\n", {{"a.b", "1"}}},
      {"[a]\nb = \\q\nc = 2\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::pair<std::string, std::optional<std::string>>> got;
    for (const git::ConfigEntry& e : git::parse_config(c.text)) got.emplace_back(e.name, e.value);
    EXPECT_EQ(got, c.entries);
  }
  EXPECT_EQ(git::config_bool("0"), false);
  EXPECT_EQ(git::config_bool(""), false);
  EXPECT_EQ(git::config_bool("Off"), false);
  EXPECT_EQ(git::config_bool("yes"), true);
  EXPECT_EQ(git::config_bool("2"), true);
  EXPECT_EQ(git::config_bool("maybe"), std::nullopt);
}

// The parser against git itself: each configuration text (with the files it includes, in HOME) is listed by
// `git config -f <file> --list --includes -z` and by the check's own reading (the parser over each file the
// check reads, an include's entries where it stands), and the two agree entry for entry, up to the line git
// refuses. The texts hold what git reads its own way: a vertical tab or a form feed is no blank to git, a
// backslash as the file's last byte ends the value, a key before any section is named by itself.
TEST_F(GitConfigFiles, ParsesAsGitConfigLists) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> files = {};  // name in HOME, content
  };
  const std::string vt_name = "fi\vfo", ff_name = "fi\ffo";
  const std::vector<Case> cases = {
      {"[core]\n\tbare = false\n"},
      {"[Core]\n\tBare\n[a]b=1\n"},
      {"key = 1\n[a]\nb = 2\n"},
      {"key\n"},
      {"[a]\nb = x\\"},
      {"[a]\nb = x \\"},
      {"[a]\nb = \"x\\"},
      {"[a]\nb = x\\\r"},
      {"[a]\nb = x\\\r\n"},
      {"[a]\nb = 1\\\n"},
      {"[a]\nb = fi\vfo\n"},
      {"[a]\nb = \vfi\ffo\f \t\n"},
      {"[a]\n\vb = 1\n"},
      {"[a]\nb\v= 1\n"},
      {"[a]\nb \f= 1\n"},
      {"[a\v\"x\"]\nb = 1\n"},
      {"\v[a]\nb = 1\n"},
      {"[a]\nb = 1\rc = 2\n"},
      {"[a]\nb = 1\r"},
      {"[a]\r\nb = 1\r\nc = \"x\n[d]\ne = 2\n"},
      {"[filter \"We\\\"ird\"]\n\tclean = a  \"b  c\" # x\n"},
      {"[a \"Sub\\\\x\\y\"]\nK = v\n"},
      {"[a \"x\" ]\nb = 1\n"},
      {"[a  \t\"x\"]\nb = 1\n"},
      {"[a.B]\nc = 1\\\n2\n"},
      {"[a]\nb = \\t\\n\\b\\\\\\\"\n"},
      {"[a]\nb = \\q\nc = 2\n"},
      {"[a]\nb = \"x ; y\" ; z\n"},
      {"[a]\nb=\n"},
      {"[a]\nb-1 = 2\n1b = 3\n"},
      {"[a]\nb\xC3\xA9 = 1\n"},
      {"[a]\nb = caf\xC3\xA9 \xFF\n"},
      {"[a\xC3\xA9]\nb = 1\n"},
      {"\xEF\xBB\xBF[a]\nb = 1\n"},
      {"\xEF\xBB[a]\nb = 1\n"},
      {"; c\n# c\n[a] b = 1 ; c\n"},
      {"[include]\n\tpath = ~/" + vt_name + "\n[a]\n\tb = c\n",
       {{vt_name, "[x]\n\ty = 1\n"}, {"fi fo", "[x]\n\ty = 2\n"}}},
      {"[include]\n\tpath = ~/" + ff_name + "\\", {{ff_name, "[x]\n\ty = 1\n"}, {"fi fo", "[x]\n\ty = 2\n"}}},
      {"[include]\n\tpath = \"~/in\" \"c\"\n", {{"in c", "[x]\n\ty = 3\n"}}},
      {std::string("[a]\nb = x \0 y\nc = \"q\0r\" # z\nd = \0\ne = 1\n", 40)},
      {std::string("[include]\n\tpath = ~/fi\0fo\n[a]\n\tb = c\n", 37), {{"fi", "[x]\n\ty = 1\n"}}},
      {"[include]\n\tpath = ~/mid\n[x]\n\tz = 9\n",
       {{"mid", "[x]\ny = 1\n[include]\npath = last\\\n"}, {"last", "w = 2\n"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const std::string dir = root_ + "/case" + std::to_string(n++);
    fs::create_directories(dir);
    const std::string file = dir + "/config";
    write_file(file, c.text);
    for (const auto& [name, content] : c.files) write_file(home_.path() + "/" + name, content);

    testsupport::RunOptions options;
    options.cwd = dir;
    const testsupport::RunResult listed =
        testsupport::run({"git", "config", "-f", file, "--list", "--includes", "-z"}, options);
    std::vector<std::pair<std::string, std::optional<std::string>>> by_git;
    for (std::size_t at = 0; at < listed.out.size();) {
      const std::size_t end = listed.out.find('\0', at);
      ASSERT_NE(end, std::string::npos) << listed.out;
      const std::string record = listed.out.substr(at, end - at);
      at = end + 1;
      const std::size_t nl = record.find('\n');
      if (nl == std::string::npos)
        by_git.emplace_back(record, std::nullopt);
      else
        by_git.emplace_back(record.substr(0, nl), record.substr(nl + 1));
    }

    // The files the check reads for this file as the user's one, in the order it reads them.
    ScopedEnv global("GIT_CONFIG_GLOBAL", file);
    const git::ConfigurationRead read = git::read_configuration(dir);
    ASSERT_FALSE(read.files.empty());
    EXPECT_EQ(read.files.front().first, file);
    std::size_t next = 1;
    std::vector<std::pair<std::string, std::optional<std::string>>> ours;
    std::function<void(const std::string&)> expand = [&](const std::string& path) {
      if (!fs::is_regular_file(path)) return;
      for (const git::ConfigEntry& e : git::parse_config(read_file(path))) {
        ours.emplace_back(e.name, e.value);
        if (e.name == "include.path" && e.value && !e.value->empty() && next < read.files.size())
          expand(read.files[next++].first);
      }
    };
    expand(file);
    EXPECT_EQ(next, read.files.size());
    EXPECT_EQ(ours, by_git) << listed.err;
    for (const auto& [name, content] : c.files) fs::remove(home_.path() + "/" + name);
  }
}

// git's user files by one rule: HOME alone (no password database), XDG_CONFIG_HOME when set and not empty,
// GIT_CONFIG_GLOBAL instead of both.
TEST(GitUserFiles, FollowGitsRule) {
  ScopedEnv home("HOME", "/h"), xdg("XDG_CONFIG_HOME", std::nullopt),
      global("GIT_CONFIG_GLOBAL", std::nullopt);
  EXPECT_EQ(git::user_files().config, (std::vector<std::string>{"/h/.config/git/config", "/h/.gitconfig"}));
  EXPECT_EQ(git::user_files().config_dir, "/h/.config/git");
  {
    ScopedEnv set("XDG_CONFIG_HOME", "/x");
    EXPECT_EQ(git::user_files().config, (std::vector<std::string>{"/x/git/config", "/h/.gitconfig"}));
  }
  {
    ScopedEnv set("GIT_CONFIG_GLOBAL", "/g");
    EXPECT_EQ(git::user_files().config, (std::vector<std::string>{"/g"}));
    EXPECT_EQ(git::user_files().config_dir, "/h/.config/git");
  }
  {
    ScopedEnv unset("HOME", std::nullopt);
    EXPECT_TRUE(git::user_files().config.empty());
    EXPECT_EQ(git::user_files().config_dir, std::nullopt);
  }
}

// An index that is a FIFO is named as passed over: no git that would open it starts, and the ignore check
// still answers, from the rules alone.
TEST_F(GitConfigFiles, AnIndexThatIsAFifoIsPassedOver) {
  make_repo("fifo-index");
  write_file(repo_ + "/.gitignore", "*.log\n");
  write_file(repo_ + "/main.c", "x\n");
  sh("git add -A && git commit -q -m init");
  fs::remove(repo_ + "/.git/index");
  ASSERT_EQ(::mkfifo((repo_ + "/.git/index").c_str(), 0600), 0);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(block_on(git::tracked_files(repo_)).empty());
  EXPECT_EQ(block_on(git::check_ignore({"a.log", "main.c"}, repo_)), (std::vector<std::string>{"a.log"}));
  const std::string err = testing::internal::GetCapturedStderr();
  // Passed over, and no git waited on the FIFO (one would have been ended at its bound, saying so).
  EXPECT_NE(err.find("'" + repo_ + "/.git/index' is not a regular file"), std::string::npos) << err;
  EXPECT_EQ(err.find("did not end within"), std::string::npos) << err;
}

// Each file of rules git opens for a work tree, there as a FIFO (git would wait in its open): no git that
// opens it starts, a query or a change, and the refusal names the file.
TEST_F(GitConfigFiles, ARuleFileThatIsAFifoStartsNoGit) {
  struct Place {
    std::string file, cwd;  // under the repository ("~/": the home); the folder git is started in
  };
  const std::vector<Place> places = {
      {".gitattributes", ""},    {".gitignore", ""},           {"sub/.gitattributes", "sub"},
      {".gitattributes", "sub"}, {".git/info/attributes", ""}, {"~/.config/git/attributes", ""},
  };
  int n = 0;
  for (const Place& place : places) {
    SCOPED_TRACE(place.file + " from '" + place.cwd + "'");
    make_repo("rules" + std::to_string(n++));
    fs::create_directories(repo_ + "/sub");
    write_file(repo_ + "/sub/a.txt", "a\n");
    sh("git add -A && git commit -q -m init && echo b > sub/a.txt");
    const std::string file =
        place.file.starts_with("~/") ? home_.path() + place.file.substr(1) : repo_ + "/" + place.file;
    fs::create_directories(fs::path(file).parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    const std::string cwd = place.cwd.empty() ? repo_ : repo_ + "/" + place.cwd;
    for (const git::GitKind kind : {git::GitKind::Query, git::GitKind::Change})
      EXPECT_EQ(refusal_of({"add", "-A"}, cwd, kind),
                "git is not started: '" + file + "' is not a regular file");
    // A git that reads no attributes (rev-parse, config, check-ignore) opens none of the attribute files.
    if (!place.file.ends_with("/.gitignore") && place.file != ".gitignore") {
      EXPECT_EQ(block_on(git::run({"rev-parse", "--show-toplevel"}, {.cwd = cwd})).stdout, repo_ + "\n");
      EXPECT_EQ(block_on(git::run({"config", "user.name"}, {.cwd = cwd})).stdout, "Test User\n");
      EXPECT_EQ(block_on(git::check_ignore({"a.txt"}, cwd)), std::vector<std::string>{});
    }
    fs::remove(file);
  }
}

// A repository whose folder's name holds ESC, BEL, a C1 control and a line feed: the refusal of each file
// git would block on there (a configuration file, the index, a rule file) names its path as a terminal line
// shows it, none of those bytes raw.
TEST_F(GitConfigFiles, ARefusalNamesTheFileEscaped) {
  const std::string raw = "r\x1b]0;t\x07\xC2\x9B\nx",
                    shown = "r\xE2\x90\x9B]0;t\xE2\x90\x87\xEF\xBF\xBD\xE2\x90\x8Ax";
  int n = 0;
  for (const std::string file : {"/.git/config", "/.git/index", "/.gitattributes", "/.git/info/attributes"}) {
    SCOPED_TRACE(file);
    make_repo(raw + std::to_string(++n));
    sh("git commit -q --allow-empty -m init");
    fs::create_directories(fs::path(repo_ + file).parent_path());
    fs::remove(repo_ + file);
    ASSERT_EQ(::mkfifo((repo_ + file).c_str(), 0600), 0);
    EXPECT_EQ(
        refusal_of({"status", "--porcelain"}, repo_, git::GitKind::Change),
        "git is not started: '" + root_ + "/" + shown + std::to_string(n) + file + "' is not a regular file");
    fs::remove(repo_ + file);
  }
}

// The folder a work tree's ".git" file names, and the common one a linked worktree's "commondir" names, are
// the ones git reads: the whole file, only line feeds and carriage returns taken off its end, up to a NUL,
// beside the file when relative. git's own answer names the folder, and that folder's config as a FIFO
// starts no git, the refusal naming it (a check of another folder would start a git held until its bound).
TEST_F(GitConfigFiles, TheFolderAGitFileNamesIsTheOneGitReads) {
  struct Case {
    std::string name;
    bool commondir;      // the text is a linked worktree's commondir, else the work tree's ".git" file
    std::string text;    // "@" stands for the case's folder
    std::string folder;  // what git reads, in the case's folder
  };
  const std::vector<Case> cases = {
      {"a trailing space", false, "gitdir: ../real \n", "real "},
      {"a line feed inside", false, "gitdir: ../real\nmore\n", "real\nmore"},
      {"a trailing CRLF and more line ends", false, "gitdir: ../real\r\n\n", "real"},
      {"an absolute path with a trailing space", false, "gitdir: @/real \r\n", "real "},
      {"a NUL", false, std::string("gitdir: ../real") + '\0' + "more\n", "real"},
      {"a commondir with a trailing space", true, "../common \n", "common "},
      {"an absolute commondir with a trailing tab", true, "@/common\t\r\n", "common\t"},
      {"a commondir with a line feed inside", true, "../common\nmore\n", "common\nmore"},
      {"a commondir with a NUL", true, std::string("../common") + '\0' + "more\n", "common"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = root_ + "/case" + std::to_string(n++), tree = at + "/tree";
    const std::string folder = at + "/" + c.folder, linked = at + "/linked";
    fs::create_directories(at);
    auto git = [&](const std::vector<std::string>& args, const std::string& cwd) {
      testsupport::RunOptions options;
      options.cwd = cwd;
      std::vector<std::string> argv{"git"};
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = testsupport::run(argv, options);
      EXPECT_EQ(r.status, 0) << r.err;
      return r.out;
    };
    std::string text = c.text;
    if (const std::size_t sign = text.find('@'); sign != std::string::npos) text.replace(sign, 1, at);
    if (c.commondir) {
      git({"init", "-q", "main"}, at);
      git({"commit", "-q", "--allow-empty", "-m", "init"}, at + "/main");
      git({"worktree", "add", "-q", "../tree"}, at + "/main");
      fs::rename(at + "/main/.git", folder);
      fs::rename(folder + "/worktrees/tree", linked);
      write_file(tree + "/.git", "gitdir: ../linked\n");
      write_file(linked + "/commondir", text);
    } else {
      git({"init", "-q", "tree"}, at);
      fs::rename(tree + "/.git", folder);
      write_file(tree + "/.git", text);
    }
    const std::string git_dir = c.commondir ? linked : folder;
    EXPECT_EQ(git({"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"}, tree),
              git_dir + "\n" + folder + "\n")
        << "git itself reads another folder";
    std::optional<git::RepositoryPlace> place = git::repository_place(tree);
    ASSERT_TRUE(place);
    EXPECT_EQ(place->git_dir, git_dir);
    EXPECT_EQ(place->common_dir, folder);
    const std::string fifo = folder + "/config";
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string err;
    EXPECT_EQ(refusal_of({"status", "--porcelain"}, tree, git::GitKind::Change, &err),
              "git is not started: '" + git::shown(fifo) + "' is not a regular file")
        << err;
  }
}

// A git that never ends (a program in PATH standing for git) is ended at its bound once per kind: a second
// listing of the same folder starts no git while what git reads is unchanged, and says nothing again.
TEST_F(GitConfigFiles, AKindEndedAtItsBoundIsNotStartedAgain) {
  make_repo("held");
  const std::string bin = root_ + "/bin", starts = root_ + "/starts";
  fs::create_directories(bin);
  write_file(bin + "/git", "#!/bin/sh\necho \"$*\" >> '" + starts + "'\nexec sleep 1000\n");
  fs::permissions(bin + "/git", fs::perms::owner_all);
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  ScopedEnv shim("PATH", bin + ":" + path);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(block_on(git::tracked_files(repo_)).empty());
  const std::string first = read_file(starts);
  EXPECT_TRUE(block_on(git::tracked_files(repo_)).empty());
  EXPECT_THROW(block_on(git::run({"ls-files"}, {.cwd = repo_})), trelmont::spawn::TimedOut);
  const std::string err = testing::internal::GetCapturedStderr();
  // No git was started to be waited out, and the one bound was said once.
  EXPECT_EQ(read_file(starts), first);
  std::size_t lines = 0;
  for (std::size_t at = err.find("did not end within"); at != std::string::npos;
       at = err.find("did not end within", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;
  // What git reads changed: it is asked again.
  write_file(repo_ + "/.git/config", read_file(repo_ + "/.git/config") + "[x]\n\ty = 1\n");
  EXPECT_THROW(block_on(git::run({"config", "--list"}, {.cwd = repo_, .timeout = 500})),
               trelmont::spawn::TimedOut);
  EXPECT_NE(read_file(starts), first);
}

}  // namespace
