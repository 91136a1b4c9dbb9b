#include "tools/walk/tree.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/pace.hpp"
#include "tools/walk/git_sandbox.hpp"
#include "tools/walk/ignore_rules.hpp"

namespace tools::walk {
namespace {

namespace fs = std::filesystem;

constexpr int kRandomRounds = 60;

// Every entry of the walk in walk order, with what git says of it: "path" kept, "path -" ignored, "path ?"
// unanswered.
std::string flatten(const Tree& tree) {
  std::string out;
  std::function<void(const Node&)> visit = [&](const Node& node) {
    for (const Entry& e : node.entries) {
      out += e.relative;
      out += e.unanswered ? " ?" : e.ignored ? " -" : "";
      out += '\n';
      if (e.child != 0) visit(tree.nodes[e.child]);
    }
  };
  visit(tree.nodes[0]);
  return out;
}

std::string ignored_only(const std::string& flat) {
  std::string out;
  for (std::size_t start = 0; start < flat.size();) {
    std::size_t end = flat.find('\n', start);
    std::string line = flat.substr(start, end - start);
    if (line.ends_with(" -")) out += line.substr(0, line.size() - 2) + " ";
    start = end + 1;
  }
  return out;
}

class WalkRulesTest : public testing::GitSandbox {
 protected:
  void SetUp() override {
    GitSandbox::SetUp();
    if (const char* x = ::getenv("XDG_CONFIG_HOME")) old_xdg_ = x;
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    if (old_xdg_) ::setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
    GitSandbox::TearDown();
  }

  static Tree walk(const std::string& root, const std::string& cwd, bool in_process) {
    Options options;
    options.git_cwd = cwd;
    options.rules_in_process = in_process;
    options.drop = [](const Entry& e) { return e.name == ".git"; };
    return platform::block_on(list_tree(root, options));
  }

