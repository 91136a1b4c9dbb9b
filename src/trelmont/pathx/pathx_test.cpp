/*
 * Checks the path functions mostly through tables of input and expected text, with edge cases such
 * as empty paths, bare roots, doubled slashes and surplus "..". The tests for relative and resolve
 * depend on the working directory, so they run inside in_directory, which switches it for the
 * whole process and then switches back. The last test removes that directory while standing in it,
 * to provoke the failures.
 */
#include "trelmont/pathx/pathx.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/error.hpp"
#include "support/run.hpp"

namespace pathx = trelmont::pathx;

namespace {

struct Case1 {
  std::string in, want;
};
struct Case2 {
  std::string a, b, want;
};

// `fn` returns a string, so functions that give views are wrapped in a lambda that copies the
// result. The name and the input are printed on failure, since all rows share one check.
void run_table(const char* name, const std::function<std::string(const std::string&)>& fn,
               std::initializer_list<Case1> cases) {
  for (const auto& c : cases) EXPECT_EQ(fn(c.in), c.want) << name << "(\"" << c.in << "\")";
}

TEST(Pathx, Normalize) {
  // "../../a/.." keeps its two leading ".." because only the "a" can be cancelled. "..x" is an
  // ordinary name, and the two-byte UTF-8 character shows that components are handled as plain
  // bytes.
  run_table("normalize", [](const std::string& p) { return pathx::normalize(p); },
            {{"", ""},
             {".", ""},
             {"./", ""},
             {"a/..", ""},
             {"/", "/"},
             {"//", "//"},
             {"///", "/"},
             {"//a/b", "//a/b"},
             {"///a", "/a"},
             {"a//b/./c/", "a/b/c"},
             {"../a", "../a"},
             {"a/../../b", "../b"},
             {"../../a/..", "../.."},
             {"/../a", "/a"},
             {"./a", "a"},
             {".hidden/..x", ".hidden/..x"},
             {"//a/../..", "//"},
             {"/a/b/../../..", "/"},
             {"x/\xC3\xA9/../y", "x/y"}});
}

TEST(Pathx, Join) {
  // Joining can fold to nothing: "a" and ".." give "", not ".".
  const Case2 cases[] = {{"a", "b", "a/b"}, {"a/", "b", "a/b"},
                         {"a", "/b", "/b"}, {"a", "//b", "//b"},
                         {"", "b", "b"},    {"a", "", "a"},
                         {"", "", ""},      {"/x", "../y", "/y"},
                         {"a", "..", ""},   {"/s/", "./t//u/", "/s/t/u"}};
  for (const auto& c : cases) EXPECT_EQ(pathx::join(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(Pathx, Dirname) {
  // A trailing "/" counts as a separator here, so "a/b/" gives "a/b", whereas basename ignores it
  // and gives "b".
  run_table("dirname", [](const std::string& p) { return pathx::dirname(p); },
            {{"a/b", "a"},
             {"a/b/", "a/b"},
             {"a//b", "a"},
             {"/a", "/"},
             {"/", "/"},
             {"//a", "//"},
             {"file", "."},
             {"", "."},
             {"a/b//", "a/b"}});
}

TEST(Pathx, BasenameExtStem) {
  // Copies the view while the path it points into is still alive.
  auto s = [](std::string_view v) { return std::string(v); };
  run_table("basename", [&](const std::string& p) { return s(pathx::basename(p)); },
            {{"a/b", "b"}, {"a/b/", "b"}, {"a//", ""}, {"/", ""}, {"", ""}, {"file", "file"}});
  run_table("ext", [&](const std::string& p) { return s(pathx::ext(p)); },
            {{"a/b.txt", ".txt"},
             {"a.tar.gz", ".gz"},
             {".bashrc", ".bashrc"},
             {"a.", "."},
             {"a", ""},
             {"a.b/c", ""},
             {"x.txt/", ""}});
  run_table("stem", [&](const std::string& p) { return s(pathx::stem(p)); },
            {{"a/b.txt", "b"}, {"a.tar.gz", "a.tar"}, {".bashrc", ""}, {"a.", "a"}, {"x.txt/", "x.txt"}});
}

TEST(Pathx, PartsAreViewsOfTheInput) {
  std::string p = "dir/name.txt";
  // Compares addresses, not text: "name.txt" starts at offset 4 of the input and ".txt" at offset
  // 8.
  EXPECT_EQ(pathx::basename(p).data(), p.data() + 4);
  EXPECT_EQ(pathx::stem(p).data(), p.data() + 4);
  EXPECT_EQ(pathx::ext(p).data(), p.data() + 8);
}

TEST(Pathx, IsAbsolute) {
  EXPECT_FALSE(pathx::is_absolute(""));
  EXPECT_FALSE(pathx::is_absolute("a/b"));
  EXPECT_TRUE(pathx::is_absolute("/"));
  EXPECT_TRUE(pathx::is_absolute("//x"));
}

// Runs `body` with the working directory `dir`, then returns to the previous one.
void in_directory(const std::string& dir, const std::function<void()>& body) {
  auto old = std::filesystem::current_path();
  // A failed ASSERT leaves only this helper, so `body` is skipped but the calling test goes on.
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  body();
  std::filesystem::current_path(old);
}

TEST(Pathx, Relative) {
  // Rows with relative paths give the same answer from any working directory, as both sides share
  // its components. "/a" to "//a" gives "." because the roots differ.
  const Case2 cases[] = {
      {"/a/b", "/a/c/d", "../c/d"}, {"/a", "/a", "."},       {"/a/b", "/a", ".."},
      {"/a", "/a/b/c", "b/c"},      {"x", "x/y", "y"},       {"/a/./b/..", "/a/c", "c"},
      {"/a", "//a", "."},           {"x/y", "z", "../../z"}, {"/a/\xC3\xA9", "/a/e", "../e"}};
  in_directory("/tmp", [&] {
    for (const auto& c : cases) EXPECT_EQ(pathx::relative(c.a, c.b), c.want) << c.a << " -> " << c.b;
    // A relative path is taken from the working directory.
    EXPECT_EQ(pathx::relative("/", "w"), "tmp/w");
  });
}

TEST(Pathx, Resolve) {
  testsupport::TempDir tmp;
  // canonical resolves symbolic links, so `dir` can match the reported working directory even when
  // the temporary directory is reached through a link.
  std::string dir = std::filesystem::canonical(tmp.path()).string();
  in_directory(dir, [&] {
    EXPECT_EQ(pathx::resolve("/a/../b"), "/b");
    // The ".." stays, because only absolute arguments are normalised.
    EXPECT_EQ(pathx::resolve("a/../b"), dir + "/a/../b");
  });
  // The base already ends in "/", so no second one is added.
  in_directory("/", [] { EXPECT_EQ(pathx::resolve("a"), "/a"); });
}

TEST(Pathx, RelativeAndResolveFailWithoutWorkingDirectory) {
  testsupport::TempDir tmp;
  in_directory(tmp.path(), [&] {
    // The process stays in the removed directory, which no longer has a path to report. The
    // directory must be empty for rmdir to succeed.
    ASSERT_EQ(::rmdir(tmp.path().c_str()), 0);
    EXPECT_THROW(pathx::relative("a", "b"), platform::Failure);
    EXPECT_THROW(pathx::resolve("a"), platform::Failure);
    // Absolute paths need no working directory.
    EXPECT_EQ(pathx::resolve("/x/./y"), "/x/y");
  });
}

}  // namespace
