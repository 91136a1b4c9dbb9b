/*
 * Applies or reverts a change to files of a book, given as before/after text or as a unified diff.
 * tool_patch_replace picks the route: text replacement, a diff for one file, or a patchset of
 * several. Each route confines the path to the book, reads the old text, computes the new text in
 * memory and only then writes. Successful routes end in tool_patch_result, which may run a
 * verification command on the changed book. Refusals and failed reads or writes are answered as
 * error results, and a patchset with a failed write puts its other files back.
 */
#include "scrivel/tools/patch.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/error.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/tools/book_files.hpp"
#include "scrivel/tools/book_path.hpp"
#include "scrivel/tools/diff.hpp"
#include "scrivel/tools/occurrences.hpp"
#include "scrivel/tools/process_tools.hpp"
#include "scrivel/tools/results.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/confine.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace scrivel {

namespace json = platform::json;
namespace fsx = trelmont::fsx;
namespace pathx = trelmont::pathx;

namespace {

// An empty string counts as absent, so a later alias can still supply the value: with `old_string`
// "" and `before` "x" the answer is "x".
std::string first_string(const json::object& arguments, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (auto text = scrivel_json_string(arguments, key, ""); !text.empty()) return text;
  return "";
}

// Every name other than `revert_patch` is reported as applied, so the tool name has to agree with
// the `revert` flag passed beside it.
std::string proof_event(std::string_view tool) {
  return tool == "revert_patch" ? "patch_reverted" : "patch_applied";
}

json::object where(std::string_view relative, std::string_view absolute) {
  json::object out;
  out["path"] = relative;
  out["absolute_path"] = absolute;
  return out;
}

// The lexical resolution, then the file-system confinement (links on the way followed) of `given`.
platform::Task<json::object> confined(std::string book_root, std::string given) {
  // Resolved in a statement of its own, because the next line moves both strings away.
  auto resolution = resolve_book_path(book_root, given);
  co_return co_await confine_book_path(std::move(book_root), std::move(given), std::move(resolution));
}

// The failure text of a file operation; a name that led out of the book (a link swapped in after the
// check) is the book's refusal.
std::string failure_text(const std::exception& e, const std::string& relative) {
  if (fsx::is_outside(e)) return "path escapes Pagrel root: " + relative;
  return platform::error_text(e);
}

// A file's text (none when it does not exist), or the error text of a failed read. Read beneath the book
// through descriptors, bounded, and never waiting on a FIFO or a device.
struct ReadOutcome {
  // When both fields are empty the file does not exist, which the callers treat as a file to be
  // created. A failed read must stay distinct from that, or an unreadable file would be taken for
  // an empty one.
  std::optional<std::string> text;
  std::optional<std::string> failed;
};

platform::Task<ReadOutcome> read_text(std::string book_root, std::string relative) {
  ReadOutcome out;
  try {
    // `relative` is not moved, since the handler below still needs it for the message.
    out.text = co_await read_book_file(std::move(book_root), relative);
  } catch (const std::exception& e) {
    out.failed = failure_text(e, relative);
  }
  co_return out;
}

// Replaces the file beneath the book without following a link in its last component (an existing file
// keeps its mode, missing parents are made); the error text, or none.
platform::Task<std::optional<std::string>> write_text(std::string book_root, std::string relative,
                                                      std::string text) {
  std::optional<std::string> failed;
  try {
    co_await replace_book_file(std::move(book_root), relative, std::move(text));
  } catch (const std::exception& e) {
    failed = failure_text(e, relative);
  }
  co_return failed;
}

// The specific key wins, then the general one, then the constant: with only `timeout_ms` = 5000
// given, the verification timeout is 5000, and with neither key it is 60000.
std::int32_t verification_int(const json::object& arguments, std::string_view key,
                              std::string_view fallback_key, std::int32_t fallback) {
  return json_int(arguments, key, json_int(arguments, fallback_key, fallback));
}

// The hunk bookkeeping both diff routes report.
void add_hunk_fields(json::object& metadata, std::int32_t index) {
  // Hunks are numbered from 1, and 0 stands for no selection: index 2 gives "hunk-2" and
  // "selected-hunk", index 0 gives an empty id and "all-hunks".
  metadata["selected_hunk_index"] = index;
  metadata["selected_hunk_id"] = index >= 1 ? "hunk-" + std::to_string(index) : std::string();
  metadata["hunk_control_scope"] = index >= 1 ? "selected-hunk" : "all-hunks";
}

// The text replacement of one resolved file.
platform::Task<json::object> replace_text(std::string tool, std::string book_root, json::object arguments,
                                          std::string relative, std::string absolute, std::string content,
                                          bool existed, bool revert) {
  auto before = tool_patch_before(arguments);
  auto after = tool_patch_after(arguments);
  // A revert is the same replacement with the sides swapped: for before "a" and after "b" it looks
  // for "b" and puts "a" back. Everything below works on `search` and `replacement` and needs no
  // further case for the direction.
  const auto& search = revert ? after : before;
  const auto& replacement = revert ? before : after;
  auto fail = [&](const std::string& message) {
    return tool_error_result(tool, message, "", where(relative, absolute));
  };
  auto success_metadata = [&](bool changed, const std::string& diff) {
    auto metadata = where(relative, absolute);
    metadata["changed"] = changed;
    metadata["diff"] = diff;
    metadata["proof_event"] = proof_event(tool);
    return metadata;
  };
  // Also catches a call that gave neither text nor diff, where both sides are empty.
  if (search == replacement) co_return fail("patch before/after content must differ");
  // Compares the whole file, so repeating a call that created it succeeds without another write. A
  // missing file counts as empty here. The answer still goes through tool_patch_result, so a
  // requested verification runs even though nothing changed.
  if (content == replacement)
    co_return co_await tool_patch_result(tool, book_root, std::move(arguments),
                                         tool + " already reflected in " + relative, "",
                                         success_metadata(false, ""));
  // The search, the replacement and the diff grow with the file: they run on a worker, not on the loop.
  struct Replaced {
    std::string updated;
    std::string refusal;
  };
  // The lambda works on references to locals of this coroutine, so they must stay alive and
  // unchanged until the worker has finished.
  Replaced replaced = co_await platform::run_blocking([&] {
    Replaced out;
    // An empty search must not reach occurrences, which needs a needle. It means "create": allowed
    // for a missing or empty file, refused when the file has text, since there would be no place
    // to put the replacement.
    if (!search.empty()) {
      // The offsets are collected before anything is replaced, so their number can decide: none is
      // a refusal, several are one too unless `replace_all` is set, and the same list then drives
      // the replacement.
      auto at = occurrences(content, search);
      if (at.empty()) {
        out.refusal = "patch before-content not found in " + relative;
      } else if (at.size() > 1 && !json_bool(arguments, "replace_all", false)) {
        out.refusal = "patch before-content matched " + std::to_string(at.size()) +
                      " times; set replace_all=true to replace all occurrences";
      } else {
        out.updated = replace_occurrences(content, at, search.size(), replacement);
      }
    } else if (existed && !content.empty()) {
      out.refusal = "empty patch before-content can only create or replace an empty file";
    } else {
      out.updated = replacement;
    }
    return out;
  });
  // Returns before the write, so a refused patch leaves the file as it was.
  if (!replaced.refusal.empty()) co_return fail(replaced.refusal);
  const std::string& updated = replaced.updated;
  if (auto failed = co_await write_text(book_root, relative, updated))
    co_return fail("error writing " + absolute + ": " + *failed);
  auto diff =
      co_await platform::run_blocking([&] { return tool_unified_diff(relative, content, updated, existed); });
  co_return co_await tool_patch_result(tool, book_root, std::move(arguments), tool + " updated " + relative,
                                       "", success_metadata(updated != content, diff));
}

// One file of a patchset, matched and applied in memory.
struct PlannedFile {
  // Both texts are kept until the end of the call: `new_content` is what gets written,
  // `old_content` is what roll_back restores.
  std::string relative;
  std::string absolute;
  std::string old_content;
  std::string new_content;
  // Decides how the file is undone: one that existed gets its old text back, one that did not is
  // removed.
  bool existed = false;
  // The file is removed instead of written; `new_content` is then used only for the report.
  bool delete_file = false;
};

// Puts the files of `done` back as they were before the call, last first; failures here are ignored, as
// the call already fails with the error that stopped it.
platform::Task<void> roll_back(std::string book_root, std::vector<PlannedFile> done) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    // The try is inside the loop so that one file that cannot be restored does not keep the others
    // from being put back.
    try {
      if (it->existed)
        co_await replace_book_file(book_root, it->relative, it->old_content);
      else
        co_await remove_book_file(book_root, it->relative);
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): best effort, see above
    }
  }
}

