/*
 * Implements the read, write and edit tools on the files of a book, and the manifest check that
 * write and edit share. Each tool resolves and confines its path argument, does its file work
 * through the book file helpers with the relative path, and ends in an ok or error result record.
 * An exception from file work is turned into a message and returned as an error result, except for
 * one case in write that is rethrown. Refusals that depend on the content come before the file is
 * replaced.
 */
#include "scrivel/tools/file_tools.hpp"

#include <array>
#include <cerrno>

#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/tools/book_files.hpp"
#include "scrivel/tools/book_path.hpp"
#include "scrivel/tools/occurrences.hpp"
#include "scrivel/tools/results.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace scrivel {

namespace json = platform::json;
namespace fsx = trelmont::fsx;

namespace {

// The `path` argument resolved and confined.
platform::Task<json::object> confined_tool_path(std::string book_root, json::object arguments) {
  auto resolution = tool_path(book_root, arguments);
  co_return co_await confine_book_path(book_root, scrivel_json_string(arguments, "path", ""),
                                       std::move(resolution));
}

// A resolution that carries no message of its own is reported as "invalid path".
std::string failure_message(const json::object& resolution) {
  return scrivel_json_string(resolution, "message", "invalid path");
}

std::string count_text(std::size_t n) { return std::to_string(n); }

// The failure of a file operation: the book's refusal when a name led out of it (a link swapped in after
// the check), else "error <doing> <path>: <reason>".
std::string operation_failure(const std::exception& e, const json::object& arguments, std::string_view doing,
                              const std::string& absolute) {
  // Tested first, so that a name leading out of the book is reported with the path as the caller
  // gave it. Other failures show the absolute path and the reason.
  if (fsx::is_outside(e)) return "path escapes Pagrel root: " + scrivel_json_string(arguments, "path", "");
  return "error " + std::string(doing) + " " + absolute + ": " + platform::error_text(e);
}

// The most bytes a read keeps: enough for the largest output cap (50,000 UTF-16 units of at most four
// bytes each).
constexpr std::uint64_t kReadKeptBytes = 4 * 50000 + 4;

}  // namespace

// Answers the refusal text, or nothing when the write may go on. Only the last path component is
// looked at, so the rules hold in every directory of the book.
std::optional<std::string> didaror_manifest_write_error(std::string_view relative_path, std::string_view text,
                                                        bool exists) {
  auto name = trelmont::pathx::basename(relative_path);
  // Only creating these files is refused. One that already exists can still be rewritten, and it
  // then leaves through the name test below.
  if (!exists && (name == "roza.mod.json" || name == "roza.pkg.json"))
    return "new legacy DidaRor manifest `" + std::string(relative_path) +
           "` is not allowed; create current `roza.mod` or `roza.pkg` syntax instead";
  if (name != "roza.mod" && name != "roza.pkg") return std::nullopt;
  // The first character that is not white space decides: "\n  {" is refused as JSON, while an
  // empty or blank text passes this test.
  auto first = text.find_first_not_of("\t\n\r ");
  if (first != std::string_view::npos && (text[first] == '{' || text[first] == '['))
    return "DidaRor manifest `" + std::string(relative_path) + "` must use current manifest syntax, not JSON";
  if (name == "roza.mod") {
    // These are literal substrings searched in the whole text: `deps =` is found only with exactly
    // that one blank. They apply to roza.mod alone, as roza.pkg is where supported_targets and
    // package imports belong.
    constexpr std::array<std::string_view, 5> kMarkers = {
        "supported_targets", "deps =", "import =", "[\"didarorlang/", "didarorlang/x ="};
    for (auto marker : kMarkers)
      if (text.find(marker) != std::string_view::npos)
        return std::string(
            "DidaRor module dependencies must use current module syntax such as `import { "
            "\"didarorlang/x@0.4.46\", }`; keep supported_targets and package imports in roza.pkg");
  }
  return std::nullopt;
}

