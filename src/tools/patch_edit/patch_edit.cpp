/*
 * Turns a patch text into a report of the files it adds, modifies and deletes, and applies it when
 * asked. run decodes the arguments, parses the patch in either mode, and only then looks at the
 * mode: a preview is computed from the parsed hunks alone, while an apply hands them to
 * apply_hunks and reports what that returns. Bad arguments, parse errors and apply errors come
 * back as error results.
 */
#include "tools/patch_edit/patch_edit.hpp"

#include <string_view>
#include <tuple>
#include <variant>

#include "internal/jsonx/record.hpp"
#include "tools/arguments/arguments.hpp"

// The arguments' and result's JSON forms: members in write order.
namespace internal::jsonx {

namespace pe = tools::patch_edit;

JSONX_RECORD_FORM(pe::Params, field("patch", &pe::Params::patch), field("mode", &pe::Params::mode));

template <>
struct RecordForm<pe::PatchEditResult> {
  using R = pe::PatchEditResult;
  static constexpr std::string_view name = "PatchEditResult";
  // Writes the enum through pe::to_json, so the record and that function share one spelling.
  struct Mode {
    static boost::json::value encode(pe::PatchEditMode mode) { return pe::to_json(mode); }
  };
  static constexpr auto fields =
      std::tuple{field<Mode>("mode", &R::mode), field("patch_valid", &R::patch_valid),
                 field("changed", &R::changed), field("summary", &R::summary),
                 field("added", &R::added),     field("modified", &R::modified),
                 field("deleted", &R::deleted), field("file_count", &R::file_count)};
};

}  // namespace internal::jsonx

namespace tools::patch_edit {

namespace json = platform::json;
namespace ap = apply_patch;
using ToolResult = tool::ToolResult<PatchEditResult>;

namespace {

std::int32_t count_of(const PatchEditResult& r) {
  return static_cast<std::int32_t>(r.added.size() + r.modified.size() + r.deleted.size());
}

// Returns a view into the argument, which must outlive it. For "  apply\n" the first kept index is
// 2 and the last 6, so the length is 6 - 2 + 1 = 5. Blank input gives an empty view.
std::string_view trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

Params Params::from_json(const json::value& v) { return internal::jsonx::read_record<Params>(v, {}); }

json::value to_json(PatchEditMode mode) {
  // Capitalized in results, while the argument is accepted only in lower case.
  return json::value(mode == PatchEditMode::Apply ? "Apply" : "Preview");
}

json::value PatchEditResult::to_json() const { return internal::jsonx::write_record(*this); }

const std::string& patch_edit_description() {
  static const std::string d =
      "Validate or apply a structured V4A patch with an explicit preview/apply contract. "
      "Use `mode=preview` to validate a patch and report the exact files that would change. "
      "Use `mode=apply` to apply the patch and get a structured change report.";
  return d;
}

json::value schema() {
  json::object mode;
  mode["type"] = "string";
  mode["enum"] = json::array{"preview", "apply"};
  mode["description"] = "Validate only or apply the patch";
  // "mode" is left out of the required list because run takes a missing one as preview.
  return arguments::object_schema(
      json::object{{"patch", arguments::property("string", "V4A patch content")}, {"mode", std::move(mode)}},
      json::array{"patch"});
}

// Makes one entry per hunk, in patch order, so a path named by two hunks is listed and counted
// twice. changed keeps its default false, since nothing is written.
PatchEditResult preview_patch_edit_result(const ap::ParsedPatch& parsed) {
  PatchEditResult r;
  r.mode = PatchEditMode::Preview;
  for (const auto& hunk : parsed.hunks) {
    if (const auto* add = std::get_if<ap::AddFile>(&hunk)) {
      r.added.push_back(add->path);
    } else if (const auto* del = std::get_if<ap::DeleteFile>(&hunk)) {
      r.deleted.push_back(del->path);
    } else {
      // std::get throws for another alternative, so a new kind of hunk needs its own branch before
      // this one.
      const auto& update = std::get<ap::UpdateFile>(hunk);
      // A file that is also moved is listed under its new path only.
      r.modified.push_back(update.move_path.value_or(update.path));
    }
  }
  r.file_count = count_of(r);
  r.summary = "Patch is valid. Planned changes: " + std::to_string(r.file_count) + " file(s) (" +
              std::to_string(r.added.size()) + " added, " + std::to_string(r.modified.size()) +
              " modified, " + std::to_string(r.deleted.size()) + " deleted).";
  return r;
}

// The lists and the summary come from the apply step, not from the hunks, so they show what it
// reports as done.
PatchEditResult apply_patch_edit_result(const ap::ApplyResult& result) {
  PatchEditResult r;
  r.mode = PatchEditMode::Apply;
  r.summary = result.summary();
  r.added = result.added;
  r.modified = result.modified;
  r.deleted = result.deleted;
  r.file_count = count_of(r);
  // An apply that touched no file leaves changed false.
  r.changed = r.file_count > 0;
  return r;
}

namespace {

// Both arguments are taken by value, so the coroutine owns them and does not depend on the lambda
// that started it.
platform::Task<ToolResult> run(std::string workspace, json::value args) {
  Params params;
  if (auto invalid = arguments::decode(args, params)) co_return ToolResult::error(*invalid);
  ap::ParsedPatch parsed;
  // The worker reads params by reference, which holds because this coroutine stays suspended until
  // the parse ends.
  try {
    // A patch may be megabytes: parsed on a worker, not on the loop.
    parsed = co_await platform::run_blocking([&] { return ap::parse_patch(params.patch); });
  } catch (const ap::ParseError& e) {
    co_return ToolResult::error(e.text());
  }
  // The trimmed view points into a temporary, so it is copied into a string within the same
  // statement. As the patch is parsed first, a bad patch with a bad mode reports the parse error.
  std::string mode(trim(params.mode.value_or("preview")));
  if (mode == "preview") co_return preview_patch_edit_result(parsed);
  // The comparison is exact after trimming: " apply " passes and "Apply" is refused.
  if (mode != "apply")
    co_return ToolResult::error("Unsupported mode '" + mode + "'. Expected preview or apply.");
  std::optional<std::string> failed;
  // Only ApplyError becomes an error result here; other exceptions leave the coroutine. The hunks
  // are moved out, so parsed is not to be used afterwards.
  try {
    ap::ApplyResult result = co_await ap::apply_hunks(std::move(parsed.hunks), workspace);
    co_return apply_patch_edit_result(result);
  } catch (const ap::ApplyError& e) {
    failed = "Failed to apply patch: " + e.message();
  }
  co_return ToolResult::error(*failed);
}

}  // namespace

// The lambda keeps the workspace and passes a copy to each run, so the tool can be called
// repeatedly.
tool::Tool<PatchEditResult> create(std::string workspace) {
  return tool::Tool<PatchEditResult>::create(
      patch_edit_description(), "patch_edit", schema(),
      [workspace = std::move(workspace)](json::value args) { return run(workspace, std::move(args)); });
}

}  // namespace tools::patch_edit
