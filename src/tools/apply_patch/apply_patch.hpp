#pragma once
// The apply_patch tool: one patch text creates, deletes, updates and moves files in the working directory.
// Its result is text: a two-space indented JSON document listing the changed files.

#include <string>

#include "platform/json/value.hpp"
#include "tool/tool.hpp"
#include "tools/apply_patch/apply.hpp"

namespace tools::apply_patch {

struct Params {
  std::string patch;
  // An object with a string member "patch" (other members ignored); raises platform::json::DecodeError.
  static Params from_json(const platform::json::value& v);
};

// The tool's description and parameter schema, built once at start-up.
const std::string& description();
const platform::json::value& schema();

// {"success": true, "message": summary, "added", "modified", "deleted"} written with two-space indentation.
std::string format_result(const ApplyResult& result);

// The typed tool "apply_patch" (result type: text) over the workspace directory.
tool::Tool<std::string> create(std::string workspace);

}  // namespace tools::apply_patch
