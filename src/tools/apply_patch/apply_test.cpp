/*
 * Checks the in-memory parts of applying: chunk replacement, line search, punctuation folding, the
 * summary text and the lexical path rules. No file is touched; "/ws" and "/ws/f" are only names
 * used in paths and messages. The table bodies pass through the real parser before apply_chunks,
 * so a change in either can alter a row.
 */
#include "tools/apply_patch/apply.hpp"

#include <gtest/gtest.h>

namespace tools::apply_patch {
namespace {

// The chunks of one update hunk written as the body lines of a patch.
std::vector<UpdateFileChunk> chunks(const std::string& body) {
  // The wrapper adds the markers and the file header, so a body starts with its first "@@" line. A
  // body that ends the hunk early would make only its first hunk count.
  ParsedPatch p = parse_patch("*** Begin Patch\n*** Update File: f\n" + body + "\n*** End Patch");
  return std::get<UpdateFile>(p.hunks.at(0)).chunks;
}

// The new text, or the ApplyError's message.
std::string apply(const std::string& text, const std::string& body) {
  try {
    return apply_chunks(text, chunks(body), "/ws/f");
  } catch (const ApplyError& e) {
    // Failures become ordinary strings, so one table holds both outcomes. A ParseError is not
    // caught: a malformed body fails the test instead of passing for an expected result.
    return "error: " + e.message();
  }
}

TEST(ApplyChunks, Table) {
  struct Case {
    const char* name;
    std::string text, body, expected;
  } cases[] = {
      {"replace one line", "a\nb\nc\n", "@@\n a\n-b\n+B\n c", "a\nB\nc\n"},
      {"a missing final newline is added", "a\nb", "@@\n-b\n+c", "a\nc\n"},
      {"an empty last line is kept", "a\nb\n\n", "@@\n-a\n+A", "A\nb\n\n"},
      {"a pure addition goes before the empty last line", "a\n\n", "@@\n+z", "a\nz\n\n"},
      {"a pure addition goes to the end, whatever its context", "def f():\n  x\ny\n", "@@ def f\n+tail",
       "def f():\n  x\ny\ntail\n"},
      {"removing every line leaves an empty file", "a\nb\n", "@@\n-a\n-b", ""},
      {"an added blank line at the end is kept", "a\n", "@@\n a\n+", "a\n\n"},
      {"the first of two occurrences is replaced", "x\ny\nx\n", "@@\n-x\n+X", "X\ny\nx\n"},
      {"the context is a substring and places the search", "x\ndef greet():\nx\n", "@@ greet\n-x\n+X",
       "x\ndef greet():\nX\n"},
      {"chunks apply in file order", "a\nb\nc\nd\n", "@@\n-a\n+A\n@@\n-c\n+C", "A\nb\nC\nd\n"},
      {"punctuation variants match and new lines are written unchanged",
       "say \xE2\x80\x9Chi\xE2\x80\x9D \xE2\x80\x94 it\xE2\x80\x99s\xC2\xA0ok\n",
       "@@\n-say \"hi\" - it's ok\n+done", "done\n"},
      {"an exact match later wins over a punctuation match earlier",
       "a\xE2\x80\x93"
       "b\na-b\n",
       "@@\n-a-b\n+X",
       "a\xE2\x80\x93"
       "b\nX\n"},
      {"the end-of-file chunk prefers the last lines", "x\ny\nx\n", "@@\n-x\n+Z\n*** End of File",
       "x\ny\nZ\n"},
      {"the end-of-file chunk falls back to the ordinary range", "x\ny\nz\n", "@@\n-x\n+Z\n*** End of File",
       "Z\ny\nz\n"},
      {"CR stays part of a line", "a\r\nb\r\n", "@@\n-a\r\n+A\r", "A\r\nb\r\n"},
      {"two chunks in reverse order fail", "a\nb\n", "@@\n-b\n+B\n@@\n-a\n+A",
       "error: Failed to find expected lines in /ws/f:\na"},
      {"trailing blanks do not match", "a \n", "@@\n-a\n+b",
       "error: Failed to find expected lines in /ws/f:\na"},
      {"a CRLF file does not match LF lines", "a\r\n", "@@\n-a\n+b",
       "error: Failed to find expected lines in /ws/f:\na"},
      {"a missing context", "a\n", "@@ nothere\n+b", "error: Failed to find context 'nothere' in /ws/f"},
      {"the context line is not itself sought as an old line", "def greet():\n    print(\"Hi\")\n",
       "@@ def greet():\n def greet():\n-    print(\"Hi\")\n+    print(\"Hello, world!\")",
       "error: Failed to find expected lines in /ws/f:\ndef greet():\n    print(\"Hi\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply(c.text, c.body), c.expected) << c.name;
}

TEST(ApplyChunks, NormalizePunctuation) {
  // The eight characters take 23 bytes and become 8, so offsets in a normalized line do not fit
  // the original one.
  EXPECT_EQ(
      normalize_punctuation(
          "\xC2\xA0\xE2\x80\x91\xE2\x80\x93\xE2\x80\x94\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9C\xE2\x80\x9D"),
      " ---''\"\"");
  // U+2010, U+2012, U+201A and U+201E stay; so does a character outside the BMP.
  std::string kept = "\xE2\x80\x90\xE2\x80\x92\xE2\x80\x9A\xE2\x80\x9E\xF0\x9F\x98\x80";
  EXPECT_EQ(normalize_punctuation(kept), kept);
  EXPECT_TRUE(fuzzy_equals("it\xE2\x80\x99s", "it's"));
  // Only punctuation is folded; letter case still has to match.
  EXPECT_FALSE(fuzzy_equals("It's", "it's"));
}

TEST(ApplyChunks, SeekSequenceBounds) {
  Lines lines{"a", "b"};
  EXPECT_EQ(seek_sequence(lines, {}, 1, false), 1u);
  // The pattern is longer than the text. In std::size_t, 2 - 3 would wrap to a huge bound, so the
  // lengths must be compared before subtracting.
  EXPECT_EQ(seek_sequence(lines, {"a", "b", "c"}, 0, false), std::nullopt);
  // A start equal to the number of lines is allowed and finds nothing.
  EXPECT_EQ(seek_sequence(lines, {"b"}, 2, false), std::nullopt);
  EXPECT_EQ(seek_sequence(lines, {"b"}, 0, true), 1u);
  EXPECT_EQ(seek_line(lines, "b", 0), 1u);
  EXPECT_EQ(seek_line(lines, "a", 1), std::nullopt);
}

TEST(ApplyResult, Summary) {
  ApplyResult r{{"new.txt"}, {"b.txt"}, {"old.txt"}};
  EXPECT_EQ(r.summary(), "Success. Updated the following files:\nA new.txt\nM b.txt\nD old.txt");
  // Even without entries the heading stays, with no line break after it.
  EXPECT_EQ(ApplyResult{}.summary(), "Success. Updated the following files:");
}

TEST(ResolvePath, LexicalRules) {
  // Both returns yield std::string, which lets the lambda's return type be deduced.
  auto resolve = [](const std::string& p) {
    try {
      return resolve_path("/ws", p);
    } catch (const ApplyError& e) {
      return "error: " + e.message();
    }
  };
  EXPECT_EQ(resolve("docs/a.md"), "/ws/docs/a.md");
  // An accepted absolute path comes back as written; doubled slashes and "." segments are not
  // tidied.
  EXPECT_EQ(resolve("/ws//a/./b"), "/ws//a/./b");
  EXPECT_EQ(resolve("../x"), "error: Patch path must not escape the current workspace: ../x");
  // A backslash also separates segments when ".." is looked for.
  EXPECT_EQ(resolve("a\\..\\x"), "error: Patch path must not escape the current workspace: a\\..\\x");
  EXPECT_EQ(resolve("/etc/x"), "error: Patch path must stay inside the current workspace: /etc/x");
  EXPECT_EQ(resolve("/ws/../etc/x"),
            "error: Patch path must stay inside the current workspace: /ws/../etc/x");
  // The text begins with "/ws", but the match has to end at a segment boundary, so a sibling
  // directory is outside.
  EXPECT_EQ(resolve("/wsx/a"), "error: Patch path must stay inside the current workspace: /wsx/a");
}

}  // namespace
}  // namespace tools::apply_patch
