/*
 * Runs one tool call from JSON arguments to result text. A call decodes the arguments, parses the
 * whole patch, applies its hunks in the workspace and formats the changed paths, in that order, so
 * a patch that does not parse changes no file. A decoding, parse or apply failure ends the call
 * with a tool error that carries its message.
 */
#include "tools/apply_patch/apply_patch.hpp"

#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"
#include "tools/arguments/arguments.hpp"

// The arguments' JSON form.
namespace internal::jsonx {

JSONX_RECORD_FORM(tools::apply_patch::Params, field("patch", &tools::apply_patch::Params::patch));

}  // namespace internal::jsonx

namespace tools::apply_patch {

namespace json = platform::json;
using ToolResult = tool::ToolResult<std::string>;

Params Params::from_json(const json::value& v) { return internal::jsonx::read_record<Params>(v, {}); }

const std::string& description() {
  static const std::string d =
      "Apply structured file changes using V4A diff format.\n"
      "\n"
      "The patch format supports three operations:\n"
      "- *** Add File: <path> - Create a new file (lines prefixed with +)\n"
      "- *** Delete File: <path> - Remove an existing file\n"
      "- *** Update File: <path> - Modify a file using context-based diffs\n"
      "\n"
      "For Update File, use @@ markers with class/function context,\n"
      "and prefix lines with ' ' (context), '-' (remove), or '+' (add).\n"
      "\n"
      "Example:\n"
      "*** Begin Patch\n"
      "*** Update File: src/main.py\n"
      "@@ def greet():\n"
      " def greet():\n"
      "-    print(\"Hi\")\n"
      "+    print(\"Hello, world!\")\n"
      "*** End Patch";
  return d;
}

const json::value& schema() {
  // In the property text "\\n" is a backslash followed by the letter n, not a line break, and the
  // golden test compares it exactly.
  static const json::value s = arguments::object_schema(
      json::object{{"patch", arguments::property("string",
                                                 "The V4A patch content. Format: *** Begin Patch\\n[file "
                                                 "operations]\\n*** End Patch")}},
      json::array{"patch"});
  return s;
}

namespace {

json::array string_array(const std::vector<std::string>& items) {
  json::array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

// Both parameters are taken by value, so the coroutine frame owns them while the call is
// suspended.
platform::Task<ToolResult> run(std::string workspace, json::value args) {
  Params params;
  if (auto invalid = arguments::decode(args, params)) co_return ToolResult::error(*invalid);
  ParsedPatch parsed;
  try {
    // A patch may be megabytes: parsed on a worker, not on the loop.
    parsed = co_await platform::run_blocking([&] { return parse_patch(params.patch); });
  } catch (const ParseError& e) {
    // The text already begins with "Invalid patch: " or "Invalid hunk at line N: ", so no prefix
    // is added here, unlike for an ApplyError.
    co_return ToolResult::error(e.text());
  }
  // The error carries the message of the failing hunk only; paths changed by earlier hunks are not
  // listed in it.
  std::optional<std::string> failed;
  try {
    ApplyResult result = co_await apply_hunks(std::move(parsed.hunks), workspace);
    co_return format_result(result);
  } catch (const ApplyError& e) {
    failed = "Failed to apply patch: " + e.message();
  }
  co_return ToolResult::error(*failed);
}

}  // namespace

std::string format_result(const ApplyResult& result) {
  json::object doc{{"success", true},
                   {"message", result.summary()},
                   {"added", string_array(result.added)},
                   {"modified", string_array(result.modified)},
                   {"deleted", string_array(result.deleted)}};
  return json::write_pretty(doc);
}

tool::Tool<std::string> create(std::string workspace) {
  // The lambda keeps its own workspace string and copies it into each run, so the tool can be
  // called repeatedly.
  return tool::Tool<std::string>::create(
      description(), "apply_patch", schema(),
      [workspace = std::move(workspace)](json::value args) { return run(workspace, std::move(args)); });
}

}  // namespace tools::apply_patch
