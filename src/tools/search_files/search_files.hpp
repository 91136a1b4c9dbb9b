#pragma once
// The search_files tool: the lines of text files that a regular expression matches, each with its line
// number, its path relative to the working directory and a few lines of context. The path argument is not
// confined: any file or directory the process may read can be searched.
//
// Patterns are PCRE2 (UTF mode; "\u{hex}" is accepted as a spelling of "\x{hex}"), matched line by line
// under match, depth and heap limits: a pattern that backtracks without end ends the search with an error
// text instead of hanging. Files are read and matched on the worker pool, several at once; the results keep
// the order of the walk. A file that is not UTF-8 (a binary file, another encoding) is skipped silently.
//
// The walk lists every entry, hidden ones included, never follows a symbolic link (links are not searched,
// so the walk stays inside the searched tree), skips ".git" and git-ignored entries while git-ignore
// filtering is on, asking one `git check-ignore` process per walk (see tools/walk/tree.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/value.hpp"
#include "tool/tool.hpp"

namespace tools::search_files {

inline constexpr std::size_t kMaxResults = 200;

enum class SearchKind { Regex, DidarorDefinition, DidarorReferences };
// "regex", "didaror_definition", "didaror_references" (case-sensitive), else none.
std::optional<SearchKind> search_kind_from_string(std::string_view s);
// "Regex", "DidarorDefinition", "DidarorReferences"
platform::json::value to_json(SearchKind kind);

struct SearchResult {
  std::string context;  // "N: text" per line, joined with "\n", the matching line included
  std::int32_t line_number = 0;
  std::string match_line;
  std::string path;  // relative to the working directory
  // {"context", "line_number", "match_line", "path"}
  platform::json::value to_json() const;
};

struct SearchResultData {
  SearchKind kind = SearchKind::Regex;
  std::string query;
  std::string path;  // the argument after "~" expansion
  std::string file_pattern;
  std::int32_t context_lines = 2;
  std::int32_t total_matches = 0;
  std::vector<SearchResult> results;  // the first kMaxResults
  bool truncated = false;
  std::string message;
  // {"kind", "query", "path", "file_pattern", "context_lines", "total_matches", "results", "truncated",
  // "message"}
  platform::json::value to_json() const;
};

// The result shape of the symbol kinds, which this build answers with an error.
struct DidarorToolResult {
  SearchKind kind = SearchKind::DidarorDefinition;
  std::string query;
  std::string path;
  std::string working_directory;
  std::string output;
  std::string message;
  // {"kind", "query", "path", "working_directory", "output", "message"}
  platform::json::value to_json() const;
};

struct SearchFilesResult {
  std::variant<SearchResultData, DidarorToolResult> value;
  // ["SearchResultData", {...}] or ["DidarorToolResult", {...}]
  platform::json::value to_json() const;
};

// The parameter schema, built once at start-up.
const platform::json::value& schema();
const std::string& description();

// Whether a bare file name passes the file filter: "*" every name, "*.ext" names ending in ".ext", anything
// else only the equal name.
bool matches_pattern(std::string_view file_name, std::string_view file_pattern);

// The pattern as the engine reads it: each "\u{" (an unescaped backslash) becomes "\x{".
std::string engine_pattern(std::string_view pattern);

// One search; every failure is an error result.
platform::Task<tool::ToolResult<SearchFilesResult>> search_files_impl(platform::json::value args,
                                                                      std::string working_directory);

// The typed tool "search_files" for an agent's working directory.
tool::Tool<SearchFilesResult> create(std::string working_directory);

}  // namespace tools::search_files