// What the write or removal of one planned file came to.
struct WriteOutcome {
  bool changed = false;               // the file on disk was replaced or removed
  std::string verb;                   // "writing" or "removing"
  std::optional<std::string> failed;  // the error text of a failed write or removal
  std::exception_ptr raised;          // anything else that failed
};

// Each task fills only its own slot `at` of a vector that is sized beforehand and never grows, so
// tasks do not disturb one another. The shared pointer keeps the vector alive for as long as a
// task holds it.
platform::Task<void> carry_out(std::string book_root, PlannedFile file,
                               std::shared_ptr<std::vector<WriteOutcome>> outcomes, std::size_t at) {
  WriteOutcome out;
  // Caught by hand: any failure, a cancel too, goes to the caller that gathers them.
  try {
    if (file.delete_file) {
      out.verb = "removing";
      try {
        // When the call answers false, nothing was removed. Clearing the verb keeps `changed`
        // false, so a roll back will not create a file that was not there, and the outcome is not
        // a failure either.
        if (!co_await remove_book_file(book_root, file.relative)) out.verb.clear();
      } catch (const std::exception& e) {
        out.failed = failure_text(e, file.relative);
      }
    } else {
      out.verb = "writing";
      out.failed = co_await write_text(book_root, file.relative, file.new_content);
    }
    // Set only when the operation went through, because roll_back acts on exactly the files marked
    // here.
    out.changed = !out.verb.empty() && !out.failed;
  } catch (const std::exception&) {
    out.raised = std::current_exception();
  }
  (*outcomes)[at] = std::move(out);
}

}  // namespace

