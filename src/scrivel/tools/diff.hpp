#pragma once
// Unified diffs as the patch tools read them: the text cut into one entry per file (paths from the "--- " and
// "+++ " headers), a file's diff cut into hunks holding their exact old and new text, and the application of
// hunks to a file's content by text, never by line number: a hunk's old text must occur exactly once. The
// numbers of "@@" lines are not read. Also the choice of one hunk by number, hunk id or "#hunk-N" target.
// All of it is pure and total: any text parses (lines it does not know are ignored).

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace scrivel {

// Trimmed of blanks and line ends, cut at the first tab and then at the first space, one leading "a/" or
// "b/" dropped. "/dev/null" stays as it is.
std::string tool_patch_clean_diff_path(std::string_view raw);
// The text before the first `separator`, or the whole text.
std::string tool_first_split_piece(std::string_view text, std::string_view separator);
// The file a diff entry names: the new path unless empty or "/dev/null", else the old path likewise, else "".
std::string tool_patch_file_path(std::string_view old_path, std::string_view new_path);
// The text before its first "#hunk-", cleaned as a diff path.
std::string tool_patch_file_target(std::string_view text);

// One {path, old_path, new_path, diff} per "--- " line, in order; entries naming no file are dropped.
platform::json::array tool_patch_files_from_unified_diff(std::string_view diff);
// One {old_text, new_text, old_line_count, new_line_count} per "@@" section that holds lines.
platform::json::array tool_patch_chunks_from_unified_diff(std::string_view diff);
// The first usable "+++ " path, else the first usable "--- " path, else "".
std::string tool_patch_path_from_diff(std::string_view diff);

// The hunks applied in order to `content` (reverse: new text replaced by old text). Success:
// {ok: true, patched, applied_hunk_count}; otherwise the failed tool result of the first hunk that does not
// match, matches more than once, or creates a file over non-empty content.
platform::json::object tool_apply_unified_chunks_to_content(std::string_view tool, std::string_view path,
                                                            std::string_view absolute_path,
                                                            std::string_view content,
                                                            const platform::json::array& hunks, bool reverse);

// The hunk a call selects (1 and up), or 0 or less for all hunks: hunk_index, selected_hunk_index,
// hunk_id, selected_hunk_id, then a "#hunk-N" on path, context_path or target.
std::int32_t tool_patch_selected_hunk_index(const platform::json::object& arguments);
// "hunk-N" or "N" (the part before a "#"): N, or 0 when it is no 32-bit signed integer.
std::int32_t tool_patch_hunk_index_from_text(std::string_view text);
// The N of the first "#hunk-N" in a path, or 0.
std::int32_t tool_patch_hunk_index_from_target(std::string_view text);
// The path, with "#hunk-" and the index when the index is 1 or more.
std::string tool_patch_hunk_target(std::string_view path, std::int32_t index);

// The choice of hunks of one file: all for an index below 1, else the one hunk; an index beyond the hunks
// gives the failed tool result "selected hunk N is outside <path>'s M hunk(s)" in `failure`.
struct HunkChoice {
  platform::json::array hunks;
  platform::json::object failure;  // empty when the choice succeeded
};
HunkChoice tool_patch_choose_hunks(std::string_view tool, std::string_view relative_path,
                                   std::string_view absolute_path, const platform::json::array& hunks,
                                   std::int32_t index);

}  // namespace scrivel
