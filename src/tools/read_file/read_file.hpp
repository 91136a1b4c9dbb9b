#pragma once
// The read_file tool: a text file of the workspace, whole or as a range of lines, refused when the answer
// would be larger than 25000 cl100k_base tokens.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file/manager.hpp"
#include "platform/json/value.hpp"
#include "tool/tool.hpp"

namespace tools::read_file {

// The largest answer in tokens (a count of exactly this many passes).
inline constexpr std::size_t kMaxTokens = 25000;

struct ReadFileInput {
  std::string path;
  std::optional<std::int32_t> start_line;
  std::optional<std::int32_t> end_line;
  // Checks, in order: an object; "path" a string when present; "start_line", then "end_line", numbers by the
  // Int::from_json rule when present (null refused); "path" present. Raises platform::json::DecodeError with
  // the failing place's path below `path`.
  static ReadFileInput from_json(const platform::json::value& v,
                                 const std::vector<platform::json::PathElement>& path = {});
};

struct ReadFileToolResult {
  std::string path;  // the argument exactly as written
  std::string content;
  std::int32_t start_line = 1;
  std::int32_t end_line = 1;
  // {"path", "content", "start_line", "end_line"}
  platform::json::value to_json() const;
};

const std::string& description();
// The parameter schema, built once at start-up.
const platform::json::value& schema();

// The number of cl100k_base tokens of `text`.
std::size_t count_file_tokens(std::string_view text);
// The same count while it is at most `limit`; once the count is known to pass `limit`, a number above
// `limit` (at most the exact count) without counting the rest. The text is counted in blocks cut just after
// a line feed that a letter follows: no piece of the encoding's split pattern spans such a place, so the
// blocks' counts add up to the text's.
std::size_t count_file_tokens_up_to(std::string_view text, std::size_t limit);

// The whole behaviour of one call.
platform::Task<tool::ToolResult<ReadFileToolResult>> execute_read_file_tool(const file::Manager& manager,
                                                                            platform::json::value args);

// The typed tool "read_file" over the agent's manager.
tool::Tool<ReadFileToolResult> create(file::Manager manager);

}  // namespace tools::read_file