// The parameters are taken by value, so they live in the coroutine's frame and remain valid across
// each co_await.
platform::Task<json::object> tool_read(std::string book_root, json::object arguments) {
  auto resolution = co_await confined_tool_path(book_root, arguments);
  // A missing `ok` counts as a refusal, because the default is false.
  if (!json_bool(resolution, "ok", false)) co_return tool_error_result("read", failure_message(resolution));
  auto absolute = scrivel_json_string(resolution, "absolute_path", "");
  auto relative = scrivel_json_string(resolution, "relative_path", "");
  BookFilePrefix prefix;
  std::optional<std::string> failed;
  try {
    // The file is opened by its relative name beneath the book root. The absolute path serves only
    // messages and metadata.
    prefix = co_await read_book_prefix(book_root, relative, kReadKeptBytes);
  } catch (const std::exception& e) {
    failed = operation_failure(e, arguments, "reading", absolute);
  }
  if (failed) co_return tool_error_result("read", *failed);
  auto capped = cap_tool_output(prefix.text, json_int(arguments, "max_output_chars", 12000));
  auto length = static_cast<std::int64_t>(prefix.utf16_length);
  json::object metadata;
  metadata["path"] = relative;
  metadata["absolute_path"] = absolute;
  metadata["char_count"] = length;
  // Either cut marks the result: the prefix read stopped early, or the text is longer than the
  // cap. The cap is read back from what cap_tool_output reports, not from the request. With a cap
  // of 12000, a length of 15000 gives true.
  metadata["truncated"] = prefix.cut || length > json_int(capped, "max_output_chars", 12000);
  co_return tool_ok_result("read", "read " + relative, capped.at("output").as_string(), std::move(metadata));
}

platform::Task<json::object> tool_write(std::string book_root, json::object arguments) {
  auto resolution = co_await confined_tool_path(book_root, arguments);
  if (!json_bool(resolution, "ok", false)) co_return tool_error_result("write", failure_message(resolution));
  auto absolute = scrivel_json_string(resolution, "absolute_path", "");
  auto relative = scrivel_json_string(resolution, "relative_path", "");
  auto content = scrivel_json_string(arguments, "content", "");
  std::optional<std::string> failed;
  bool existed = false;
  try {
    // Asked before the write, which would change the answer. The manifest rule, the reading of the
    // old text and the diff all depend on it.
    existed = co_await book_file_exists(book_root, relative);
  } catch (const std::exception& e) {
    // A file where a directory must be raises, as the directory's creation always has, and the turn reports
    // its text; a name that leads out of the book (or one swapped while it was opened) is the tool's refusal.
    if (const auto* os = dynamic_cast<const platform::OsError*>(&e);
        os && os->code() == ENOTDIR && !fsx::is_outside(e))
      throw;
    failed = operation_failure(e, arguments, "checking", absolute);
  }
  if (failed) co_return tool_error_result("write", *failed);
  // Stands ahead of the write, so a refused manifest leaves the book as it was.
  if (auto refused = didaror_manifest_write_error(relative, content, existed))
    co_return tool_error_result("write", *refused);
  std::string old_text;
  if (existed) {
    // Only for the diff: what cannot be read (too large, not a regular file) counts as empty here, and
    // the write below refuses what it may not replace.
    try {
      old_text = (co_await read_book_file(book_root, relative)).value_or("");
    } catch (const std::exception& e) {
      // Only a name that leads out of the book stops the write here; after other read errors the
      // tool goes on with an empty old text.
      if (fsx::is_outside(e)) failed = operation_failure(e, arguments, "reading", absolute);
      old_text.clear();
    }
  }
  if (failed) co_return tool_error_result("write", *failed);
  try {
    co_await write_book_file(book_root, relative, content, true);
  } catch (const std::exception& e) {
    failed = operation_failure(e, arguments, "writing", absolute);
  }
  if (failed) co_return tool_error_result("write", *failed);
  // Counts UTF-16 units, not bytes or characters: an emoji outside the basic plane adds 2 to
  // char_count and to the message.
  auto length = platform::utf::utf16_length(content);
  json::object metadata;
  metadata["path"] = relative;
  metadata["absolute_path"] = absolute;
  metadata["char_count"] = static_cast<std::int64_t>(length);
  metadata["changed"] = content != old_text;
  // Comparing grows with the texts, so it runs on a worker. The lambda borrows locals of this
  // coroutine, which stay in its frame while it waits for the result.
  metadata["diff"] = co_await platform::run_blocking(
      [&] { return tool_unified_diff(relative, old_text, content, existed); });
  co_return tool_ok_result("write", "wrote " + count_text(length) + " chars to " + relative, "",
                           std::move(metadata));
}

