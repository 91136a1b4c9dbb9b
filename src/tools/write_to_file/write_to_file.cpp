/*
 * Adds text to a workspace file by reading the old content, building the new content in memory and
 * writing it back through the same descriptor. create() binds the workspace root; each call then
 * decodes its arguments, checks the path as text and hands the file work to a blocking function.
 * That function checks the path again on the real file system, because text alone cannot show
 * where a symbolic link leads. Failures travel back as optional text, where no value means
 * success.
 */
#include "tools/write_to_file/write_to_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"
#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "tools/arguments/arguments.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/sys.hpp"
#include "trelmont/pathx/pathx.hpp"

// The arguments' and result's JSON forms: members in decode order; the missing order where it differs.
namespace internal::jsonx {

namespace wf = tools::write_to_file;

JSONX_RECORD_FORM(wf::Params, field("content", &R::content), field("path", &R::path),
                  field("separator", &R::separator));
// With {} the error names path, although content is decoded first. With {"content":1} the wrong
// type is reported before the missing path.
JSONX_MISSING_ORDER(wf::Params, "path", "content");

JSONX_RECORD_FORM(wf::Result, field("path", &wf::Result::path));

}  // namespace internal::jsonx

namespace tools::write_to_file {

namespace json = platform::json;
namespace fsx = trelmont::fsx;
namespace pathx = trelmont::pathx;
using ToolResult = tool::ToolResult<Result>;

Params Params::from_json(const json::value& v) { return internal::jsonx::read_record<Params>(v, {}); }

json::value Result::to_json() const { return internal::jsonx::write_record(*this); }

// The character after the prefix must be a slash: for root "/ws", the path "/wsx/a" shares the
// prefix but has 'x' there and is refused. The size test comes first so that this index is in
// range. The root must not end in a slash, or "/ws/a" would fail the same test.
bool path_is_within_workspace(const std::string& root, const std::string& path) {
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// Compares whole segments, so "..b" and "c..." pass. In "a/../b" the second segment starts at 2
// and ends at 4, and its two characters match. Paths that would come back inside the root are
// refused too.
bool has_parent_escape(const std::string& path) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find_first_of("/\\", start);
    // The last segment runs to the end of the string. After a trailing separator it has length 0,
    // and the loop ends on the next test.
    std::size_t len = (end == std::string::npos ? path.size() : end) - start;
    if (len == 2 && path.compare(start, 2, "..") == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

std::optional<std::string> resolve_tool_path(const std::string& root, const std::string& path) {
  // Has to come before the prefix test: "/ws/../etc" begins with the root's text and would be
  // accepted there.
  if (has_parent_escape(path)) return std::nullopt;
  if (pathx::is_absolute(path)) {
    if (path_is_within_workspace(root, path)) return path;
    return std::nullopt;
  }
  return pathx::join(root, path);
}

const std::string& description() {
  static const std::string d =
      "Write content to a file at the specified path. \n"
      "If the file doesn't exist, it will be created. \n"
      "If the file exists, the content will be appended. \n"
      "This tool will automatically create any directories needed to write the file.\n"
      "\n"
      "When writing a DidaRor source file:\n"
      "- Remember: all files in a package are concatenated.\n"
      "- Do NOT create \u201cgod files\u201d; prefer multiple small files.\n"
      "- You MAY create new files instead of expanding existing ones.\n"
      "- You MAY move declarations between files within a package.\n";
  return d;
}

const json::value& schema() {
  static const json::value s = [] {
    json::object separator = arguments::property(
        "string", "Optional separator to add between existing content and new content (default: newline).");
    // This only tells the caller about the default. The value used is set in write(), so the two
    // must change together.
    separator["default"] = "\n";
    return arguments::object_schema(
        json::object{
            {"content", arguments::property("string", "The content to write to the file.")},
            {"path",
             arguments::property(
                 "string", "The path of the file to write to, relative to the current working directory.")},
            {"separator", std::move(separator)},
        },
        json::array{"path", "content"});
  }();
  return s;
}

namespace {

// The failure text of a step, or the refusal when the step found a name leading out of the workspace.
std::string step_failure(const char* prefix, const std::exception& e, const std::string& refused) {
  // Tested first because several steps can be the one that meets a link leading outside; all of
  // them then give the same refusal.
  if (fsx::is_outside(e)) return refused;
  return prefix + platform::error_text(e);
}

// Appends `content` (after `separator` when the file is not empty) to the file or creates it, through one
// descriptor opened beneath the root: the file that was read is the file that is written. Blocking; the
// failure text or nothing.
std::optional<std::string> write_beneath(const std::string& root, const std::string& relative,
                                         const std::string& target, std::string& content,
                                         const std::string& separator, const std::string& refused) {
  // Optional so that it can be constructed inside the try block and still be used by the later
  // steps.
  std::optional<fsx::Beneath> beneath;
  bool exists = false;
  try {
    beneath.emplace(root);
    // Asked before exists(), so a path that leads outside gets the refusal whatever lies there.
    if (beneath->leads_outside(relative)) return refused;
    exists = beneath->exists(relative);
  } catch (const std::exception& e) {
    return step_failure("Failed to check if file exists: ", e, refused);
  }
  std::optional<fsx::Beneath::Parent> parent;
  try {
    // Missing directories are created here. The result holds an open directory and the final name,
    // and the steps below work from these instead of looking up the full path again.
    parent.emplace(beneath->parent(relative, true));
  } catch (const std::exception& e) {
    return step_failure("Failed to create parent directories for file: ", e, refused);
  }
  struct stat st{};
  // Catches a directory before the open, which would fail as well but be reported as a write
  // error.
  if (exists && ::fstatat(parent->dir.fd(), parent->name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
    return "Failed to read existing file: " + platform::OsError(EISDIR, "read").text();
  }
  fsx::File file;
  try {
    // Opened for both reading and writing because this one descriptor serves the read, the
    // truncation and the write.
    file = fsx::Beneath::open_writable(*parent, target, O_RDWR, 0644);
  } catch (const platform::OsError& e) {
    if (e.code() == EACCES) {
      return "Permission denied: Cannot write to file " + target +
             ". The file does not have write permissions.";
    }
    return step_failure("Failed to write to file: ", e, refused);
  }
  std::string text;
  try {
    // A file that was just created reads as empty, so it needs no case of its own. Reading and
    // checking finish before the truncation, so a file refused here keeps its bytes.
    std::string existing = fsx::read_descriptor(file.fd(), target, fsx::kRecordFileMaxBytes);
    // Text is appended only to text: a file whose bytes are not UTF-8 is left as it is, named.
    if (std::size_t bad = platform::utf::find_invalid(existing); bad != std::string::npos) {
      return "Failed to read existing file: " + target + " is not valid UTF-8 (" +
             platform::utf::Utf8Error(bad).text() + "); nothing was appended";
    }
    // "x" with separator "\n" and content "y" becomes "x\ny"; an empty file gets the content
    // alone. Empty content still adds the separator to existing text.
    text = existing.empty() ? std::move(content) : existing + separator + content;
  } catch (const std::exception& e) {
    return step_failure("Failed to read existing file: ", e, refused);
  }
  try {
    if (::ftruncate(file.fd(), 0) != 0) throw platform::OsError(errno, "truncate", target);
    // Truncating does not move the file offset, and writing from an offset past the end would
    // leave a gap of zero bytes.
    if (::lseek(file.fd(), 0, SEEK_SET) != 0) throw platform::OsError(errno, "lseek", target);
    fsx::sys::write_fully(file.fd(), text);
    // Flushes the data so that a late disk error is reported instead of success.
    if (::fdatasync(file.fd()) != 0) throw platform::OsError(errno, "fsync", target);
    // release() gives up ownership, so the destructor does not close the descriptor again, and an
    // error from closing can still be reported.
    fsx::sys::close_or_throw(file.release(), target);
  } catch (const platform::OsError& e) {
    if (e.code() == EACCES) {
      return "Permission denied: Cannot write to file " + target +
             ". The file does not have write permissions.";
    }
    return "Failed to write to file: " + e.text();
  }
  return std::nullopt;
}

platform::Task<ToolResult> write(std::string root, json::value args) {
  Params params;
  if (auto invalid = arguments::decode(args, params)) co_return ToolResult::error(*invalid);
  const std::string refused = "Path must stay inside the current workspace: " + params.path;
  std::optional<std::string> target = resolve_tool_path(root, params.path);
  if (!target) co_return ToolResult::error(refused);
  std::optional<std::string> relative = fsx::Beneath::relative_to(root, *target);
  if (!relative) co_return ToolResult::error(refused);
  std::string separator = params.separator.value_or("\n");
  std::string content = std::move(params.content);
  // Capturing by reference works because this coroutine stays suspended, with its locals alive,
  // until the blocking call has finished.
  std::optional<std::string> failed = co_await platform::run_blocking(
      [&] { return write_beneath(root, *relative, *target, content, separator, refused); });
  if (failed) co_return ToolResult::error(*failed);
  co_return Result{std::move(*target)};
}

}  // namespace

tool::Tool<Result> create(std::string root) {
  // Each call passes a copy of the root to write(), so the stored one remains for later calls.
  return tool::Tool<Result>::create(
      description(), "write_to_file", schema(),
      [root = std::move(root)](json::value args) { return write(root, std::move(args)); });
}

}  // namespace tools::write_to_file