std::string tool_patch_before(const json::object& arguments) {
  return first_string(arguments, {"old_string", "before", "from"});
}

// With `content` as an alias, a call that gives just a path and `content` is a replacement with an
// empty before-text, which creates the file or fills an empty one.
std::string tool_patch_after(const json::object& arguments) {
  return first_string(arguments, {"new_string", "after", "content"});
}

std::string tool_patch_diff_text(const json::object& arguments) {
  return first_string(arguments, {"diff", "patch", "unified_diff"});
}

// An empty answer means the call named no target, and callers then turn to the path inside the
// diff.
std::string tool_patch_explicit_file_target(const json::object& arguments) {
  auto target = first_string(arguments, {"path", "context_path", "target"});
  if (target.empty()) return "";
  return tool_patch_file_target(target);
}

// An explicit target wins over the name in the diff. The failure object has the same `ok` and
// `message` fields the callers read from a resolution, so they need no separate check for a
// missing path.
json::object tool_patch_path(std::string_view book_root, const json::object& arguments) {
  if (auto target = tool_patch_explicit_file_target(arguments); !target.empty())
    return resolve_book_path(book_root, target);
  if (auto named = tool_patch_path_from_diff(tool_patch_diff_text(arguments)); !named.empty())
    return resolve_book_path(book_root, named);
  json::object out;
  out["ok"] = false;
  out["message"] = "patch path, context_path, target, or diff path is required";
  out["book_root"] = pathx::normalize(book_root);
  return out;
}