  std::optional<std::string> old_xdg_;
};

struct Case {
  const char* name;
  std::vector<std::pair<const char*, const char*>> files;  // path, content
  const char* script;     // run in the repository after the files are written
  const char* walk_from;  // the walk's root below the repository ("" the top)
  const char* git_from;   // git's working directory below the repository
  const char* ignored;    // what git ignores, in walk order
  bool all_here;          // every untracked entry is decided without git
};

// Each case is a fresh repository; the walk that works the rules out itself must give exactly the answers
// of the walk that asks git for every untracked entry, and the ignored entries listed.
TEST_F(WalkRulesTest, RulesWorkedOutInTheWalkGiveGitsAnswers) {
  const std::vector<Case> cases = {
      {"negation",
       {{".gitignore", "*.log\n!keep.log\n"},
        {"a.log", ""},
        {"keep.log", ""},
        {"s/b.log", ""},
        {"s/keep.log", ""}},
       "",
       "",
       "",
       "s/b.log a.log ",
       true},
      {"directory only",
       {{".gitignore", "build/\ndoc\n"},
        {"build/x", ""},
        {"s/build/y", ""},
        {"t/build", "a file\n"},
        {"doc", ""},
        {"d/doc/z", ""}},
       "",
       "",
       "",
       "d/doc s/build doc build ",
       true},
      {"nested .gitignore",
       {{".gitignore", "*.tmp\n"},
        {"a.tmp", ""},
        {"sub/.gitignore", "!special.tmp\n*.txt\n"},
        {"sub/special.tmp", ""},
        {"sub/other.tmp", ""},
        {"sub/b.txt", ""},
        {"sub/deep/c.txt", ""},
        {"other/d.txt", ""}},
       "",
       "",
       "",
       "sub/deep/c.txt sub/b.txt sub/other.tmp a.tmp ",
       true},
      {"info/exclude",
       {{"a.secret", ""}, {"x/b.secret", ""}, {"top-only", ""}, {"x/top-only", ""}},
       "printf '*.secret\\n/top-only\\n' > .git/info/exclude",
       "",
       "",
       "x/b.secret a.secret top-only ",
       true},
      {"excludes file in HOME's default place",
       {{"a.bak", ""}, {"k/b.bak", ""}, {".gitignore", "!k/b.bak\n"}},
       "mkdir -p \"$HOME/.config/git\" && printf '*.bak\\n' > \"$HOME/.config/git/ignore\"",
       "",
       "",
       "a.bak ",
       true},
      {"core.excludesFile",
       {{"a.swp", ""}, {"q/b.swp", ""}, {"a.bak", ""}},
       "printf '*.swp\\n' > \"$HOME/excludes\" && git config core.excludesFile \"$HOME/excludes\"",
       "",
       "",
       "q/b.swp a.swp ",
       true},
      {"core.excludesFile under ~",
       {{"a.swo", ""}, {"q/b.swo", ""}, {".gitignore", "!q/b.swo\n"}},
       "printf '*.swo\\n' > \"$HOME/excludes-home\" && git config core.excludesFile '~/excludes-home'",
       "",
       "",
       "a.swo ",
       true},
      {"untracked ignored directory holding a tracked file",
       {{".gitignore", "vendor/\n"},
        {"vendor/tracked.c", ""},
        {"vendor/untracked.c", ""},
        {"vendor/sub/u.c", ""},
        {"other/vendor/x.c", ""}},
       "git add -f vendor/tracked.c",
       "",
       "",
       "other/vendor vendor/sub vendor/untracked.c ",
       true},
      {"anchors and double stars",
       {{".gitignore", "/root.txt\na/**/z\n**/deep\nx/*/y\ndoc/*.md\n*.o/\nfoo**bar\nm/**\n"},
        {"root.txt", ""},
        {"s/root.txt", ""},
        {"a/z", ""},
        {"a/b/c/z", ""},
        {"b/a/z", ""},
        {"p/q/deep/f", ""},
        {"deep", ""},
        {"x/1/y", ""},
        {"x/1/2/y", ""},
        {"doc/r.md", ""},
        {"doc/s/t.md", ""},
        {"k.o/f", ""},
        {"l.o", ""},
        {"foozbar", ""},
        {"foo/bar", ""},
        {"m/n", ""},
        {"m2/n", ""}},
       "",
       "",
       "",
       "a/b/c/z a/z m/n p/q/deep x/1/y doc/r.md k.o deep foozbar root.txt ",
       true},
      {"blank lines, comments, trailing spaces, CRLF, a byte order mark",
       {{".gitignore",
         "\xEF\xBB\xBF"
         "bom.txt\r\n\n# c.txt\nspace.txt   \n #lead\n"},
        {"bom.txt", ""},
        {"c.txt", ""},
        {"space.txt", ""},
        {" #lead", ""}},
       "",
       "",
       "",
       " #lead bom.txt space.txt ",
       true},
      {"re-including below an excluded directory",
       {{".gitignore", "dir/\n!dir/keep\nall/*\n!all/keep\n"},
        {"dir/keep", ""},
        {"dir/other", ""},
        {"all/keep", ""},
        {"all/other", ""}},
       "",
       "",
       "",
       "all/other dir ",
       true},
      {"patterns and names left to git",
       {{".gitignore", "[ab].c\n"},
        {"a.c", ""},
        {"c.c", ""},
        {"sub/.gitignore", "\\#hash\n"},
        {"sub/#hash", ""}},
       "",
       "",
       "",
       "a.c sub/#hash ",
       false},
      // git matches such a name against the index as a pattern: "a[1].txt" meets the tracked "a1.txt", so git
      // calls it not ignored.
      {"names git reads as patterns",
       {{".gitignore", "*.txt\n"},
        {"a[1].txt", ""},
        {"st*r.txt", ""},
        {"plain.txt", ""},
        {"a1.txt", ""},
        {"w*/b.txt", ""},
        {"wz/b.txt", ""}},
       "git add -f a1.txt wz/b.txt",
       "",
       "",
       "st*r.txt plain.txt ",
       false},
      {"a nested repository uses the outer rules",
       {{".gitignore", "*.log\n"}, {"nested/a.log", ""}, {"nested/.gitignore", "*.c\n"}, {"nested/b.c", ""}},
       "git -C nested init -q .",
       "",
       "",
       "nested/b.c nested/a.log ",
       true},
      // git holds a submodule as an entry of its own (never ignored) and answers nothing below it.
      {"a submodule",
       {{".gitignore", "*.log\nsub/\n"}, {"sub/a.log", ""}, {"sub/b.txt", ""}, {"c.log", ""}},
       "git -C sub init -q . && git -C sub commit -q --allow-empty -m x && "
       "git update-index --add --cacheinfo 160000,$(git -C sub rev-parse HEAD),sub",
       "",
       "",
       "c.log ",
       false},
      {"a walk inside a submodule",
       {{".gitignore", "*.log\n"}, {"sub/a.log", ""}, {"sub/b.txt", ""}},
       "git -C sub init -q . && git -C sub commit -q --allow-empty -m x && "
       "git update-index --add --cacheinfo 160000,$(git -C sub rev-parse HEAD),sub",
       "sub",
       "",
       "",
       false},
      // Below a submodule its own rule files decide, as its own git does there.
      {"a submodule's own rule files",
       {{".gitignore", "*.log\n"},
        {"sub/.gitignore", "x.txt\n"},
        {"sub/x.txt", ""},
        {"sub/a.log", ""},
        {"c.log", ""}},
       "git -C sub init -q . && git -C sub commit -q --allow-empty -m x && "
       "git update-index --add --cacheinfo 160000,$(git -C sub rev-parse HEAD),sub",
       "",
       "",
       "sub/x.txt c.log ",
       false},
      {"a walk inside a submodule with rule files of its own",
       {{".gitignore", "*.log\n"}, {"sub/.gitignore", "x.txt\n"}, {"sub/x.txt", ""}, {"sub/a.log", ""}},
       "git -C sub init -q . && git -C sub commit -q --allow-empty -m x && "
       "git update-index --add --cacheinfo 160000,$(git -C sub rev-parse HEAD),sub",
       "sub",
       "",
       "x.txt ",
       false},
      {"a walk inside an excluded directory",
       {{".gitignore", "out/\n"}, {"out/a", ""}, {"out/b/c", ""}, {"out/.gitignore", "!a\n"}},
       "",
       "out",
       "",
       "a b .gitignore ",
       true},
      // A line of more than two "**" is left to git (its matching could take very long here).
      {"a line of many double stars",
       {{".gitignore", "**/a/**/b/**/c.log\n"}, {"a/x/b/y/c.log", ""}, {"a/c.log", ""}},
       "",
       "",
       "",
       "a/x/b/y/c.log ",
       false},
      {"walk and git below the top",
       {{".gitignore", "*.o\nw/sub/\n"},
        {"w/.gitignore", "!keep.o\n"},
        {"w/keep.o", ""},
        {"w/x.o", ""},
        {"w/sub/f", ""},
        {"w/t/g.o", ""},
        {"w/t/h", ""}},
       "git add -f w/t/h",
       "w",
       "w",
       "t/g.o sub x.o ",
       false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string repo = root_ + "/case" + std::to_string(i);
    fs::create_directories(repo);
    git_init(repo);
    for (const auto& [path, content] : c.files) put("case" + std::to_string(i) + "/" + path, content);
    if (*c.script) sh(c.script, repo);
    const std::string root = *c.walk_from ? repo + "/" + c.walk_from : repo;
    const std::string cwd = *c.git_from ? repo + "/" + c.git_from : repo;
    const Tree by_git = walk(root, cwd, false);
    const Tree here = walk(root, cwd, true);
    EXPECT_EQ(flatten(here), flatten(by_git));
    EXPECT_EQ(ignored_only(flatten(by_git)), c.ignored);
    EXPECT_LE(here.git_questions, by_git.git_questions);
    if (c.all_here) EXPECT_EQ(here.git_questions, 0u);
    ::unlink((home_.path() + "/.config/git/ignore").c_str());
  }
}

// Rule files drawn at random (a fixed seed) over one tree with tracked files in it: every draw gives the
// answers git gives.
TEST_F(WalkRulesTest, RandomRulesGiveGitsAnswers) {
  git_init(root_);
  for (const char* f : {"a.c", "ab", "ba.c", "x/a.c", "x/ab", "x/y/ab", "x/y/z.c", "y/x/a.c", "y/ab/c",
                        "z/x/y/w", "q/a.c/b", "x/b/a.c"})
    put(f, "");
  sh("git add -f x/ab y/x/a.c && git commit -qm init", root_);
  const std::vector<std::string> parts = {"a",   "b",  "x",   "y",    "z",  "ab", "a.c", "*",
                                          "**",  "?",  "*.c", "a*",   "*b", "?b", "a**", "**a",
                                          "***", "*?", "x*y", "**b*", " a", "a "};
  std::mt19937 rng(20261228);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto line = [&] {
    std::string l = pick(4) == 0 ? "!" : "";
    if (pick(4) == 0) l += "/";
    for (std::size_t k = 0, n = 1 + pick(4); k < n; ++k) l += (k ? "/" : "") + parts[pick(parts.size())];
    if (pick(4) == 0) l += "/";
    return l + "\n";
  };
  // A line of more than two runs of "**" is left to git; every other draw is decided in the walk.
  auto left_to_git = [](const std::string& l) {
    std::size_t runs = 0;
    for (std::size_t i = 0; i + 1 < l.size(); ++i)
      if (l[i] == '*' && l[i + 1] == '*' && (i == 0 || l[i - 1] != '*')) ++runs;
    return runs > 2;
  };
  std::size_t here = 0, decidable = 0;
  for (int round = 0; round < kRandomRounds; ++round) {
    std::string drawn;
    bool all_decidable = true;
    for (const char* file : {".gitignore", "x/.gitignore", "y/.gitignore"}) {
      std::string text;
      for (std::size_t k = 0, n = pick(6); k < n; ++k) {
        const std::string l = line();
        all_decidable = all_decidable && !left_to_git(l);
        text += l;
      }
      put(file, text);
      drawn += std::string(file) + ":\n" + text;
    }
    const Tree by_git = walk(root_, root_, false);
    const Tree in_walk = walk(root_, root_, true);
    ASSERT_EQ(flatten(in_walk), flatten(by_git)) << drawn;
    here += in_walk.git_questions == 0;
    decidable += all_decidable;
  }
  EXPECT_EQ(here, decidable);
  EXPECT_GE(decidable, static_cast<std::size_t>(kRandomRounds) / 2);
}

// The walk's work on a large level's entries (here the caller's filter) runs on the worker pool, never on
// the loop's thread (a small level's runs on the loop, where it is cheapest), and a cancel of the walk stops
// it at the next entry: the filter waits until the cancel was sent, then each entry takes a millisecond, and
// the walk of 2,000 entries ends long before the last.
TEST_F(WalkRulesTest, EntriesAreFilteredOffTheLoopAndACancelStopsAtTheNextOne) {
  git_init(root_);
  put(".gitignore", "*.tmp\n");
  constexpr int kEntries = 2000;
  for (int i = 0; i < kEntries; ++i) put("d/f" + std::to_string(i), "");
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::atomic<int> filtered{0};
  std::atomic<int> on_loop{0};
  std::atomic<bool> cancel_sent{false};
  bool cancelled = false;
  Options options;
  options.git_cwd = root_;
  options.drop = [&](const Entry& e) {
    // The root's level (three entries) is small enough to be filtered on the loop, where it is cheapest;
    // the level of d's entries never is.
    if (std::this_thread::get_id() == loop_thread && e.relative.starts_with("d/")) ++on_loop;
    if (e.relative.starts_with("d/") && filtered++ == 0) {
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
      while (!cancel_sent && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return e.name == ".git";
  };
  // Cancels the group once the filter has met the first entry of d.
  auto cancel_when_filtering = [](platform::TaskGroup* group, std::atomic<int>* seen,
                                  std::atomic<bool>* sent) -> platform::Task<void> {
    while (*seen == 0) co_await platform::sleep_ms(1);
    group->cancel();
    *sent = true;
  };
  auto walk_tree = [](std::string root, Options o) -> platform::Task<void> {
    co_await list_tree(std::move(root), std::move(o));
  };
  platform::TaskGroup group;
  platform::block_on([](platform::TaskGroup* g, platform::Task<void> walk,
                        platform::Task<void> canceller) -> platform::Task<void> {
    g->spawn(std::move(walk));
    g->spawn(std::move(canceller));
    co_await g->wait();
  }(&group, walk_tree(root_, options), cancel_when_filtering(&group, &filtered, &cancel_sent)));
  cancelled = group.cancelled();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(on_loop.load(), 0);
  EXPECT_GT(filtered.load(), 0);
  EXPECT_LT(filtered.load(), kEntries / 2) << "the walk went on after its cancel";
}

// The wildcard matcher against the cases where git's shortcuts decide (runs of stars, a star before a slash
// or a literal).
TEST(WalkWildMatch, Table) {
  struct Row {
    const char* pattern;
    const char* text;
    bool pathname, match;
  };
  for (const Row& r : std::vector<Row>{
           {"*.c", "a.c", true, true},
           {"*.c", "d/a.c", true, false},
           {"*.c", "d/a.c", false, true},
           {"**/a.c", "a.c", true, true},
           {"**/a.c", "x/y/a.c", true, true},
           {"a/**/b", "a/b", true, true},
           {"a/**/b", "a/x/y/b", true, true},
           {"a/**", "a/x/y", true, true},
           {"a/**", "a", true, false},
           {"a**b", "axb", true, true},
           {"a**b", "a/b", true, false},
           {"x/*/y", "x/1/y", true, true},
           {"x/*/y", "x/1/2/y", true, false},
           {"?", "/", true, false},
           {"?", "/", false, true},
           {"a*", "a/b", true, false},
           {"***/b", "x/b", true, true},
           {"a/***", "a/b/c", true, true},
           {"*a*a*", "bababa", true, true},
           {"*a*a*", "ba", true, false},
           {"", "", true, true},
           {"*", "", true, true},
       })
    EXPECT_EQ(wild_match(r.pattern, r.text, r.pathname), r.match) << r.pattern << " " << r.text;
  EXPECT_FALSE(parse_ignore_list("[ab]\n", ""));
  EXPECT_FALSE(parse_ignore_list("\\!x\n", ""));
  EXPECT_TRUE(parse_ignore_list("# [not a pattern] \\\n", ""));
  EXPECT_FALSE(parse_ignore_list(std::string_view("a\0b\n", 4), ""));
}

// A rule of many stars before literals against a name it does not match, where each star's literal is found
// again and again (as a fuzzer found it): each place of the pattern and the name is tried once, so the answer
// comes at once, where trying every split of the name again took seconds at six groups and minutes at ten.
TEST(WalkWildMatch, ManyStarsCostNoMoreThanTheirPlaces) {
  std::string pattern = "??";
  std::string text;
  for (int i = 0; i < 10; ++i) {
    pattern += "*\xff\xff\xff\xff*\xff\xff???";
    text += std::string(11, '\xff') + "~";
  }
  text += "{\na\na";
  const double start = testsupport::thread_cpu_ms();
  EXPECT_FALSE(wild_match(pattern, text, true));
  EXPECT_FALSE(wild_match(pattern, text, false));
  EXPECT_TRUE(wild_match("??*\xff~*", text, true));
  // CPU time, which a loaded machine does not stretch: far past what these few thousand places need (also in
  // the sanitizer build), far below the backtracking's minutes.
  EXPECT_LT(testsupport::thread_cpu_ms() - start, 20000.0) << "ms of CPU time";
}

}  // namespace
}  // namespace tools::walk
