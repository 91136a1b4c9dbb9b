#pragma once
// The directory walk shared by glob_files and search_files. The tree below a root is listed level by level:
// the directories of one level are listed side by side on the worker pool and the git-ignore answers for all
// their entries are asked of the walk's one `git check-ignore` process in a few large batches, except those
// that need not be: tracked files and the directories holding them (git never ignores those), and the
// untracked entries whose answer the walk works out from the rule files itself (ignore_rules.hpp). Ignored
// directories, and those the caller's filter drops, are not entered. The caller then visits the result in
// walk order (depth first; within a directory by name length, then by UTF-16 code units) and sees what a
// one-entry-at-a-time walk would have seen, including which listing failed first.
//
// Symbolic links are reported as links and never entered, so the walk stays inside the root's tree.
//
// A submodule (a directory the index holds as an entry of its own, or whose ".git" is a file) is walked as
// the repository it is, with git run in it: its own .gitignore files, info/exclude and index decide below it,
// as git decides there (the superproject's git answers nothing for a path inside a submodule). So does a
// root inside a submodule. Where git cannot be asked (not on PATH, or held at its bound in the working
// directory) the walk runs no git and the project's own rule files decide (ignore_rules.hpp).
//
// The listing and all work whose cost grows with the tree (the rules, the caller's filter, the next level)
// run on the worker pool, so the loop serves other tasks while a large tree is walked; a cancel of the walk
// stops that work at its next entry.

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "platform/loop/async.hpp"
#include "trelmont/fsx/fsx.hpp"

namespace tools::walk {

struct Entry {
  std::string name;      // the bare name, ill-formed UTF-8 replaced by U+FFFD
  std::string path;      // the directory's path joined with `name`
  std::string os_path;   // the same path with the name's own bytes, for opening the entry
  std::string relative;  // relative to the root ("a/b"), `name` for an entry of the root
  trelmont::fsx::FileKind kind = trelmont::fsx::FileKind::Other;  // of the entry itself, links not followed
  bool ignored = false;                                           // git ignores it
  bool unanswered = false;                                        // git could not answer for it
  std::size_t child = 0;  // for an entered directory: the index of its node (0: not entered)
};

struct Node {
  std::vector<Entry> entries;  // the listing after the caller's filter, in walk order
  std::exception_ptr error;    // the listing failed (entries then empty)
};

struct Tree {
  std::vector<Node> nodes;        // nodes[0] is the root
  std::size_t git_questions = 0;  // how many entries were asked of git check-ignore
  // git could not be asked (not on PATH, or held at its bound in the working directory): the walk's own
  // reading of the project's rule files decided what it could (see ignore_rules.hpp, repository_rules).
  bool without_git = false;
};

// How many entries the tree holds, over all its nodes.
std::size_t entry_count(const Tree& tree);

struct Options {
  bool respect_gitignore = true;
  std::string git_cwd;  // where git runs (the tool's working directory)
  // Whether git's answers for untracked entries are worked out here where that gives git's answer (see
  // ignore_rules.hpp) rather than asked of git; false asks git for every untracked entry.
  bool rules_in_process = true;
  // Whether an entry is dropped before git is asked (dropped directories are not entered). Called on a
  // worker thread (on the loop's for a small level), one entry at a time.
  std::function<bool(const Entry&)> drop;
};

// Lists the tree below `root` (a normalised path of a directory).
platform::Task<Tree> list_tree(std::string root, Options options);

// The first listing error in walk order below `node`, rethrown; the walk's callers visit in that order and
// call this for each directory they enter.
inline void rethrow_listing_error(const Node& node) {
  if (node.error) std::rethrow_exception(node.error);
}

}  // namespace tools::walk
