/*
 * Turns patch text into a list of hunks without touching any file. parse_patch checks the two
 * outer markers and walks the lines between them; parse_one_hunk reads one file operation and
 * calls parse_update_chunk for each chunk of an update. Both helpers return what they read
 * together with the number of lines used, and the caller advances by that number. Bad input raises
 * ParseError, so a caller gets a complete patch or none.
 */
#include "tools/apply_patch/parser.hpp"

#include <ostream>
#include <string_view>

#include "internal/text/text.hpp"

namespace tools::apply_patch {

namespace {

constexpr std::string_view kBegin = "*** Begin Patch";
constexpr std::string_view kEnd = "*** End Patch";
// The prefixes end in a space and are compared with trimmed lines, so a header without a path
// loses that space and does not match. A parsed path is therefore never empty.
constexpr std::string_view kAdd = "*** Add File: ";
constexpr std::string_view kDelete = "*** Delete File: ";
constexpr std::string_view kUpdate = "*** Update File: ";
constexpr std::string_view kMove = "*** Move to: ";
constexpr std::string_view kEndOfFile = "*** End of File";

// Returns a view into the same text, so that text must outlive the result; input made up only of
// the given characters gives an empty view.
std::string_view trim_chars(std::string_view s, std::string_view chars) {
  std::size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// Spaces and tabs, the only blanks the line tests ignore.
std::string_view trim_blanks(std::string_view s) { return trim_chars(s, " \t"); }

// substr shortens its count to what is there, so a line shorter than the prefix compares unequal
// instead of raising.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::int32_t line_number(std::size_t index) { return static_cast<std::int32_t>(index + 1); }

}  // namespace

// Readable form for messages; the lines are quoted but not escaped.
std::ostream& operator<<(std::ostream& out, const UpdateFileChunk& chunk) {
  auto list = [&out](const std::vector<std::string>& items) {
    out << "[";
    for (std::size_t k = 0; k < items.size(); ++k) out << (k ? ", " : "") << '"' << items[k] << '"';
    out << "]";
  };
  out << "{context " << (chunk.change_context ? '"' + *chunk.change_context + '"' : "none") << ", old ";
  list(chunk.old_lines);
  out << ", new ";
  list(chunk.new_lines);
  return out << (chunk.is_end_of_file ? ", end of file}" : "}");
}

std::string ParseError::text() const {
  if (!line_number_) return "Invalid patch: " + message_;
  return "Invalid hunk at line " + std::to_string(*line_number_) + ": " + message_;
}

ParsedPatch parse_patch(const std::string& text) {
  std::vector<std::string> lines = internal::text::split_lines(trim_chars(text, " \t\r\n"));
  // With a single line, front and back would be the same line, which cannot be both markers.
  if (lines.size() < 2) throw ParseError::invalid_patch("Patch must have at least Begin and End markers");
  if (trim_blanks(lines.front()) != kBegin) {
    throw ParseError::invalid_patch("The first line of the patch must be '" + std::string(kBegin) + "'");
  }
  if (trim_blanks(lines.back()) != kEnd) {
    throw ParseError::invalid_patch("The last line of the patch must be '" + std::string(kEnd) + "'");
  }
  ParsedPatch parsed{text, {}};
  // Index of the End marker, passed on as an exclusive bound so that no hunk can take the marker
  // as its own line.
  const std::size_t end = lines.size() - 1;
  std::size_t index = 1;
  while (index < end) {
    if (trim_blanks(lines[index]).empty()) {
      ++index;
      continue;
    }
    auto [hunk, consumed] = parse_one_hunk(lines, index, end);
    parsed.hunks.push_back(std::move(hunk));
    // A hunk uses at least its header line, so the loop always moves forward.
    index += consumed;
  }
  return parsed;
}

std::pair<Hunk, std::size_t> parse_one_hunk(const std::vector<std::string>& lines, std::size_t index,
                                            std::size_t end) {
  std::string_view header = trim_blanks(lines[index]);
  if (starts_with(header, kAdd)) {
    AddFile add{std::string(header.substr(kAdd.size())), {}};
    std::size_t j = index + 1;
    // Tests the untrimmed line: "+" must be in the first column, and the first line without it,
    // even a blank one, ends the file. "+a" then "+" gives "a\n\n"; no such line gives an empty
    // file.
    for (; j < end && starts_with(lines[j], "+"); ++j) {
      add.contents.append(lines[j], 1);
      add.contents.push_back('\n');
    }
    return {std::move(add), j - index};
  }
  if (starts_with(header, kDelete)) return {DeleteFile{std::string(header.substr(kDelete.size()))}, 1};
  if (starts_with(header, kUpdate)) {
    UpdateFile update{std::string(header.substr(kUpdate.size())), std::nullopt, {}};
    std::size_t j = index + 1;
    // A move line counts only directly below the header.
    if (j < end) {
      std::string_view move = trim_blanks(lines[j]);
      if (starts_with(move, kMove)) {
        update.move_path = std::string(move.substr(kMove.size()));
        ++j;
      }
    }
    while (j < end) {
      std::string_view t = trim_blanks(lines[j]);
      // Blank lines are skipped only where a chunk could start; inside a chunk parse_update_chunk
      // takes an empty line as context.
      if (t.empty()) {
        ++j;
        continue;
      }
      // Another "***" line belongs to the next hunk. The end-of-file marker is let through to
      // parse_update_chunk, which accepts it without a "@@" line only in the first chunk.
      if (starts_with(t, "***") && !starts_with(t, kEndOfFile)) break;
      auto [chunk, consumed] = parse_update_chunk(lines, j, end, update.chunks.empty());
      update.chunks.push_back(std::move(chunk));
      j += consumed;
    }
    if (update.chunks.empty()) {
      throw ParseError::invalid_hunk("Update file hunk for path '" + update.path + "' is empty",
                                     line_number(index));
    }
    return {std::move(update), j - index};
  }
  // The double braces are literal text of the message.
  throw ParseError::invalid_hunk("'" + std::string(header) + "' is not a valid hunk header. Valid: '" +
                                     std::string(kAdd) + "{{path}}', '" + std::string(kDelete) +
                                     "{{path}}', '" + std::string(kUpdate) + "{{path}}'",
                                 line_number(index));
}

// Reads an optional "@@" header and the body lines after it. The body "-b", "+B", " c" gives old
// lines {b, c} and new lines {B, c}: context goes into both lists, in order.
std::pair<UpdateFileChunk, std::size_t> parse_update_chunk(const std::vector<std::string>& lines,
                                                           std::size_t index, std::size_t end,
                                                           bool allow_missing_context) {
  UpdateFileChunk chunk;
  std::string_view first = trim_blanks(lines[index]);
  bool has_header = true;
  if (first == "@@") {
  } else if (starts_with(first, "@@ ")) {
    // The line was trimmed, so "@@" followed only by blanks took the branch above and leaves the
    // context unset.
    chunk.change_context = std::string(first.substr(3));
  } else if (!allow_missing_context) {
    throw ParseError::invalid_hunk(
        "Expected update hunk to start with a @@ context marker, got: '" + std::string(first) + "'",
        line_number(index));
  } else {
    has_header = false;
  }
  // Without a header the line at index is already the first body line and must be read as one.
  std::size_t j = has_header ? index + 1 : index;
  for (; j < end; ++j) {
    const std::string& raw = lines[j];
    std::string_view t = trim_blanks(raw);
    if (t == kEndOfFile) {
      chunk.is_end_of_file = true;
      ++j;
      break;
    }
    if (starts_with(t, "@@") || starts_with(t, "***")) break;
    if (raw.empty()) {
      // An empty line stands for an empty context line whose leading space is absent, so it goes
      // into both lists.
      chunk.old_lines.emplace_back();
      chunk.new_lines.emplace_back();
    } else if (raw[0] == '-') {
      chunk.old_lines.emplace_back(raw, 1);
    } else if (raw[0] == ' ') {
      chunk.old_lines.emplace_back(raw, 1);
      chunk.new_lines.emplace_back(raw, 1);
    } else if (raw[0] == '+') {
      chunk.new_lines.emplace_back(raw, 1);
    } else if (j == index) {
      // Reached only without a header, since otherwise j starts at index + 1.
      throw ParseError::invalid_hunk(
          "Unexpected line in update hunk: '" + raw + "'. Lines should start with ' ', '+', or '-'",
          line_number(j));
    } else {
      // Ends the chunk and leaves the line to the caller, which then fails because a later chunk
      // must start with "@@".
      break;
    }
  }
  return {std::move(chunk), j - index};
}

}  // namespace tools::apply_patch