platform::Task<json::object> tool_apply_patch(std::string book_root, json::object arguments) {
  co_return co_await tool_patch_replace("apply_patch", std::move(book_root), std::move(arguments), false);
}

// The flag sets the direction of the change, while the name only labels messages and the proof
// event; both must be switched together.
platform::Task<json::object> tool_revert_patch(std::string book_root, json::object arguments) {
  co_return co_await tool_patch_replace("revert_patch", std::move(book_root), std::move(arguments), true);
}

// Chooses the route by the arguments, then resolves, confines and reads the file for the two
// routes that deal with a single one.
platform::Task<json::object> tool_patch_replace(std::string tool, std::string book_root,
                                                json::object arguments, bool revert) {
  auto before = tool_patch_before(arguments);
  auto after = tool_patch_after(arguments);
  auto diff = tool_patch_diff_text(arguments);
  // Any before or after text selects the replacement route, even if a diff is given as well. With
  // no input at all this is true too, so such a call ends in the "must differ" refusal of
  // replace_text instead of being parsed as a diff.
  bool replacement = !before.empty() || !after.empty() || diff.empty();
  if (!replacement) {
    auto files = tool_patch_files_from_unified_diff(diff);
    // A diff that names one file stays on the single-file route below, where an explicit path may
    // take the place of the name in the diff.
    if (files.size() >= 2)
      co_return co_await tool_apply_unified_patchset(std::move(tool), std::move(book_root),
                                                     std::move(arguments), std::move(files), std::move(diff),
                                                     revert);
  }

  auto resolution = tool_patch_path(book_root, arguments);
  if (json_bool(resolution, "ok", false)) {
    // Finds the name again by the same precedence as tool_patch_path. If the two orders differed,
    // the confinement would be given one name and the resolution of another.
    auto given = tool_patch_explicit_file_target(arguments);
    if (given.empty()) given = tool_patch_path_from_diff(diff);
    resolution = co_await confine_book_path(book_root, std::move(given), std::move(resolution));
  }
  // Tested a second time because the confinement can turn an accepted resolution into a refusal,
  // for example for a link that leads out of the book.
  if (!json_bool(resolution, "ok", false))
    co_return tool_error_result(tool, scrivel_json_string(resolution, "message", "invalid path"));
  auto relative = scrivel_json_string(resolution, "relative_path", "");
  auto absolute = scrivel_json_string(resolution, "absolute_path", "");

  auto read = co_await read_text(book_root, relative);
  if (read.failed)
    co_return tool_error_result(tool, "error reading " + absolute + ": " + *read.failed, "",
                                where(relative, absolute));
  // A missing file goes on as empty content with `existed` false, so creating a file takes the
  // same route as changing one.
  bool existed = read.text.has_value();
  std::string content = std::move(read.text).value_or("");
  if (replacement)
    co_return co_await replace_text(std::move(tool), std::move(book_root), std::move(arguments),
                                    std::move(relative), std::move(absolute), std::move(content), existed,
                                    revert);
  co_return co_await tool_apply_unified_diff(std::move(tool), std::move(book_root), std::move(arguments),
                                             std::move(relative), std::move(absolute), std::move(content),
                                             existed, std::move(diff), revert);
}

