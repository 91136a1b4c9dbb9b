#pragma once
// Carrying out a parsed patch in one workspace directory: hunks apply strictly in order, each completely
// before the next; the first failure stops the call and earlier hunks stay applied. Every update is
// located and applied in memory and then written once (an atomic replace that keeps the file's mode), so a
// file is never left partly patched.
//
// Paths are confined twice: lexically (no ".." segment; an absolute path must lie in the workspace text)
// and through the file system: every file is opened, created, replaced or removed through descriptors
// opened beneath the workspace root (trelmont::fsx::Beneath), so no symbolic link, even one swapped in
// while the patch applies, leads out of the workspace; writes never follow a link in their final component,
// and only regular files within the record bound are read or written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/loop/async.hpp"
#include "tools/apply_patch/parser.hpp"

namespace tools::apply_patch {

// The paths changed, as written in the patch, one entry per hunk in patch order.
struct ApplyResult {
  std::vector<std::string> added;
  std::vector<std::string> modified;  // the Move to path of a moved file
  std::vector<std::string> deleted;

  // "Success. Updated the following files:" and one "A path", "M path", "D path" line per entry, in that
  // order, joined by "\n" without a final one.
  std::string summary() const;
};

// A failure while applying; its text is its message.
class ApplyError : public platform::Error {
 public:
  explicit ApplyError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  std::string text() const override { return message_; }

 private:
  std::string message_;
};

// Applies the hunks in `workspace`; raises ApplyError.
platform::Task<ApplyResult> apply_hunks(std::vector<Hunk> hunks, std::string workspace);
// One hunk's file operations, appending its path to `result`; raises ApplyError.
platform::Task<void> apply_one_hunk(Hunk hunk, std::string workspace, ApplyResult& result);

// A file's lines, as views into its text.
using Lines = std::vector<std::string_view>;

// The file's new text with the chunks applied; `source` names the file in messages. Pure; raises ApplyError.
std::string apply_chunks(const std::string& text, const std::vector<UpdateFileChunk>& chunks,
                         const std::string& source);

// The first index at or after `start` where `pattern` matches exactly, else the first where it matches by
// fuzzy_equals; an empty pattern matches at `start`. With `eof` the position that ends at the last line is
// tried first (exactly, then fuzzily), then the ordinary range.
std::optional<std::size_t> seek_sequence(const Lines& lines, const std::vector<std::string>& pattern,
                                         std::size_t start, bool eof);
// The first line at or after `start` that contains `context`.
std::optional<std::size_t> seek_line(const Lines& lines, const std::string& context, std::size_t start);
bool matches_at(const Lines& lines, const std::vector<std::string>& pattern, std::size_t index);
bool matches_at_fuzzy(const Lines& lines, const std::vector<std::string>& pattern, std::size_t index);
// Identical, or identical after normalize_punctuation.
bool fuzzy_equals(std::string_view a, std::string_view b);
// No-break space to space; U+2011, U+2013, U+2014 to "-"; curly single quotes to "'"; curly double quotes
// to '"'. Everything else unchanged.
std::string normalize_punctuation(std::string_view line);

// Lexical rules, as write_to_file's: see tools/write_to_file.
bool path_is_within_workspace(const std::string& workspace, const std::string& path);
bool has_parent_escape(const std::string& path);
// The path to use for a patch path, or ApplyError with the workspace messages.
std::string resolve_path(const std::string& workspace, const std::string& path);

}  // namespace tools::apply_patch
