#include "tools/glob_files/glob_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tools/test_support.hpp"
#include "tools/walk/git_sandbox.hpp"

namespace tools::glob_files {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::failure_of;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::text_of;

TEST(GlobFilesDesc, Golden) {
  EXPECT_EQ(testing::openai_json(create("/ws")),
            R"({"type":"function","function":{"name":"glob_files","description":"Find file paths by glob )"
            R"(pattern. Use this before reading files when you need a focused candidate set.","parameters":)"
            R"({"type":"object","properties":{"path":{"type":"string","description":"Directory to search )"
            R"(from, relative to the current working directory"},"pattern":{"type":"string","description":)"
            R"("Glob pattern to match, supporting *, ?, and **"},"max_results":{"type":"integer",)"
            R"("description":"Maximum number of matching paths to return","minimum":1},"respect_gitignore":)"
            R"({"type":"boolean","description":"Whether to skip paths ignored by git"},"include_hidden":)"
            R"({"type":"boolean","description":"Whether to include hidden files and directories"},)"
            R"("include_directories":{"type":"boolean","description":"Whether matching directories should )"
            R"(also be returned"}},"required":["pattern"]}}})");
}

TEST(GlobMatches, Table) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"*.ts", "a.ts", true},
      {"*.ts", "src/a.ts", false},
      {"**/*.ts", "a.ts", true},
      {"**/*.ts", "src/deep/a.ts", true},
      {"*", "a", true},
      {"*", "src/a", false},
      {"**", "src/a/b", true},
      {"src/**", "src", true},
      {"src/**", "src/a/b", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "a/c", false},
      {"./a", "a", false},
      {"/src/*.c", "src/x.c", true},
      {"src//*.c/", "src/x.c", true},
      {"  *.md\t", "a.md", true},
      {"*.md", " a.md", true},
      {"", "a", false},
      {"   ", "a", false},
      {"[ab].c", "[ab].c", true},
      {"[ab].c", "a.c", false},
      {"*é?", "xéü", true},
      {"?", "é", true},
      {"A*", "a", false},
      {"**/b/**/c", "a/b/x/y/c", true},
      {"**/b/**/c", "a/b", false},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaa", false},
      {"a**b", "axyb", true},
      {"a**b", "ax/yb", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_matches(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
  EXPECT_TRUE(is_hidden_path("a/.b/c"));
  EXPECT_FALSE(is_hidden_path("a/b.c/../d"));
}

class GlobFilesTest : public testing::GitSandbox {
 protected:
  std::string glob(const std::string& args) { return text_of(call(create(root_), args)); }
};

TEST_F(GlobFilesTest, WalkOrderHiddenGitAndIgnoredEntriesInARepository) {
  git_init(root_);
  put(".gitignore", "build/\n*.log\n");
  for (const char* f : {"b.md", "aa.md", "README.md", "x.log", "build/c.md", "docs/z.md", "docs/sub/y.md",
                        "docs/a.txt", ".env.md", ".github/w.md", "zz/q.md"})
    put(f);
  // Per directory: shorter names first, then code units; a directory's matches where it sorts.
  EXPECT_EQ(glob(R"({"pattern":"**/*.md"})"),
            R"({"root":".","pattern":"**/*.md","matches":["zz/q.md","b.md","docs/sub/y.md","docs/z.md",)"
            R"("aa.md","README.md"],"total_matches":6,"truncated":false,"respect_gitignore":true})");
  // Hidden entries on request; .git stays out while git-ignore filtering is on.
  EXPECT_EQ(glob(R"({"pattern":"**/*","include_hidden":true,"path":"."})"),
            R"({"root":".","pattern":"**/*","matches":["zz/q.md","b.md","docs/sub/y.md","docs/z.md",)"
            R"("docs/a.txt","aa.md",".env.md",".github/w.md","README.md",".gitignore"],"total_matches":10,)"
            R"("truncated":false,"respect_gitignore":true})");
  // Without the filter: ignored files come back and .git is walked like any hidden directory.
  tool::AgentResult all =
      call(create(root_), R"({"pattern":"**","respect_gitignore":false,"include_hidden":true})");
  ASSERT_TRUE(all.ok()) << failure_of(all);
  EXPECT_THAT(text_of(all), HasSubstr(R"("x.log")"));
  EXPECT_THAT(text_of(all), HasSubstr(R"("build/c.md")"));
  EXPECT_THAT(text_of(all), HasSubstr(R"(".git/HEAD")"));
  EXPECT_EQ(all.value().json.at("respect_gitignore"), false);
  EXPECT_THAT(glob(R"({"pattern":"**","respect_gitignore":false})"), ::testing::Not(HasSubstr(".git")));
}

TEST_F(GlobFilesTest, LimitCountsEveryMatch) {
  git_init(root_);
  for (int i = 0; i < 205; ++i) put("f/" + std::to_string(1000 + i) + ".c");
  tool::AgentResult r = call(create(root_), R"({"pattern":"**/*.c"})");
  ASSERT_TRUE(r.ok()) << failure_of(r);
  EXPECT_EQ(r.value().json.at("matches").as_array().size(), 200u);
  EXPECT_EQ(r.value().json.at("matches").as_array()[199], "f/1199.c");
  EXPECT_EQ(r.value().json.at("total_matches"), 205);
  EXPECT_EQ(r.value().json.at("truncated"), true);
  for (const char* limit : {"0", "-5", "1"}) {
    EXPECT_EQ(glob(std::string(R"({"pattern":"**/*.c","max_results":)") + limit + "}"),
              R"({"root":".","pattern":"**/*.c","matches":["f/1000.c"],"total_matches":205,"truncated":true,)"
              R"("respect_gitignore":true})")
        << limit;
  }
  EXPECT_EQ(call(create(root_), R"({"pattern":"**/*.c","max_results":7.9})")
                .value()
                .json.at("matches")
                .as_array()
                .size(),
            7u);
}

