#include "tools/read_file/read_file.hpp"

#include <vector>

#include "internal/jsonx/jsonx.hpp"
#include "internal/tiktoken/tiktoken.hpp"
#include "platform/error.hpp"
#include "trelmont/fsx/fsx.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace tools::read_file {

namespace json = platform::json;
namespace jsonx = internal::jsonx;
namespace fsx = trelmont::fsx;
using ToolResult = tool::ToolResult<ReadFileToolResult>;

ReadFileInput ReadFileInput::from_json(const json::value& v, const jsonx::Path& path) {
  if (!v.is_object()) throw json::DecodeError(json::expected_object("ReadFileInput"), path);
  const json::object& o = v.get_object();
  ReadFileInput input;
  const json::value* p = o.if_contains("path");
  if (p) input.path = jsonx::Decoder<std::string>::decode(*p, jsonx::with_key(path, "path"));
  for (auto [key, field] :
       {std::pair{"start_line", &input.start_line}, std::pair{"end_line", &input.end_line}}) {
    if (const json::value* n = o.if_contains(key))
      *field = jsonx::Decoder<std::int32_t>::decode(*n, jsonx::with_key(path, key));
  }
  if (!p) throw json::DecodeError(json::missing_field("path"), path);
  return input;
}

json::value ReadFileToolResult::to_json() const {
  return json::object{
      {"path", path}, {"content", content}, {"start_line", start_line}, {"end_line", end_line}};
}

const std::string& description() {
  static const std::string d =
      "Read the contents of a file at the specified path.\n"
      "Use this when you need to examine the contents of an existing file,\n"
      " for example to analyze code, review text files, or extract information from configuration files.\n"
      "For very large files (>25000 tokens), the tool will return an error and ask you to use start_line\n"
      "and end_line to target a smaller range or <search_files> to find a specific part of the file.\n"
      "Supports reading specific line ranges with [start_line, end_line) format (1-indexed, end_line "
      "exclusive).\n"
      "\n"
      "When reading a DidaRor file:\n"
      "- The file is only part of the package; look at other files before concluding structure.";
  return d;
}

const json::value& schema() {
  static const json::value s = json::object{
      {"type", "object"},
      {"properties",
       json::object{
           {"path",
            json::object{
                {"type", "string"},
                {"description", "The path of the file to read, relative to the current working directory"}}},
           {"start_line",
            json::object{
                {"type", "number"},
                {"description",
                 "Optional starting line number (1-indexed, inclusive). When specified with end_line, only "
                 "reads the specified line range."}}},
           {"end_line",
            json::object{
                {"type", "number"},
                {"description",
                 "Optional ending line number (1-indexed, exclusive). When specified with start_line, only "
                 "reads the specified line range."}}},
       }},
      {"required", json::array{"path"}},
  };
  return s;
}

std::size_t count_file_tokens(std::string_view text) { return internal::tiktoken::cl100k_base().count(text); }

std::size_t count_file_tokens_up_to(std::string_view text, std::size_t limit) {
  constexpr std::size_t kBlock = std::size_t{64} * 1024;
  const internal::tiktoken::Encoding& encoding = internal::tiktoken::cl100k_base();
  std::size_t total = 0;
  while (!text.empty() && total <= limit) {
    std::size_t cut = text.size();
    for (std::size_t at = text.find('\n', kBlock); at != std::string_view::npos;
         at = text.find('\n', at + 1)) {
      if (at + 1 < text.size()) {
        char next = text[at + 1];
        if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z')) {
          cut = at + 1;
          break;
        }
      }
    }
    total += encoding.count(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return total;
}

namespace {

// Byte offsets where each line begins; a text ending in "\n" has an empty last line.
std::vector<std::size_t> line_starts(const std::string& text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    starts.push_back(at + 1);
  }
  return starts;
}

}  // namespace

