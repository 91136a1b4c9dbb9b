#pragma once
// The list_files tool: the entries of one workspace directory with their kinds, hidden flags and counts. No
// recursion, no sizes, no limit on the number of entries.

#include <cstdint>
#include <string>
#include <vector>

#include "file/manager.hpp"
#include "platform/json/value.hpp"
#include "tool/tool.hpp"

namespace tools::list_files {

// The decoded arguments.
struct InputPath {
  std::string path;
  // A JSON object with a string member "path" (other members ignored); raises platform::json::DecodeError.
  static InputPath from_json(const platform::json::value& v);
};

struct FileEntry {
  std::string name;  // the bare entry name
  std::string kind;  // "file", "directory", "symlink" (not followed) or "other"
  bool is_hidden = false;
  // {"name", "kind", "is_hidden"}
  platform::json::value to_json() const;
};

struct ListFilesResult {
  std::string path;  // the argument exactly as given
  std::vector<FileEntry> entries;
  std::int64_t total_count = 0;
  std::int64_t file_count = 0;
  std::int64_t directory_count = 0;
  // {"path", "entries", "total_count", "file_count", "directory_count"}
  platform::json::value to_json() const;
};

// The parameter schema, built once at start-up.
const platform::json::value& schema();

// Lists the directory the path names inside the manager's root. A path outside the workspace (also through
// a symbolic link) raises the failure "Path must stay inside the current workspace"; listing errors
// propagate.
platform::Task<ListFilesResult> execute_list_files(const file::Manager& manager, std::string path);

// The typed tool "list_files" over the agent's manager.
tool::Tool<ListFilesResult> create(file::Manager manager);

}  // namespace tools::list_files
