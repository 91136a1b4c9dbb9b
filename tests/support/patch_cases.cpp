/*
 * Moves file trees between disk and maps keyed by relative path, holds the table of diffs to try
 * on them, and runs `patch` on a directory so its result can be read back and compared.
 */
#include "support/patch_cases.hpp"

#include <filesystem>

namespace fs = std::filesystem;

namespace testsupport {

Tree read_tree(const std::string& root) {
  Tree out;
  if (!fs::exists(root)) return out;
  // A link to a file would pass is_regular_file, which follows it, so links are ruled out
  // separately.
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && !entry.is_symlink())
      out[fs::relative(entry.path(), root).string()] = read_file(entry.path().string());
  return out;
}

// An empty tree makes nothing, not even `root`; read_tree gives a missing root as an empty map
// too.
void write_tree(const std::string& root, const Tree& tree) {
  for (const auto& [path, bytes] : tree) {
    fs::create_directories(fs::path(root + "/" + path).parent_path());
    write_file(root + "/" + path, bytes);
  }
}

const std::vector<PatchCase>& patch_cases() {
  static const std::vector<PatchCase> cases{
      {"added", {{"keep.md", "k\n"}}, "--- /dev/null\n+++ b/new/dir/a.md\n@@ -0,0 +1,2 @@\n+one\n+two\n"},
      {"removed",
       {{"gone.md", "x\ny\n"}, {"keep.md", "k\n"}},
       "--- a/gone.md\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-x\n-y\n"
       "--- a/keep.md\n+++ b/keep.md\n@@ -1 +1 @@\n-k\n+K\n"},
      {"renamed",
       {{"old.md", "body\n"}},
       "--- a/old.md\n+++ /dev/null\n@@ -1 +0,0 @@\n-body\n--- /dev/null\n+++ b/moved/new.md\n@@ -0,0 "
       "+1 @@\n+body\n"},
      {kContextOnlyCase, {{"c.md", "a\nb\n"}}, "--- a/c.md\n+++ b/c.md\n@@ -1,2 +1,2 @@\n a\n b\n"},
      {"crlf",
       {{"w.txt", "a\r\nb\r\nc\r\n"}},
       "--- a/w.txt\r\n+++ b/w.txt\r\n@@ -1,3 +1,3 @@\r\n a\r\n-b\r\n+B\r\n c\r\n"},
      {"no-trailing-newline",
       {{"n.txt", "a\nb\nc"}},
       "--- a/n.txt\n+++ b/n.txt\n@@ -1,2 +1,2 @@\n-a\n+A\n b\n"},
      {"three-hunks",
       {{"m.md", "1\n2\n3\n4\n5\n6\n7\n8\n9\n"}},
       "diff --git a/m.md b/m.md\nindex 1..2 100644\n--- a/m.md\n+++ b/m.md\n@@ -1,2 +1,2 "
       "@@\n-1\n+one\n 2\n"
       "@@ -4,3 +4,3 @@\n 4\n-5\n+five\n 6\n@@ -9 +9 @@\n-9\n+nine\n"},
  };
  return cases;
}

RunResult run_patch(const std::string& dir, const std::string& diff) {
  RunOptions options;
  options.cwd = dir;
  options.input = diff;
  // `-p1` strips a/ and b/, `--binary` keeps the CR bytes, and an inexact match leaves no .orig
  // file for read_tree to pick up.
  return run({"patch", "-p1", "-s", "--binary", "--no-backup-if-mismatch"}, options);
}

}  // namespace testsupport