platform::Task<ToolResult> execute_read_file_tool(const file::Manager& manager, json::value args) {
  ReadFileInput input;
  try {
    input = ReadFileInput::from_json(args);
  } catch (const json::DecodeError& e) {
    co_return ToolResult::error("Error: Invalid arguments provided to read_file tool: " + e.decode_text(),
                                std::make_shared<const json::DecodeError>(e));
  }
  std::optional<std::string> resolved = co_await manager.resolve_confined(input.path);
  if (!resolved)
    co_return ToolResult::error("Error reading file: Path must stay inside the current workspace");

  std::optional<std::string> failed;
  std::string text;
  try {
    if (!co_await fsx::exists(*resolved)) {
      failed = "Error reading file: File not found: " + input.path;
    } else if (co_await fsx::kind(*resolved) == fsx::FileKind::Directory) {
      failed = "Error reading file: Path is a directory: " + input.path;
    } else {
      text = co_await fsx::read_file(*resolved);
    }
  } catch (const std::exception& e) {
    tool::rethrow_if_cancelled();
    failed = "Error reading file: " + platform::error_text(e);
  }
  if (failed) co_return ToolResult::error(*failed);

  std::vector<std::size_t> starts = line_starts(text);
  const auto count = static_cast<std::int64_t>(starts.size());
  std::int64_t start = 1;
  if (input.start_line) {
    std::int64_t v = *input.start_line;
    if (v < 1) co_return ToolResult::error("Error: start_line must be >= 1, got " + std::to_string(v));
    if (v > count) {
      co_return ToolResult::error("Error: start_line (" + std::to_string(v) + ") must be <= total lines (" +
                                  std::to_string(count) + "), got " + std::to_string(v));
    }
    start = v;
  }
  std::int64_t end = count;
  if (input.end_line) {
    std::int64_t v = *input.end_line;
    if (v < 1) co_return ToolResult::error("Error: end_line must be >= 1, got " + std::to_string(v));
    if (v <= start) {
      co_return ToolResult::error("Error: end_line (" + std::to_string(v) +
                                  ") must be greater than start_line (" + std::to_string(start) + ")");
    }
    end = std::min(v, count);
  }
  // Lines start..end, both included, joined by "\n": the bytes from the first one's start to the last one's
  // end (before its line break).
  std::size_t from = starts[static_cast<std::size_t>(start - 1)];
  std::size_t to = end == count ? text.size() : starts[static_cast<std::size_t>(end)] - 1;
  std::string content = from == 0 && to == text.size() ? std::move(text) : text.substr(from, to - from);

  std::size_t tokens = 0;
  try {
    tokens = count_file_tokens_up_to(content, kMaxTokens);
  } catch (const std::exception& e) {
    failed = "Error: Failed to count tokens for file: " + platform::error_text(e);
  }
  if (failed) co_return ToolResult::error(*failed);
  if (tokens > kMaxTokens) {
    if (!input.start_line && !input.end_line) {
      co_return ToolResult::error(
          "Error: File content is too large (> 25000 tokens). Use start_line and end_line to read a smaller "
          "range of "
          "the file, or use <search_files> to find a specific part of the file to read.");
    }
    co_return ToolResult::error(
        "Error: The specified range is still too large (> 25000 tokens). Please specify an even smaller "
        "range using "
        "start_line and end_line, or use <search_files> to find a specific part of the file to read.");
  }
  co_return ReadFileToolResult{std::move(input.path), std::move(content), static_cast<std::int32_t>(start),
                               static_cast<std::int32_t>(end)};
}

tool::Tool<ReadFileToolResult> create(file::Manager manager) {
  auto shared = std::make_shared<const file::Manager>(std::move(manager));
  return tool::Tool<ReadFileToolResult>::create(
      description(), "read_file", schema(),
      [shared](json::value args) { return execute_read_file_tool(*shared, std::move(args)); });
}

}  // namespace tools::read_file
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