TEST_F(GlobFilesTest, DirectoriesOnlyWhenAskedAndLinksNeverEntered) {
  put("src/a.c");
  put("src/lib/b.c");
  put("other/c.c");
  fs::create_symlink(at("other"), at("src/link"));
  EXPECT_EQ(
      glob(R"({"pattern":"src/**","respect_gitignore":false})"),
      R"({"root":".","pattern":"src/**","matches":["src/a.c","src/lib/b.c","src/link"],"total_matches":3,)"
      R"("truncated":false,"respect_gitignore":false})");
  EXPECT_EQ(
      glob(R"({"pattern":"src/**","respect_gitignore":false,"include_directories":true})"),
      R"({"root":".","pattern":"src/**","matches":["src","src/a.c","src/lib","src/lib/b.c","src/link"],)"
      R"("total_matches":5,"truncated":false,"respect_gitignore":false})");
  // A link given as the path is followed; its root is shown as given.
  EXPECT_EQ(glob(R"({"pattern":"*","path":"src/link","respect_gitignore":false})"),
            R"({"root":"src/link","pattern":"*","matches":["c.c"],"total_matches":1,"truncated":false,)"
            R"("respect_gitignore":false})");
}

TEST_F(GlobFilesTest, OutsideARepositoryNothingIsFilteredAndTheFlagIsFalse) {
  put("a.log");
  put(".gitignore", "*.log\n");
  EXPECT_EQ(glob(R"({"pattern":"*.log"})"),
            R"({"root":".","pattern":"*.log","matches":["a.log"],"total_matches":1,"truncated":false,)"
            R"("respect_gitignore":false})");
}

TEST_F(GlobFilesTest, RootsRelativeToTheWorkingDirectory) {
  put("ws/a.txt");
  put("elsewhere/b.txt");
  auto tool = create(at("ws"));
  EXPECT_EQ(text_of(call(tool, R"({"pattern":"*","path":"../elsewhere","respect_gitignore":false})")),
            R"({"root":"../elsewhere","pattern":"*","matches":["b.txt"],"total_matches":1,"truncated":false,)"
            R"("respect_gitignore":false})");
  EXPECT_EQ(
      text_of(call(tool, R"({"pattern":"  ","path":"","respect_gitignore":false})")),
      R"({"root":".","pattern":"  ","matches":[],"total_matches":0,"truncated":false,"respect_gitignore":false})");
  put("home-dir/h.txt");
  ::setenv("HOME", at("home-dir").c_str(), 1);
  EXPECT_EQ(
      text_of(call(tool, R"({"pattern":"*.txt","path":"~/","respect_gitignore":false})")),
      R"({"root":"../home-dir","pattern":"*.txt","matches":["h.txt"],"total_matches":1,"truncated":false,)"
      R"("respect_gitignore":false})");
}

TEST_F(GlobFilesTest, Errors) {
  put("file.txt");
  auto tool = create(root_);
  for (const char* args :
       {R"({"path":"."})", R"({"pattern":"*","max_results":"3"})", R"({"pattern":null})",
        R"({"pattern":"*","include_hidden":1})", R"(["*"])", R"({"pattern":"*","max_results":1e12})"})
    EXPECT_EQ(failure_of(call(tool, args)), "Error: 'pattern' parameter is required") << args;
  EXPECT_THAT(failure_of(call(tool, R"({"pattern":"*","path":"file.txt"})")),
              ::testing::AllOf(StartsWith("Error running glob_files: "),
                               HasSubstr("glob_files path must be a directory")));
  EXPECT_THAT(
      failure_of(call(tool, R"({"pattern":"*","path":"missing"})")),
      ::testing::AllOf(StartsWith("Error running glob_files: "), HasSubstr("No such file or directory")));
  if (::geteuid() != 0) {
    put("locked/x");
    fs::permissions(at("locked"), fs::perms::none);
    EXPECT_THAT(failure_of(call(tool, R"({"pattern":"**","respect_gitignore":false})")),
                ::testing::AllOf(StartsWith("Error running glob_files: "), HasSubstr("Permission denied")));
    fs::permissions(at("locked"), fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace tools::glob_files
