#pragma once
// The patch_edit tool: the apply_patch language with an explicit two-step contract. "preview" only parses
// the patch and reports the files it would change; "apply" applies it. Either way the result is a record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "tool/tool.hpp"
#include "tools/apply_patch/apply.hpp"

namespace tools::patch_edit {

struct Params {
  std::string patch;
  std::optional<std::string> mode;  // "preview" (the default) or "apply"
  // Checks, in order: an object; "patch" a string when present; "mode" a string when present (null refused);
  // "patch" present. Raises platform::json::DecodeError.
  static Params from_json(const platform::json::value& v);
};

enum class PatchEditMode { Preview, Apply };
// "Preview" or "Apply".
platform::json::value to_json(PatchEditMode mode);

struct PatchEditResult {
  PatchEditMode mode = PatchEditMode::Preview;
  bool patch_valid = true;
  bool changed = false;
  std::string summary;
  std::vector<std::string> added, modified, deleted;
  std::int32_t file_count = 0;
  // {"mode", "patch_valid", "changed", "summary", "added", "modified", "deleted", "file_count"}
  platform::json::value to_json() const;
};

const std::string& patch_edit_description();
// The parameter schema (built by each construction).
platform::json::value schema();

// The planned changes of a parsed patch; reads and checks nothing.
PatchEditResult preview_patch_edit_result(const apply_patch::ParsedPatch& parsed);
PatchEditResult apply_patch_edit_result(const apply_patch::ApplyResult& result);

// The typed tool "patch_edit" over the workspace directory.
tool::Tool<PatchEditResult> create(std::string workspace);

}  // namespace tools::patch_edit
