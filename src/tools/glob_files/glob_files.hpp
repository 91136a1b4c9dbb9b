#pragma once
// The glob_files tool: the paths below a directory whose path relative to that directory matches a glob
// pattern ("*", "?" within one component, "**" across components). It reads directory listings and kinds
// only, never file contents. The directory argument is not confined: any directory the process may read can
// be searched. Symbolic links inside the walk are reported like files and never entered, so the walk never
// leaves the searched tree; a link given as the directory itself is followed.
//
// Hidden entries (a component beginning with ".") are skipped unless asked for, ".git" is skipped while
// git-ignore filtering is on, and git-ignored entries are skipped through one `git check-ignore` process per
// walk (see tools/walk/tree.hpp). A git that cannot answer is no error: the entry is
// kept and the result says the ignore rules were not fully applied.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "tool/tool.hpp"

namespace tools::glob_files {

inline constexpr std::int32_t kDefaultMaxResults = 200;

// The decoded arguments.
struct GlobFilesInput {
  std::optional<std::string> path;  // absent: "."
  std::string pattern;
  std::optional<std::int32_t> max_results;
  std::optional<bool> respect_gitignore;    // default true
  std::optional<bool> include_hidden;       // default false
  std::optional<bool> include_directories;  // default false

  // A JSON object; a present member must have its type (null is a wrong type) and "pattern" must be given.
  // Raises platform::json::DecodeError.
  static GlobFilesInput from_json(const platform::json::value& v);
};

struct GlobFilesResult {
  std::string root;                  // the searched directory relative to the working directory
  std::string pattern;               // as passed
  std::vector<std::string> matches;  // relative to the searched directory, "/"-separated, in walk order
  std::int32_t total_matches = 0;    // every match of the walk, also those beyond the limit
  bool truncated = false;
  bool respect_gitignore = false;  // asked for, and git answered every check of the walk

  // {"root", "pattern", "matches", "total_matches", "truncated", "respect_gitignore"}
  platform::json::value to_json() const;
};

// The parameter schema, built once at start-up.
const platform::json::value& schema();

// The directory to search: "~" expanded, joined to the working directory when relative, normalised
// lexically, absolute. Raises the failure "failed to resolve path: ..." when the home directory is needed
// and cannot be found.
std::string resolve_glob_path(std::string_view working_directory, std::string_view path);

// Whether a component of the relative path begins with "." (other than "." and "..").
bool is_hidden_path(std::string_view relative_path);
// Whether the pattern matches the relative path (both trimmed; components matched one by one, "**" any
// number of components, "*" any run and "?" one character within a component; case-sensitive).
bool glob_matches(std::string_view pattern, std::string_view relative_path);
// One component against one pattern component ("*" and "?" by code points).
bool segment_matches(std::string_view pattern, std::string_view text);

// Runs one glob. Raises file-system errors of the walk and the failures "glob_files path must be a
// directory" and "failed to resolve path: ...".
platform::Task<GlobFilesResult> execute_glob_files(std::string working_directory, GlobFilesInput input);

// The typed tool "glob_files" for an agent's working directory.
tool::Tool<GlobFilesResult> create(std::string working_directory);

}  // namespace tools::glob_files
