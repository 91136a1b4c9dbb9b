#pragma once
// git's ignore rules evaluated in the walk itself, for the untracked entries that would otherwise each be a
// round trip to `git check-ignore`. The answers are git's: the same rule sources (each directory's
// .gitignore from the repository's top down, the repository's info/exclude, core.excludesFile or its
// default), the same order (the deepest .gitignore first, within a file the last matching line; then
// info/exclude, then the excludes file), and a directory that the rules exclude excludes everything below
// it. Where the rules could answer differently from git in a case this code does not model, nothing is
// answered here and the walk asks git as before: a rule file holding a pattern with "[" or "\" (character
// classes, escapes), a .gitignore that is not a regular file, an excludes file given relative or as
// "~user/...", core.ignoreCase set, a submodule, and paths git would read as pathspec patterns (see
// `decidable_name`).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loop/async.hpp"

namespace tools::walk {

// One line of a rule file, parsed as git parses it.
struct IgnorePattern {
  std::string text;         // without the "!" and the one trailing "/"
  std::size_t literal = 0;  // how many leading characters hold no wildcard
  bool negative = false;    // "!": re-includes what an earlier line excluded
  bool directory_only = false;
  bool basename_only = false;  // no "/" in `text`: matched against the last component at any depth
  bool ends_with = false;      // "*" and a literal
};

// The lines of one rule file; `base` is the directory of a .gitignore relative to the top, with a trailing
// "/" ("" for the top's own and for the repository-wide files).
struct IgnoreList {
  std::string base;
  std::vector<IgnorePattern> patterns;
};

// Parses a rule file's bytes as git does (a leading byte order mark skipped, CR before LF dropped, blank
// and "#" lines skipped, trailing spaces trimmed). None when a line holds something this code does not
// evaluate ("[" or "\", more than two "**"), or a NUL byte.
std::optional<IgnoreList> parse_ignore_list(std::string_view bytes, std::string base);

// git's wildcard match of `pattern` against `text` for the patterns parse_ignore_list accepts ("*", "**"
// and "?"): with `pathname`, "*" and "?" do not match "/" and "**" between slashes matches any depth.
bool wild_match(std::string_view pattern, std::string_view text, bool pathname);

// Whether `pattern` matches the path `path` (relative to the top, no trailing "/") whose last component is
// `basename`, of a directory when `is_dir`.
bool pattern_matches(const IgnorePattern& pattern, const std::string& base, std::string_view path,
                     std::string_view basename, bool is_dir);

// The rules that hold for one directory of the walk: its own .gitignore, and those of the directories
// above it through `parent`.
struct DirRules {
  std::shared_ptr<const DirRules> parent;
  IgnoreList own;
  std::string rel;        // the directory relative to the top ("" for the top)
  bool excluded = false;  // it or a directory above it is excluded: everything below is ignored
};

// What decides for the whole repository. Where the top, the index and the rule files are is learnt from
// git once per working directory and kept while git's configuration files are unchanged; the index's size
// and the rule files are read afresh for each walk.
struct RepositoryRules {
  std::string top;  // the work tree's top, absolute
  std::string index;
  std::optional<std::size_t> index_entries;
  // What is tried after the .gitignore files, in order: info/exclude, then the excludes file.
  std::vector<IgnoreList> global;
};

// What a walk whose git runs in `cwd` learns before it lists: the repository rules (none where this code
// does not answer: outside a repository, a setting it does not model), and whether git cannot be asked
// there at all: not on PATH, or a git child was ended at its bound in that folder. Then no git runs for the
// walk: the rules are found as git would find them (the repository from the ".git" above `cwd`, the
// excludes file from git's configuration files as config_files.hpp reads them) and decide every entry. The
// first walk that finds git unusable says so in one line: once per process for a git not on PATH, once per
// folder for one held at its bound. Learnt from git once per working directory (at most two git processes)
// and kept while git's configuration files, PATH and the environment that finds them are unchanged; a git
// held at its bound is the git starter's memory (internal::git::git_held_in), which holds the folder for
// every kind of git child, and lasts as long as the starter keeps it. `without_git` (a walk below one that
// found git unusable) asks no git and says nothing. Raises only a cancellation.
struct GitView {
  std::shared_ptr<const RepositoryRules> rules;
  bool git_unusable = false;
};
platform::Task<GitView> repository_rules(std::string cwd, bool without_git = false);

// True ignored, false not ignored, for the entry at `path` (relative to the top; `basename` its last
// component) in the directory `dir`.
bool rules_ignore(const RepositoryRules& repo, const DirRules& dir, std::string_view path,
                  std::string_view basename, bool is_dir);

// The rules of the directory `rel` (relative to the top, "" for the top), an entry named `basename` of
// `parent`'s directory, whose .gitignore read as `gitignore` (see read_rule_file); none when git could read
// the rules there differently.
std::shared_ptr<const DirRules> child_rules(const RepositoryRules& repo,
                                            std::shared_ptr<const DirRules> parent, std::string rel,
                                            std::string_view basename,
                                            const std::optional<std::optional<std::string>>& gitignore);
// The rules of the directory `rel` and of those above it, each .gitignore read from the work tree (blocking).
std::shared_ptr<const DirRules> rules_down_to(const RepositoryRules& repo, const std::string& rel);

// A rule file's bytes (blocking): none inside when it does not exist; none outside when git could read it
// differently (not a regular file, a link where `follow_links` is false, as git reads a .gitignore inside
// the work tree; unreadable; over 1 MiB).
std::optional<std::optional<std::string>> read_rule_file(const std::string& path, bool follow_links);

// Whether git would read `path` (relative to the top) as a plain path: no wildcard or escape character in
// any component (a pathspec with those also matches tracked paths by pattern) and no U+FFFD (a name that
// may stand for bytes that are not UTF-8).
bool decidable_name(std::string_view path);

// How many entries the index at `path` holds; none when it cannot be read (0 when there is no index, and
// when what is there is no regular file: that is said in one warning line and passed over).
std::optional<std::size_t> index_entry_count(const std::string& path);

}  // namespace tools::walk