// Applies the hunks of one file to text already read, so matching fails before anything is
// written.
platform::Task<json::object> tool_apply_unified_diff(std::string tool, std::string book_root,
                                                     json::object arguments, std::string relative_path,
                                                     std::string absolute_path, std::string content,
                                                     bool existed, std::string diff, bool revert) {
  auto hunks = tool_patch_chunks_from_unified_diff(diff);
  if (hunks.empty())
    co_return tool_error_result(tool, "unified diff contains no applicable hunks", "",
                                where(relative_path, absolute_path));
  auto index = tool_patch_selected_hunk_index(arguments);
  // With an index of 1 or more the choice is narrowed to that hunk, with 0 all of them are meant;
  // `hunks` itself stays complete for the count reported below.
  auto choice = tool_patch_choose_hunks(tool, relative_path, absolute_path, hunks, index);
  if (!choice.failure.empty()) co_return std::move(choice.failure);
  auto target = tool_patch_hunk_target(relative_path, index);
  auto outcome = co_await platform::run_blocking([&] {
    return tool_apply_unified_chunks_to_content(tool, target, absolute_path, content, choice.hunks, revert);
  });
  // The outcome of a failed match is already a complete error result and is passed on as it is.
  if (!json_bool(outcome, "ok", false)) co_return outcome;
  auto patched = scrivel_json_string(outcome, "patched", content);
  auto applied = json_int(outcome, "applied_hunk_count", 0);

  if (auto failed = co_await write_text(book_root, relative_path, patched))
    co_return tool_error_result(tool, "error writing " + absolute_path + ": " + *failed, "",
                                where(relative_path, absolute_path));
  json::object metadata;
  // `path` holds the hunk target built from the file and the index, `file_path` the plain file; a
  // reader that wants to open the file needs the second.
  metadata["path"] = target;
  metadata["file_path"] = relative_path;
  metadata["absolute_path"] = absolute_path;
  metadata["changed"] = patched != content;
  metadata["diff"] = co_await platform::run_blocking(
      [&] { return tool_unified_diff(relative_path, content, patched, existed); });
  metadata["proof_event"] = proof_event(tool);
  metadata["applied_hunk_count"] = applied;
  // Counts the hunks in the diff before any selection: with 3 hunks and index 2 this is 3, while
  // `selected_hunk_id` is "hunk-2".
  metadata["available_hunk_count"] = static_cast<std::int64_t>(hunks.size());
  add_hunk_fields(metadata, index);
  metadata["input_diff"] = diff;
  // Built before the call, which moves `tool`: the order in which arguments are evaluated is not
  // fixed, so the name could already be gone.
  auto message = tool + " applied " + std::to_string(applied) + " unified diff hunk(s) to " + relative_path;
  co_return co_await tool_patch_result(std::move(tool), std::move(book_root), std::move(arguments),
                                       std::move(message), "", std::move(metadata));
}

