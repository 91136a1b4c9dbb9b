#pragma once
// The write_to_file tool: creates a text file in the workspace or appends to an existing one (old text, a
// separator, new text), creating missing parent directories.

#include <optional>
#include <string>

#include "platform/json/value.hpp"
#include "tool/tool.hpp"

namespace tools::write_to_file {

struct Params {
  std::string content;
  std::string path;
  std::optional<std::string> separator;  // between existing and new content; a line feed when absent
  // Checks, in order: an object; "content", "path", "separator" strings when present (null refused too);
  // "path" present; "content" present. Raises platform::json::DecodeError.
  static Params from_json(const platform::json::value& v);
};

struct Result {
  std::string path;  // the resolved path written
  // {"path"}
  platform::json::value to_json() const;
};

// True when `path` equals `root` or begins with `root` followed by "/".
bool path_is_within_workspace(const std::string& root, const std::string& path);
// True when a segment of the path ("\" counting as a separator too) is exactly "..".
bool has_parent_escape(const std::string& path);
// The path to use, or nothing when refused: any ".." segment is refused; an absolute path is kept as written
// when it lies within the root text; a relative one is joined onto the root (normalised). Pure text.
std::optional<std::string> resolve_tool_path(const std::string& root, const std::string& path);

// The tool's description and parameter schema, built once at start-up.
const std::string& description();
const platform::json::value& schema();

// The typed tool "write_to_file" over the workspace root text (used as given, not normalised).
tool::Tool<Result> create(std::string root);

}  // namespace tools::write_to_file
