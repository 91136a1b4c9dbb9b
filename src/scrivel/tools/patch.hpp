#pragma once
// The patch tools apply_patch and revert_patch: one operation that changes book files by exact text, routed
// by its arguments to a before/after replacement in one file, a single-file unified diff or a multi-file
// patchset. A change that does not match writes nothing; a patchset is matched whole in memory before any
// file is written, and a write failing midway puts the files already written back. Every target passes
// the book's lexical check and then the file-system confinement, and is then read, written and removed
// through descriptors beneath the book (scrivel/tools/book_files.hpp), so a link inside the book, also one
// swapped in after the checks, never leads a change outside it. An optional verification (a shell command or
// `roza check`) runs after the change and decides whether the call is reported as failed; the change stays
// either way.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

platform::Task<platform::json::object> tool_apply_patch(std::string book_root,
                                                        platform::json::object arguments);
platform::Task<platform::json::object> tool_revert_patch(std::string book_root,
                                                         platform::json::object arguments);
// The tool result; a failed read, write or removal is an error result.
platform::Task<platform::json::object> tool_patch_replace(std::string tool, std::string book_root,
                                                          platform::json::object arguments, bool revert);

// The first non-empty string of old_string/before/from, new_string/after/content, diff/patch/unified_diff.
std::string tool_patch_before(const platform::json::object& arguments);
std::string tool_patch_after(const platform::json::object& arguments);
std::string tool_patch_diff_text(const platform::json::object& arguments);
// path, else context_path, else target, cut before "#hunk-" and cleaned; "" for none.
std::string tool_patch_explicit_file_target(const platform::json::object& arguments);
// The target resolved lexically inside the book: {ok, book_root, relative_path, absolute_path}, or
// {ok: false, message, ...}.
platform::json::object tool_patch_path(std::string_view book_root, const platform::json::object& arguments);

// A single-file diff applied to `content` (the file's current text, "" when it does not exist).
platform::Task<platform::json::object> tool_apply_unified_diff(std::string tool, std::string book_root,
                                                               platform::json::object arguments,
                                                               std::string relative_path,
                                                               std::string absolute_path, std::string content,
                                                               bool existed, std::string diff, bool revert);
// Two or more file entries of one diff, all or nothing.
platform::Task<platform::json::object> tool_apply_unified_patchset(std::string tool, std::string book_root,
                                                                   platform::json::object arguments,
                                                                   platform::json::array files,
                                                                   std::string diff, bool revert);

// The ok result, or with a requested verification its record under "verification" and, when it failed,
// the error result with "; post-change verification failed" after the message. Never raises.
platform::Task<platform::json::object> tool_patch_result(std::string tool, std::string book_root,
                                                         platform::json::object arguments,
                                                         std::string message, std::string output,
                                                         platform::json::object metadata);
bool tool_patch_verification_requested(const platform::json::object& arguments);
// verification_command, else test_command.
std::string tool_patch_verification_command(const platform::json::object& arguments);
// Runs the verification in the book root; a refused command or a failed run is a record with ok false.
platform::Task<platform::json::object> tool_run_patch_verification(std::string book_root,
                                                                   platform::json::object arguments);
platform::json::object tool_patch_verification_result(std::string_view tool, std::string_view command,
                                                      std::int32_t status, std::int64_t elapsed_ms,
                                                      std::string_view output, std::int64_t max_output_chars,
                                                      std::string_view target = {});

}  // namespace scrivel
