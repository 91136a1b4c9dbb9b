/*
 * Checks parse_patch through its public result: the hunks it returns, or the exact text of the
 * ParseError it raises. Inputs are joined by lines() where the line structure matters and written
 * as raw strings where leading blanks or CR do. Failing inputs go through error_of and are
 * compared as whole messages, so a changed wording or line number fails here. Accepted inputs are
 * compared field by field, with only_update unwrapping patches that hold a single update hunk.
 */
#include "tools/apply_patch/parser.hpp"

#include <gtest/gtest.h>

namespace tools::apply_patch {
namespace {

// Joins with LF and puts none after the last entry. The separator depends on `out` being
// non-empty, so the first entry must not be empty: {"", "a"} would give "a", not "\na".
std::string lines(std::initializer_list<const char*> ls) {
  std::string out;
  for (const char* l : ls) {
    if (!out.empty()) out += "\n";
    out += l;
  }
  return out;
}

// The rendered parse error, or "ok".
std::string error_of(const std::string& text) {
  // Only ParseError is turned into text; another exception type leaves the helper and fails the
  // test.
  try {
    parse_patch(text);
  } catch (const ParseError& e) {
    return e.text();
  }
  return "ok";
}

// Returns a copy, so callers may pass the temporary from parse_patch directly. EXPECT_EQ does not
// stop the helper; with no hunks at(0) throws, and with another hunk kind std::get throws, so a
// wrong result ends the test instead of reading a bad reference.
UpdateFile only_update(const ParsedPatch& p) {
  EXPECT_EQ(p.hunks.size(), 1u);
  return std::get<UpdateFile>(p.hunks.at(0));
}

TEST(ParsePatch, WholePatchErrors) {
  const std::string header_message =
      "' is not a valid hunk header. Valid: '*** Add File: {{path}}', '*** Delete File: {{path}}', '*** "
      "Update "
      "File: {{path}}'";
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "Invalid patch: Patch must have at least Begin and End markers"},
      {"*** Begin Patch", "Invalid patch: Patch must have at least Begin and End markers"},
      {"cat <<EOF\n*** Begin Patch\n*** End Patch",
       "Invalid patch: The first line of the patch must be '*** Begin Patch'"},
      {"*** Begin Patch\n*** Add File: a\n+x",
       "Invalid patch: The last line of the patch must be '*** End Patch'"},
      {"*** begin patch\n*** End Patch",
       "Invalid patch: The first line of the patch must be '*** Begin Patch'"},
      // CRLF line ends leave a CR on the first line.
      {"*** Begin Patch\r\n*** End Patch\r\n",
       "Invalid patch: The first line of the patch must be '*** Begin Patch'"},
      // Line numbers count from the Begin line of the trimmed text.
      {"\n\n  *** Begin Patch\n*** Add File: a\n+x\n\n+y\n*** End Patch",
       "Invalid hunk at line 5: '+y" + header_message},
      {lines({"*** Begin Patch", "", "  garbage  ", "*** End Patch"}),
       "Invalid hunk at line 3: 'garbage" + header_message},
      {lines({"*** Begin Patch", "*** Update File: a.txt", "*** End Patch"}),
       "Invalid hunk at line 2: Update file hunk for path 'a.txt' is empty"},
      {lines({"*** Begin Patch", "*** Update File: a.txt", "*** Move to: b.txt", "*** End Patch"}),
       "Invalid hunk at line 2: Update file hunk for path 'a.txt' is empty"},
      {lines({"*** Begin Patch", "*** Update File: a", "-x", "+y", "x", "*** End Patch"}),
       "Invalid hunk at line 5: Expected update hunk to start with a @@ context marker, got: 'x'"},
      {lines({"*** Begin Patch", "*** Update File: a", "@@x", "-y", "*** End Patch"}),
       "Invalid hunk at line 3: Expected update hunk to start with a @@ context marker, got: '@@x'"},
      {lines({"*** Begin Patch", "*** Update File: a", "@@", "-x", "*** End of File", "*** End of File",
              "*** End Patch"}),
       "Invalid hunk at line 6: Expected update hunk to start with a @@ context marker, got: '*** End of "
       "File'"},
      {lines({"*** Begin Patch", "*** Update File: a", "\tx", "*** End Patch"}),
       "Invalid hunk at line 3: Unexpected line in update hunk: '\tx'. Lines should start with ' ', '+', or "
       "'-'"},
  };
  // The input is streamed as well because the rows share this one line, and a failure would
  // otherwise not show which row broke.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// Blanks around either marker are tolerated and a patch without hunks is valid, yet `patch` keeps
// the received text untrimmed.
TEST(ParsePatch, MarkersAloneAndBlanksAroundThem) {
  ParsedPatch p = parse_patch(" \n\t*** Begin Patch \n\n*** End Patch\t\n\n");
  EXPECT_EQ(p.patch, " \n\t*** Begin Patch \n\n*** End Patch\t\n\n");
  EXPECT_TRUE(p.hunks.empty());
}

TEST(ParsePatch, AddAndDeleteHunks) {
  // An add header directly followed by another header gives an empty file. For the second file
  // "+x" adds "x\n" and the bare "+" adds "\n", hence "x\n\n". Headers may be indented, and
  // deleting the same path twice is kept as two hunks, since the parser does not compare paths.
  ParsedPatch p =
      parse_patch(lines({"*** Begin Patch", "*** Add File: empty.txt", "*** Add File: dir/a b.txt", "+x", "+",
                         "  *** Delete File: old.txt ", "*** Delete File: old.txt", "*** End Patch"}));
  ASSERT_EQ(p.hunks.size(), 4u);
  EXPECT_EQ(std::get<AddFile>(p.hunks[0]), (AddFile{"empty.txt", ""}));
  EXPECT_EQ(std::get<AddFile>(p.hunks[1]), (AddFile{"dir/a b.txt", "x\n\n"}));
  EXPECT_EQ(std::get<DeleteFile>(p.hunks[2]), (DeleteFile{"old.txt"}));
  EXPECT_EQ(std::get<DeleteFile>(p.hunks[3]), (DeleteFile{"old.txt"}));
  // An indented plus sign is not an added line: it ends the hunk and is then no valid header.
  EXPECT_EQ(
      error_of(lines({"*** Begin Patch", "*** Add File: a", "+x", " +y", "*** End Patch"})),
      "Invalid hunk at line 4: '+y' is not a valid hunk header. Valid: '*** Add File: {{path}}', '*** Delete "
      "File: {{path}}', '*** Update File: {{path}}'");
}

TEST(ParsePatch, UpdateHunkWithMoveAndChunks) {
  // The empty line after "+y" still belongs to the second chunk, while the one after "*** End of
  // File" lies outside any chunk and is skipped. Only one space after "@@" is a separator, so "@@
  // spaced" gives the context " spaced".
  ParsedPatch p = parse_patch(lines({"*** Begin Patch", "*** Update File: a.py", "  *** Move to: b.py", "@@",
                                     "-old", "+new", "@@ def greet():", " ctx", "-x", "+y", "", "@@  spaced",
                                     "+tail", "*** End of File", "", "*** End Patch"}));
  UpdateFile u = only_update(p);
  EXPECT_EQ(u.path, "a.py");
  EXPECT_EQ(u.move_path, "b.py");
  // ASSERT stops the test here, because indexing a shorter vector below would be undefined
  // behaviour.
  ASSERT_EQ(u.chunks.size(), 3u);
  EXPECT_EQ(u.chunks[0], (UpdateFileChunk{std::nullopt, {"old"}, {"new"}, false}));
  // A blank line inside a chunk is a blank context line.
  EXPECT_EQ(u.chunks[1], (UpdateFileChunk{"def greet():", {"ctx", "x", ""}, {"ctx", "y", ""}, false}));
  EXPECT_EQ(u.chunks[2], (UpdateFileChunk{" spaced", {}, {"tail"}, true}));
}

TEST(ParsePatch, FirstChunkMayOmitItsHeader) {
  // The empty line before the End marker is not trimmed away: it counts as context and so appears
  // in both old_lines and new_lines.
  UpdateFile u = only_update(
      parse_patch(lines({"*** Begin Patch", "*** Update File: a", "-x", "+y", "", "*** End Patch"})));
  ASSERT_EQ(u.chunks.size(), 1u);
  EXPECT_EQ(u.chunks[0], (UpdateFileChunk{std::nullopt, {"x", ""}, {"y", ""}, false}));

  // "*** End of File" right after the header is an empty first chunk with the flag set.
  UpdateFile eof = only_update(
      parse_patch(lines({"*** Begin Patch", "*** Update File: a", "*** End of File", "*** End Patch"})));
  ASSERT_EQ(eof.chunks.size(), 1u);
  EXPECT_EQ(eof.chunks[0], (UpdateFileChunk{std::nullopt, {}, {}, true}));

  // A bare "@@" followed by another "@@" is a chunk without body lines.
  UpdateFile bare = only_update(
      parse_patch(lines({"*** Begin Patch", "*** Update File: a", "@@", "@@ b", "+c", "*** End Patch"})));
  ASSERT_EQ(bare.chunks.size(), 2u);
  // A default-constructed chunk has no context, no lines and a false flag, which is what a bare
  // "@@" must give; " b" opens the second chunk.
  EXPECT_EQ(bare.chunks[0], (UpdateFileChunk{}));
}

TEST(ParsePatch, LinesEndingAChunk) {
  // A tab-only line ends the chunk and is skipped as blank; a line of blanks beginning with a space is
  // context; CR stays part of its line.
  UpdateFile u = only_update(parse_patch(lines(
      {"*** Begin Patch", "*** Update File: a", "@@", "   ", "-x\r", "\t", "@@", "+z", "*** End Patch"})));
  ASSERT_EQ(u.chunks.size(), 2u);
  EXPECT_EQ(u.chunks[0], (UpdateFileChunk{std::nullopt, {"  ", "x\r"}, {"  "}, false}));
  EXPECT_EQ(u.chunks[1], (UpdateFileChunk{std::nullopt, {}, {"z"}, false}));
}

// Two updates of one path are neither merged nor reordered, so whoever applies the hunks can rely
// on the order of the text.
TEST(ParsePatch, HunksForTheSamePathStayInOrder) {
  ParsedPatch p = parse_patch(lines({"*** Begin Patch", "*** Update File: a", "@@", "+1",
                                     "*** Update File: a", "@@", "+2", "*** End Patch"}));
  ASSERT_EQ(p.hunks.size(), 2u);
  EXPECT_EQ(std::get<UpdateFile>(p.hunks[0]).chunks[0].new_lines, std::vector<std::string>{"1"});
  EXPECT_EQ(std::get<UpdateFile>(p.hunks[1]).chunks[0].new_lines, std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace tools::apply_patch