// Works in two phases so that a file that does not match stops the call while the disk is still
// unchanged. Only a failed write in the second phase needs undoing.
platform::Task<json::object> tool_apply_unified_patchset(std::string tool, std::string book_root,
                                                         json::object arguments, json::array files,
                                                         std::string diff, bool revert) {
  auto index = tool_patch_selected_hunk_index(arguments);
  auto explicit_target = tool_patch_explicit_file_target(arguments);
  auto available_files = static_cast<std::int64_t>(files.size());
  auto selection_failure = [&](const std::string& message, const std::string& path) {
    json::object metadata;
    metadata["path"] = path;
    metadata["selected_hunk_index"] = index;
    metadata["available_file_count"] = available_files;
    return tool_error_result(tool, message, "", std::move(metadata));
  };
  // Hunk numbers count within one file, so "hunk 2" of a patchset means nothing until a file is
  // named.
  if (index >= 1 && explicit_target.empty())
    co_return selection_failure("selected hunk patchsets require path, context_path, or target", "patchset");

  // Without a selected hunk there is nothing to look for and each entry is taken. Otherwise this
  // stays false until an entry matches the target.
  bool target_found = index == 0;
  std::int64_t applied_total = 0;
  bool changed_any = false;
  json::array records;
  std::string diffs;
  std::vector<PlannedFile> plan;
  std::set<std::string> seen;

  // Phase 1: every file read, matched and applied in memory; nothing is written yet.
  for (const auto& entry : files) {
    auto entry_path = scrivel_json_string(entry, "path", "");
    // Compares the name as it stands in the diff, before any resolution. Without an index the
    // explicit target does not filter the files.
    if (index >= 1 && entry_path != explicit_target) continue;
    target_found = true;
    auto resolution = co_await confined(book_root, entry_path);
    if (!json_bool(resolution, "ok", false)) {
      json::object metadata;
      metadata["path"] = entry_path;
      metadata["patch_file"] = entry;
      co_return tool_error_result(tool, scrivel_json_string(resolution, "message", "invalid patchset path"),
                                  "", std::move(metadata));
    }
    PlannedFile file;
    file.relative = scrivel_json_string(resolution, "relative_path", "");
    file.absolute = scrivel_json_string(resolution, "absolute_path", "");
    // A second entry for the same file (also by another name through a link inside the book) would be
    // computed from the old content and silently replace the first entry's change when written.
    auto real = co_await platform::run_blocking(
        [absolute = file.absolute] { return fsx::resolve_existing_prefix(absolute).value_or(absolute); });
    // `seen` holds the resolved paths, so an entry `alias.md` that links to `a.md` collides with
    // an entry for `a.md` itself.
    if (!seen.insert(real).second) {
      json::object metadata;
      metadata["path"] = file.relative;
      metadata["patch_file"] = entry;
      co_return tool_error_result(tool, "unified patchset names " + file.relative + " more than once", "",
                                  std::move(metadata));
    }
    auto read = co_await read_text(book_root, file.relative);
    if (read.failed)
      co_return tool_error_result(tool, "error reading " + file.absolute + ": " + *read.failed, "",
                                  where(file.relative, file.absolute));
    // A missing file is planned as empty text; the flag is kept because an undo has to remove such
    // a file, not leave it empty.
    file.existed = read.text.has_value();
    file.old_content = std::move(read.text).value_or("");
    auto hunks = tool_patch_chunks_from_unified_diff(scrivel_json_string(entry, "diff", ""));
    if (hunks.empty())
      co_return tool_error_result(tool,
                                  "unified patchset file contains no applicable hunks: " + file.relative, "",
                                  where(file.relative, file.absolute));
    auto choice = tool_patch_choose_hunks(tool, file.relative, file.absolute, hunks, index);
    // Returning from the middle of the loop is harmless for the book: earlier entries exist only
    // in `plan`.
    if (!choice.failure.empty()) co_return std::move(choice.failure);
    auto target = tool_patch_hunk_target(file.relative, index);
    auto outcome = co_await platform::run_blocking([&] {
      return tool_apply_unified_chunks_to_content(tool, target, file.absolute, file.old_content, choice.hunks,
                                                  revert);
    });
    if (!json_bool(outcome, "ok", false)) co_return outcome;
    file.new_content = scrivel_json_string(outcome, "patched", file.old_content);
    auto applied = json_int(outcome, "applied_hunk_count", 0);
    // /dev/null on the side being moved to means removal. Going forward that is the new path; on a
    // revert it is the old path, so reverting a patch that created `a.md` deletes `a.md`.
    file.delete_file = scrivel_json_string(entry, revert ? "old_path" : "new_path", "") == "/dev/null";
    // The second half covers the removal of an empty file, where old and new text are both "" and
    // a comparison alone would report no change.
    bool changed = file.new_content != file.old_content || (file.delete_file && file.existed);
    applied_total += applied;
    changed_any = changed_any || changed;
    auto file_diff = co_await platform::run_blocking(
        [&] { return tool_unified_diff(file.relative, file.old_content, file.new_content, file.existed); });
    diffs += file_diff;

    json::object record;
    record["path"] = target;
    record["file_path"] = file.relative;
    record["absolute_path"] = file.absolute;
    record["changed"] = changed;
    record["delete_file"] = file.delete_file;
    record["applied_hunk_count"] = applied;
    record["available_hunk_count"] = static_cast<std::int64_t>(hunks.size());
    add_hunk_fields(record, index);
    record["diff"] = file_diff;
    records.emplace_back(std::move(record));
    // Comes last in the loop, as the record and the diff above still read from `file`.
    plan.push_back(std::move(file));
  }
  // Reached when an index was given but no entry carried the target's name; nothing has been
  // planned or written then.
  if (index >= 1 && !target_found)
    co_return selection_failure("selected patchset file not found: " + explicit_target, explicit_target);

  // Phase 2: the writes and removals, all at once (each synced write waits on the device; the files are
  // distinct, so their order does not matter). When one fails, the files already changed are put back,
  // and the first failure in diff order is the call's.
  auto outcomes = std::make_shared<std::vector<WriteOutcome>>(plan.size());
  {
    platform::TaskGroup group;
    // The tasks take their file by value, so `plan` stays whole for the roll back and the error
    // message below.
    for (std::size_t i = 0; i < plan.size(); ++i) group.spawn(carry_out(book_root, plan[i], outcomes, i));
    co_await group.wait();
  }
  // Searches by position in the plan, not by time of finishing, so the reported failure does not
  // depend on which write ended first.
  auto failed = std::find_if(outcomes->begin(), outcomes->end(),
                             [](const WriteOutcome& o) { return o.failed || o.raised; });
  if (failed != outcomes->end()) {
    // If the second of three files fails, the first and third are put back; the failed one is not
    // marked as changed and is left out.
    std::vector<PlannedFile> done;
    for (std::size_t i = 0; i < plan.size(); ++i)
      if ((*outcomes)[i].changed) done.push_back(plan[i]);
    co_await roll_back(book_root, std::move(done));
    // Outcome and planned file share their index, so the iterator's offset leads to the file that
    // failed.
    const auto& file = plan[static_cast<std::size_t>(failed - outcomes->begin())];
    // Comes after the roll back, so the files are put back even when the call ends in an
    // exception. It also guards the next statement: without `raised`, the search above guarantees
    // that `failed` holds a text.
    if (failed->raised) std::rethrow_exception(failed->raised);
    co_return tool_error_result(tool, "error " + failed->verb + " " + file.absolute + ": " + *failed->failed,
                                "", where(file.relative, file.absolute));
  }

  json::object metadata;
  // A call for one selected hunk is reported under that file's own target and hunk count; any
  // other call is reported as "patchset" with the totals.
  bool single = index >= 1 && records.size() == 1;
  metadata["path"] = single ? records[0].as_object().at("path") : json::value("patchset");
  metadata["changed"] = changed_any;
  metadata["diff"] = diffs;
  metadata["proof_event"] = proof_event(tool);
  metadata["applied_hunk_count"] = applied_total;
  metadata["available_hunk_count"] =
      single ? records[0].as_object().at("available_hunk_count") : json::value(applied_total);
  add_hunk_fields(metadata, index);
  metadata["patched_file_count"] = static_cast<std::int64_t>(records.size());
  // Has to be built before `records` is moved into the metadata, since it reads their number.
  auto message = tool + " applied " + std::to_string(applied_total) + " unified diff hunk(s) across " +
                 std::to_string(records.size()) + " file(s)";
  metadata["files"] = std::move(records);
  metadata["input_diff"] = diff;
  co_return co_await tool_patch_result(std::move(tool), std::move(book_root), std::move(arguments),
                                       std::move(message), "", std::move(metadata));
}