platform::Task<json::object> tool_edit(std::string book_root, json::object arguments) {
  auto resolution = co_await confined_tool_path(book_root, arguments);
  if (!json_bool(resolution, "ok", false)) co_return tool_error_result("edit", failure_message(resolution));
  auto old_string = scrivel_json_string(arguments, "old_string", "");
  auto new_string = scrivel_json_string(arguments, "new_string", "");
  // An empty search text names no place in the file, so it is refused before the file is read.
  if (old_string.empty()) co_return tool_error_result("edit", "old_string must be non-empty");
  if (old_string == new_string)
    co_return tool_error_result("edit", "old_string and new_string are identical");
  auto absolute = scrivel_json_string(resolution, "absolute_path", "");
  auto relative = scrivel_json_string(resolution, "relative_path", "");
  std::string old_text;
  std::optional<std::string> failed;
  try {
    auto read = co_await read_book_file(book_root, relative);
    // A file that is not there becomes an ENOENT exception, so it passes through the handler below
    // and gets the same "error reading" wording as other failures.
    if (!read) throw platform::OsError(ENOENT, "open", absolute);
    old_text = std::move(*read);
  } catch (const std::exception& e) {
    failed = operation_failure(e, arguments, "reading", absolute);
  }
  if (failed) co_return tool_error_result("edit", *failed);

  // The search, the replacement and the diff grow with the file: they run on a worker, not on the loop.
  auto matches = co_await platform::run_blocking([&] { return occurrences(old_text, old_string); });
  bool replace_all = json_bool(arguments, "replace_all", false);
  if (matches.empty()) co_return tool_error_result("edit", "old_string not found");
  // Several matches are ambiguous unless the caller asked for all of them. In "one one", the
  // old_string "one" matches 2 times, and without replace_all the file stays untouched.
  if (matches.size() > 1 && !replace_all)
    co_return tool_error_result("edit", "old_string matched " + count_text(matches.size()) +
                                            " times; set replace_all=true to replace all occurrences");
  // The matches are positions in old_text, so old_text must not change between the search and this
  // step.
  auto new_text = co_await platform::run_blocking(
      [&] { return replace_occurrences(old_text, matches, old_string.size(), new_string); });
  // The whole new text is checked, not just the inserted part. The file was read above, hence
  // `true`, and the rule against new legacy manifests cannot apply.
  if (auto refused = didaror_manifest_write_error(relative, new_text, true))
    co_return tool_error_result("edit", *refused);
  try {
    co_await write_book_file(book_root, relative, new_text, false);
  } catch (const std::exception& e) {
    failed = operation_failure(e, arguments, "writing", absolute);
  }
  if (failed) co_return tool_error_result("edit", *failed);
  json::object metadata;
  metadata["path"] = relative;
  metadata["absolute_path"] = absolute;
  // Without replace_all this is 1, since more matches were refused above.
  metadata["replacement_count"] = static_cast<std::int64_t>(matches.size());
  metadata["changed"] = new_text != old_text;
  metadata["diff"] =
      co_await platform::run_blocking([&] { return tool_unified_diff(relative, old_text, new_text, true); });
  co_return tool_ok_result("edit", "replaced " + count_text(matches.size()) + " occurrence(s) in " + relative,
                           "", std::move(metadata));
}

}  // namespace scrivel
