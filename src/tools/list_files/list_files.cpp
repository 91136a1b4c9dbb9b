/*
 * Lists one workspace directory as a tool call. The handler that create builds decodes the
 * arguments and awaits execute_list_files, which resolves the path against the manager's root,
 * reads and converts the entries on a worker, and then fills in the path and the total. Failures
 * on the way become error results in the handler, while a cancellation is passed on. The record
 * forms at the top give the JSON shape in which arguments are read and results written.
 */
#include "tools/list_files/list_files.hpp"

#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"
#include "platform/error.hpp"
#include "platform/loop/offload.hpp"
#include "tool/fail.hpp"
#include "trelmont/fsx/beneath.hpp"

// The argument and result records' JSON forms: members in write order.
namespace internal::jsonx {

namespace lf = tools::list_files;

JSONX_RECORD_FORM(lf::InputPath, field("path", &lf::InputPath::path));

JSONX_RECORD_FORM(lf::FileEntry, field("name", &R::name), field("kind", &R::kind),
                  field("is_hidden", &R::is_hidden));

JSONX_RECORD_FORM(lf::ListFilesResult, field("path", &R::path), field("entries", &R::entries),
                  field("total_count", &R::total_count), field("file_count", &R::file_count),
                  field("directory_count", &R::directory_count));

}  // namespace internal::jsonx

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace tools::list_files {

namespace json = platform::json;
namespace fsx = trelmont::fsx;

InputPath InputPath::from_json(const json::value& v) {
  return internal::jsonx::read_record<InputPath>(v, {});
}

JSONX_RECORD_WRITERS(FileEntry, ListFilesResult)

const json::value& schema() {
  // Parsed on the first call and kept for the rest of the program, so the returned reference stays
  // valid.
  static const json::value s = json::parse(R"({"type":"object","properties":{"path":{"type":"string",)"
                                           R"("description":"The path to list files from, relative to the )"
                                           R"(current working directory"}},"required":["path"]})");
  return s;
}

namespace {

// The default branch takes in whatever else the file system reports, so callers see one of four
// strings.
std::string kind_name(fsx::FileKind kind) {
  switch (kind) {
    case fsx::FileKind::SymLink:
      return "symlink";
    case fsx::FileKind::Directory:
      return "directory";
    case fsx::FileKind::Regular:
      return "file";
    default:
      return "other";
  }
}

}  // namespace

platform::Task<ListFilesResult> execute_list_files(const file::Manager& manager, std::string path) {
  // First of two refusals: a path that does not resolve inside the workspace fails before a worker
  // is started. The listing can still find the path to lead outside, which the flag below reports.
  std::optional<std::string> resolved = manager.resolve_scoped(path);
  if (!resolved) tool::fail("Path must stay inside the current workspace");
  std::optional<std::string> relative = manager.relative_scoped(*resolved);
  const std::string& root = manager.root();
  // Set on the worker and read after the await. The lambda may hold references to these locals
  // because the suspended coroutine keeps them alive.
  bool outside = false;
  // The listing and its entries' forms, on a worker: a folder may hold many entries.
  ListFilesResult result = co_await platform::run_stoppable([&](const platform::StopFlag& stop) {
    ListFilesResult out;
    std::vector<fsx::DirectoryEntry> listing;
    try {
      listing = fsx::Beneath(root).list(*relative, *resolved);
    } catch (const std::exception& e) {
      // Only the "outside" case is turned into the flag; a missing directory or a plain file keeps
      // its own error text.
      if (!fsx::is_outside(e)) throw;
      outside = true;
      return out;
    }
    out.entries.reserve(listing.size());
    for (auto& entry : listing) {
      // Checked per entry, so that a stop request need not wait for the end of a long listing.
      stop.check();
      // The name is moved out of the entry, so the test below reads e.name; entry.kind remains
      // usable.
      FileEntry e{std::move(entry.name), kind_name(entry.kind), false};
      // ".env" is hidden and "a.txt" is not; an empty name counts as not hidden.
      e.is_hidden = !e.name.empty() && e.name[0] == '.';
      // Links and other kinds enter neither count. Three files, one directory and one link give 3
      // and 1 against a total of 5.
      if (entry.kind == fsx::FileKind::Regular) ++out.file_count;
      if (entry.kind == fsx::FileKind::Directory) ++out.directory_count;
      out.entries.push_back(std::move(e));
    }
    return out;
  });
  if (outside) tool::fail("Path must stay inside the current workspace");
  result.path = std::move(path);
  result.total_count = static_cast<std::int64_t>(result.entries.size());
  co_return result;
}

tool::Tool<ListFilesResult> create(file::Manager manager) {
  auto shared = std::make_shared<const file::Manager>(std::move(manager));
  return tool::Tool<ListFilesResult>::create(
      "List files in a directory", "list_files", schema(),
      [shared](json::value args) -> platform::Task<tool::ToolResult<ListFilesResult>> {
        std::string path;
        // Every decoding error gets the same message, so {"path":42} and {} are answered alike.
        try {
          path = InputPath::from_json(args).path;
        } catch (const std::exception&) {
          co_return tool::ToolResult<ListFilesResult>::error("Error: 'path' parameter is required");
        }
        std::string message;
        try {
          co_return co_await execute_list_files(*shared, std::move(path));
        } catch (const std::exception& e) {
          // Must come before the message is built, or a cancelled call would be reported as a
          // listing error.
          tool::rethrow_if_cancelled();
          message = "Error listing files: " + platform::error_text(e);
        }
        co_return tool::ToolResult<ListFilesResult>::error(std::move(message));
      });
}

}  // namespace tools::list_files
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