// Naming a command or a check target is a request in itself; the two flags are needed only to ask
// for the default check.
bool tool_patch_verification_requested(const json::object& arguments) {
  return json_bool(arguments, "verify_after", false) || json_bool(arguments, "run_verification", false) ||
         !first_string(arguments, {"verification_command", "test_command", "roza_check_target"}).empty();
}

// `roza_check_target` is left out on purpose of this lookup: it is an argument for `roza check`,
// not a shell command, and an empty answer here leads to that check.
std::string tool_patch_verification_command(const json::object& arguments) {
  return first_string(arguments, {"verification_command", "test_command"});
}

json::object tool_patch_verification_result(std::string_view tool, std::string_view command,
                                            std::int32_t status, std::int64_t elapsed_ms,
                                            std::string_view output, std::int64_t max_output_chars,
                                            std::string_view target) {
  // Only the output is capped; the verdict rests on the exit status alone, so a long log cannot
  // change it.
  auto capped = cap_tool_output(output, max_output_chars);
  json::object out;
  out["ok"] = status == 0;
  out["tool"] = tool;
  out["command"] = command;
  out["target"] = target;
  out["status"] = status;
  out["elapsed_ms"] = elapsed_ms;
  out["output"] = capped.at("output");
  out["truncated"] = capped.at("truncated");
  out["message"] = status == 0 ? std::string("post-change verification passed")
                               : "post-change verification failed with status " + std::to_string(status);
  return out;
}

