/*
 * Checks the source mounts at two levels: mount names and hint parsing are compared as plain
 * string results, while linking runs against real directory trees in a temporary directory. The
 * linking tests build a source and a run directory, drive the asynchronous job functions to
 * completion with block_on, then inspect the links and the manifest on disk. The fixture points
 * HOME into the temporary tree because the path check depends on it, so these tests change
 * process-wide state and must put it back.
 */
#include "job/engine/source_mounts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "job/paths.hpp"
#include "job/test_env.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using platform::block_on;

class SourceMountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value must be saved before setenv below replaces it, or TearDown would restore the
    // temporary home.
    saved_home_.save({"HOME"});
    // The directory has to exist: a missing path is refused anyway, which would hide whether the
    // hidden-entry rule works.
    fs::create_directories(dir_.file("home/.ssh"));
    ::setenv("HOME", dir_.file("home").c_str(), 1);
  }
  void TearDown() override { saved_home_.restore(); }
  testsupport::TempDir dir_;
  jobtest::SavedEnvironment saved_home_;
};

TEST(SourceHints, MountNamesAndParsing) {
  EXPECT_EQ(job::string_hash("abc"), -771846975);
  EXPECT_EQ(job::string_hash(""), 46947589);
  EXPECT_EQ(job::source_hint_mount_name("/srv/data/repo"), "repo-1783963983-530171240");
  // The double hyphen is the separator followed by the minus sign of a negative hash, -1784245793.
  EXPECT_EQ(job::source_hint_mount_name("/srv/data/notes"), "notes-272390462--1784245793");
  // The hash covers the path as spelled, so a trailing slash alone gives a different mount name.
  EXPECT_NE(job::source_hint_mount_name("/srv/data/repo/"), job::source_hint_mount_name("/srv/data/repo"));
  EXPECT_EQ(job::source_hint_mounted_relative_path("/srv/data/repo"),
            "mounted-sources/repo-1783963983-530171240");

  struct Case {
    const char* markdown;
    std::vector<std::string> paths;
  };
  // In the first case "-/b" lacks the space, "* /c" and "1. /d" use other markers, the second /a
  // is a duplicate, and /g sits in a later section, leaving /a and /e. The second case shows that
  // heading case and spacing do not matter and that a "###" heading does not end the section.
  const Case cases[] = {
      {"# Hints\n## Local Repository Follow-Up\n- /a\n-/b\n* /c\n1. /d\n   - /e   \n- /a\n## Other\n- /f\n"
       "## Local Repository Follow-Up\n- /g\n",
       {"/a", "/e"}},
      {"##   LOCAL REPOSITORY FOLLOW-UP  \n## local repository follow-up\n### sub\n- /x\n", {"/x"}},
      {"- /y\n## Elsewhere\n- /z\n", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(job::source_hint_followup_paths_from_markdown(c.markdown), c.paths) << c.markdown;
}

TEST_F(SourceMountsTest, EntriesAndHintedPathsAreLinkedWithAManifest) {
  std::string source = dir_.file("source"), run = dir_.file("run"), outside = dir_.file("outside/repo");
  fs::create_directories(source + "/wiki");
  testsupport::write_file(source + "/wiki/index.md", "wiki\n");
  testsupport::write_file(source + "/AGENTS.md", "agents\n");
  fs::create_directories(source + "/mounted-sources");
  // A marker file: the listing below must still hold just this name, proving that no link or
  // manifest reached the source.
  testsupport::write_file(source + "/mounted-sources/keep.txt", "keep\n");
  fs::create_directories(source + "/.ostrane/products/tarnwick");
  fs::create_directories(outside);
  fs::create_directories(dir_.file("odd|name"));
  fs::create_directories(run);
  testsupport::write_file(run + "/AGENTS.md", "run's own\n");
  std::string secret = source + "/.ostrane/products/tarnwick";
  std::string hidden = dir_.file("home/.ssh");
  std::string odd = dir_.file("odd|name");
  fs::create_directories(source + "/raw/bootstrap");
  testsupport::write_file(source + "/raw/bootstrap/SOURCE_HINTS.md",
                          "## Local Repository Follow-Up\n- " + outside + "\n- " + dir_.file("gone") +
                              "\n- " + secret + "\n- " + hidden + "\n- relative/path\n- " + odd + "\n");

  block_on(job::mount_source_workspace_entries(source, run));

  EXPECT_EQ(fs::read_symlink(run + "/wiki"), source + "/wiki");
  // raw exists in the source because the hints file was written beneath it.
  EXPECT_EQ(fs::read_symlink(run + "/raw"), source + "/raw");
  EXPECT_FALSE(fs::is_symlink(run + "/AGENTS.md"));
  EXPECT_EQ(testsupport::read_file(run + "/AGENTS.md"), "run's own\n");
  EXPECT_FALSE(fs::exists(run + "/skills"));
  EXPECT_FALSE(fs::is_symlink(run + "/mounted-sources"));
  std::vector<std::string> source_mounted;
  for (const auto& entry : fs::directory_iterator(source + "/mounted-sources"))
    source_mounted.push_back(entry.path().filename().string());
  EXPECT_EQ(source_mounted, (std::vector<std::string>{"keep.txt"}));

  EXPECT_EQ(fs::read_symlink(run + "/" + job::source_hint_mounted_relative_path(outside)), outside);
  EXPECT_EQ(fs::read_symlink(run + "/" + job::source_hint_mounted_relative_path(odd)), odd);
  // Each path fails a different rule: inside .ostrane, hidden in the home, not absolute, not
  // existing. is_symlink also detects a dangling link, which matters for the missing path.
  for (const std::string& refused : {secret, hidden, std::string("relative/path"), dir_.file("gone")})
    EXPECT_FALSE(fs::is_symlink(run + "/" + job::source_hint_mounted_relative_path(refused))) << refused;

  // The shown text is separate from the path because the table escapes "|", while the mount name
  // is derived from the unescaped path.
  auto row = [](const std::string& shown, const std::string& path, const char* status) {
    return "| `" + shown + "` | `" + job::source_hint_mounted_relative_path(path) + "` | " + status + " |\n";
  };
  std::string escaped_odd = dir_.file("odd\\|name");
  std::string expected =
      "# Mounted Source Hints\n\nTarnwick mounts external source hints here so isolated run worktrees can "
      "inspect them without reading absolute paths directly.\n\n| Original path | Mounted path | Status |\n"
      "| --- | --- | --- |\n" +
      row(outside, outside, "mounted") + row(dir_.file("gone"), dir_.file("gone"), "missing") +
      row(secret, secret, "missing") + row(hidden, hidden, "missing") +
      row("relative/path", "relative/path", "missing") + row(escaped_odd, odd, "mounted");
  // The mounted path column escapes "|" as well; the odd name's base name has none after the slug.
  EXPECT_EQ(testsupport::read_file(job::source_hint_mount_manifest_path(run)), expected);

  // The same text for both directories mounts nothing.
  std::string same = dir_.file("same");
  fs::create_directories(same + "/wiki");
  block_on(job::mount_source_workspace_entries(same, same));
  EXPECT_FALSE(fs::is_symlink(same + "/wiki/wiki"));
}

TEST_F(SourceMountsTest, RelativeDirectoriesStillGiveWorkingLinks) {
  std::string source = dir_.file("src-rel"), run = dir_.file("run-rel");
  fs::create_directories(source + "/skills");
  testsupport::write_file(source + "/skills/one.md", "one\n");
  fs::create_directories(run);
  // A relative link target resolves from the link's own directory, not the working directory, so
  // linking this source unchanged would dangle.
  std::string relative_source = fs::relative(source).string(), relative_run = fs::relative(run).string();
  block_on(job::mount_source_workspace_entries(relative_source, relative_run));
  EXPECT_EQ(testsupport::read_file(run + "/skills/one.md"), "one\n");
  EXPECT_TRUE(fs::read_symlink(run + "/skills").is_absolute());
}

// The home's dot entries are guarded as the program reads the home (HOME, else the password database): a
// HOME that names no usable home (empty, relative) links nothing, rather than guarding no home at all.
TEST_F(SourceMountsTest, TheHomeIsReadAsTheProgramReadsIt) {
  // This path exists, is absolute and is not hidden, so HOME alone decides the outcome in the rows
  // that use it.
  const std::string plain = dir_.file("plain");
  fs::create_directories(plain);
  struct Case {
    std::string name;
    // Every row must set a value, since the loop dereferences it unconditionally.
    std::optional<std::string> home;
    std::string path;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"a plain folder", dir_.file("home"), plain, true},
      {"a dot entry of the home", dir_.file("home"), dir_.file("home/.ssh"), false},
      {"an empty HOME", "", plain, false},
      {"a relative HOME", "home", plain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("HOME", c.home->c_str(), 1);
    // With no protected roots passed, a refusal can come only from the home check. HOME changes
    // between rows, so it must be read on each call.
    EXPECT_EQ(block_on(job::source_hint_path_allowed(c.path, {})), c.allowed);
  }
}

}  // namespace
