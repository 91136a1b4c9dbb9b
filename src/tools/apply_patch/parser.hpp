#pragma once
// The patch language of the patch tools and its parser. A patch is "*** Begin Patch", hunks, "*** End
// Patch"; a hunk adds a file ("*** Add File: " and "+" lines), deletes one ("*** Delete File: ") or updates
// one ("*** Update File: ", an optional "*** Move to: " line, then chunks of " ", "-" and "+" lines, each
// after an "@@" or "@@ context" line, the first one optionally without). Lines are separated by LF only; a
// CR before it stays part of the line. The parser is pure: it reads no file and checks no path.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace tools::apply_patch {

struct UpdateFileChunk {
  std::optional<std::string> change_context;  // the text after "@@ " on the chunk's header line
  std::vector<std::string> old_lines;         // context and removed lines, without their prefix
  std::vector<std::string> new_lines;         // context and added lines, without their prefix
  bool is_end_of_file = false;                // closed by "*** End of File"
  friend bool operator==(const UpdateFileChunk&, const UpdateFileChunk&) = default;
};
// A readable form for test failure messages.
std::ostream& operator<<(std::ostream& out, const UpdateFileChunk& chunk);

struct AddFile {
  std::string path;
  std::string contents;  // the added lines, each followed by "\n"
  friend bool operator==(const AddFile&, const AddFile&) = default;
};

struct DeleteFile {
  std::string path;
  friend bool operator==(const DeleteFile&, const DeleteFile&) = default;
};

struct UpdateFile {
  std::string path;
  std::optional<std::string> move_path;
  std::vector<UpdateFileChunk> chunks;  // never empty
  friend bool operator==(const UpdateFile&, const UpdateFile&) = default;
};

using Hunk = std::variant<AddFile, DeleteFile, UpdateFile>;

struct ParsedPatch {
  std::string patch;  // the text as received
  std::vector<Hunk> hunks;
};

// A parse failure: a fault of the whole patch (no line number) or of a hunk at a 1-based line number, line 1
// being the "*** Begin Patch" line once the text is trimmed.
class ParseError : public platform::Error {
 public:
  static ParseError invalid_patch(std::string message) {
    return ParseError(std::move(message), std::nullopt);
  }
  static ParseError invalid_hunk(std::string message, std::int32_t line_number) {
    return ParseError(std::move(message), line_number);
  }
  bool is_invalid_hunk() const { return line_number_.has_value(); }
  const std::string& message() const { return message_; }
  std::optional<std::int32_t> line_number() const { return line_number_; }
  // The text shown to the model: "Invalid patch: " + message, or "Invalid hunk at line " + number + ": " +
  // message.
  std::string text() const override;

 private:
  ParseError(std::string message, std::optional<std::int32_t> line_number)
      : message_(std::move(message)), line_number_(line_number) {}
  std::string message_;
  std::optional<std::int32_t> line_number_;
};

// Parses a whole patch; raises ParseError at the first fault.
ParsedPatch parse_patch(const std::string& text);

// One hunk whose header is lines[index], reading no further than `end` (the End marker's index, never
// read). Returns the hunk and the lines it consumed (at least 1).
std::pair<Hunk, std::size_t> parse_one_hunk(const std::vector<std::string>& lines, std::size_t index,
                                            std::size_t end);

// One chunk of an update hunk beginning at lines[index]. Returns the chunk and the lines it consumed (0 for
// an empty first chunk without header).
std::pair<UpdateFileChunk, std::size_t> parse_update_chunk(const std::vector<std::string>& lines,
                                                           std::size_t index, std::size_t end,
                                                           bool allow_missing_context);

}  // namespace tools::apply_patch