// Runs the given command through `sh`, or `roza check` when there is none. A command therefore
// wins over a `roza_check_target` given with it.
platform::Task<json::object> tool_run_patch_verification(std::string book_root, json::object arguments) {
  auto command = tool_patch_verification_command(arguments);
  auto timeout_ms = verification_int(arguments, "verification_timeout_ms", "timeout_ms", 60000);
  auto limit = verification_int(arguments, "verification_max_output_chars", "max_output_chars", 12000);
  auto cwd = pathx::normalize(book_root);
  if (!command.empty()) {
    auto shell_failure = [&](const std::string& message) {
      json::object out;
      out["ok"] = false;
      out["tool"] = "shell";
      out["command"] = command;
      out["message"] = message;
      return out;
    };
    // The command passes the same checks as a `shell` call: no path outside the book, and nothing that a
    // turn would hold for an operator (there is no one to ask here).
    if (auto refused = shell_boundary_error(book_root, command)) co_return shell_failure(*refused);
    // Wraps the command in the form of a `shell` tool call, so the approval rule judges it as it
    // would judge that call. A non-empty reason is a refusal here.
    json::object as_shell{{"tool", "shell"}, {"arguments", json::object{{"cmd", command}}}};
    if (auto reason = runtime_tool_approval_reason(as_shell); !reason.empty())
      co_return shell_failure(reason);
    auto [done, failed] = co_await run_tool_process_caught("sh", {"-lc", command}, cwd, timeout_ms);
    // `failed` means the run itself went wrong. A command that ran and ended with a non-zero
    // status goes on to the result below, where `ok` becomes false.
    if (failed) co_return shell_failure("error running post-change verification: " + *failed);
    co_return tool_patch_verification_result("shell", command, done.status, done.elapsed_ms, done.output,
                                             limit);
  }
  auto target = scrivel_json_string(arguments, "roza_check_target", "");
  // Without a target, as when only `verify_after` is set, this runs a plain `roza check` in the
  // book root.
  std::vector<std::string> args{"check"};
  if (!target.empty()) args.push_back(target);
  // The command line as shown in the answer; the process itself gets the separate arguments.
  auto text = target.empty() ? std::string("roza check") : "roza check " + target;
  auto [done, failed] = co_await run_tool_process_caught("roza", std::move(args), cwd, timeout_ms);
  if (failed) {
    json::object out;
    out["ok"] = false;
    out["tool"] = "roza_check";
    out["target"] = target;
    out["command"] = text;
    out["message"] = "error running post-change roza check: " + *failed;
    co_return out;
  }
  co_return tool_patch_verification_result("roza_check", text, done.status, done.elapsed_ms, done.output,
                                           limit, target);
}

// The common end of the successful routes, reached after the files are written. A failed
// verification turns the answer into an error but does not undo the change, so the caller has to
// revert it if that is wanted.
platform::Task<json::object> tool_patch_result(std::string tool, std::string book_root,
                                               json::object arguments, std::string message,
                                               std::string output, json::object metadata) {
  if (!tool_patch_verification_requested(arguments))
    co_return tool_ok_result(tool, message, output, std::move(metadata));
  auto verification = co_await tool_run_patch_verification(std::move(book_root), std::move(arguments));
  // Read before the next line moves `verification` into the metadata.
  bool ok = json_bool(verification, "ok", false);
  metadata = json_object_with_field(metadata, "verification", std::move(verification));
  if (ok) co_return tool_ok_result(tool, message, output, std::move(metadata));
  // Keeps the original message and metadata, so the caller still learns which files were changed
  // along with the verification's output.
  co_return tool_error_result(tool, message + "; post-change verification failed", output,
                              std::move(metadata));
}

}  // namespace scrivel
