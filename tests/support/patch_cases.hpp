#pragma once
// Test helpers for the patch engine: directory trees as maps, the unified diffs that must give the same
// bytes as `patch -p1`, and `patch -p1` itself run on a directory.

#include <map>
#include <string>
#include <vector>

#include "support/run.hpp"

namespace testsupport {

using Tree = std::map<std::string, std::string>;  // relative path -> bytes

// Every regular file below `root` (symbolic links left out) with its bytes; empty where `root` is missing.
Tree read_tree(const std::string& root);
// Writes each file of `tree` below `root`, making the directories on the way.
void write_tree(const std::string& root, const Tree& tree);

// A set of files and a unified diff to apply to them.
struct PatchCase {
  std::string name;  // also a valid session id and path piece
  Tree files;
  std::string diff;
};
// Additions, removals, a rename, a hunk without changes (which patch refuses as malformed and the engine
// skips), CRLF lines, a file without a final newline and a git diff of three hunks.
const std::vector<PatchCase>& patch_cases();
// The name of the case patch refuses while the engine applies it as a no-op.
inline constexpr const char* kContextOnlyCase = "context-only";

// `patch -p1 -s --binary --no-backup-if-mismatch` in `dir` with `diff` on its input.
RunResult run_patch(const std::string& dir, const std::string& diff);

}  // namespace testsupport
