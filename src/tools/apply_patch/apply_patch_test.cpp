/*
 * Exercises the tool from its JSON arguments to the files on disk and the text it returns. Fixture
 * tests share a temporary workspace and a tool built on it, and compare exact messages, file
 * contents, modes and the refusal of paths that lead outside. The last group describes each change
 * once, writes it both as a V4A patch and as a unified diff, and requires the tool and the GNU
 * patch program to leave the same files, so the patch command must be installed.
 */
#include "tools/apply_patch/apply_patch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "platform/text/utf.hpp"
#include "support/run.hpp"
#include "tools/test_support.hpp"

namespace tools::apply_patch {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using testing::call;
using testing::failure_of;
using testing::text_of;
using testsupport::read_file;
using testsupport::write_file;

// Puts "\n" between the lines and none after the last. The separator depends on out being
// non-empty, so the first line must not be empty; callers start with "*** Begin Patch".
std::string join(std::initializer_list<std::string> ls) {
  std::string out;
  for (const auto& l : ls) out += (out.empty() ? "" : "\n") + l;
  return out;
}

class ApplyPatchTest : public ::testing::Test {
 protected:
  // Sends the text through the JSON writer, so line breaks and quotes in a patch need no escaping
  // by the tests.
  tool::AgentResult patch(const std::string& text) {
    return call(tool_, json::write(json::object{{"patch", text}}));
  }
  // The document the tool returns (the model sees it as one JSON string).
  std::string document(const std::string& text) {
    tool::AgentResult r = patch(text);
    // A failure comes back as marked text instead of stopping the test, so the caller's comparison
    // fails and shows the message.
    if (!r.ok()) return "<failure: " + r.failure().message + ">";
    EXPECT_EQ(r.value().text, json::write(r.value().json));
    return std::string(r.value().json.as_string());
  }

  // Must stay declared before tool_: members are initialised in declaration order, and the
  // initialiser of tool_ calls ws_.path().
  testsupport::TempDir ws_;
  tool::Tool<std::string> tool_ = create(ws_.path());
};

TEST(ApplyPatchDesc, Golden) {
  tool::Tool<std::string> t = create("/ws");
  // The description is plain ASCII, so its count of UTF-16 units is also its count of bytes. Any
  // change to the wording has to update this number and the JSON below.
  EXPECT_EQ(platform::utf::utf16_length(t.desc->description), 555u);
  EXPECT_EQ(
      testing::openai_json(t),
      R"({"type":"function","function":{"name":"apply_patch","description":"Apply structured file changes using )"
      R"(V4A diff format.\n\nThe patch format supports three operations:\n- *** Add File: <path> - Create a new )"
      R"(file (lines prefixed with +)\n- *** Delete File: <path> - Remove an existing file\n- *** Update File: )"
      R"(<path> - Modify a file using context-based diffs\n\nFor Update File, use @@ markers with class/function )"
      R"(context,\nand prefix lines with ' ' (context), '-' (remove), or '+' (add).\n\nExample:\n*** Begin )"
      R"(Patch\n*** Update File: src/main.py\n@@ def greet():\n def greet():\n-    print(\"Hi\")\n+    )"
      R"(print(\"Hello, world!\")\n*** End Patch","parameters":{"type":"object","properties":{"patch":{"type":)"
      R"("string","description":"The V4A patch content. Format: *** Begin Patch\\n[file operations]\\n*** End )"
      R"(Patch"}},"required":["patch"]}}})");
}

TEST_F(ApplyPatchTest, ArgumentAndParseErrors) {
  // The cases follow the stages of a call: three fail while decoding, two while parsing, and the
  // last gets as far as applying. That one shows that the extra member "mode" is ignored and that
  // a patch without hunks parses but is refused when applied.
  struct Case {
    std::string args, message;
  } cases[] = {
      {"{}", "Invalid arguments: JsonDecodeError((, Missing field patch))"},
      {R"({"patch":1})", "Invalid arguments: JsonDecodeError((/patch, String::from_json: expected string))"},
      {"[]", "Invalid arguments: JsonDecodeError((, Expected object to deserialize Params))"},
      {R"({"patch":"*** Add File: a\n*** End Patch"})",
       "Invalid patch: The first line of the patch must be '*** Begin Patch'"},
      {R"({"patch":"*** Begin Patch\n*** Frobnicate: a\n*** End Patch"})",
       "Invalid hunk at line 2: '*** Frobnicate: a' is not a valid hunk header. Valid: '*** Add File: "
       "{{path}}', "
       "'*** Delete File: {{path}}', '*** Update File: {{path}}'"},
      {R"({"patch":"*** Begin Patch\n*** End Patch","mode":"x"})",
       "Failed to apply patch: No files were modified."},
  };
  for (const auto& c : cases) {
    tool::AgentResult r = call(tool_, c.args);
    EXPECT_EQ(failure_of(r), c.message) << c.args;
    // The structured form of a failure is a two-element array, the tag "ToolFailure" and then the
    // same message.
    if (!r.ok()) EXPECT_EQ(r.failure().error_json(), (json::array{"ToolFailure", c.message}));
  }
}

TEST_F(ApplyPatchTest, AddAndDeleteGiveThePrettyDocument) {
  write_file(ws_.file("old.txt"), "bye\n");
  tool::AgentResult r = patch(join({"*** Begin Patch", "*** Add File: dir/new.txt", "+hello",
                                    "*** Delete File: old.txt", "*** End Patch"}));
  // Stops the test on a failure, because the lines below read the value, which a failed call does
  // not have.
  ASSERT_TRUE(r.ok()) << failure_of(r);
  // The document is itself encoded as a JSON string, so its escapes appear doubled: the line break
  // inside the message is \n in the document and \\n here.
  EXPECT_EQ(
      r.value().text,
      R"("{\n  \"success\": true,\n  \"message\": \"Success. Updated the following files:\\nA dir/new.txt\\nD )"
      R"(old.txt\",\n  \"added\": [\n    \"dir/new.txt\"\n  ],\n  \"modified\": [],\n  \"deleted\": [\n    )"
      R"(\"old.txt\"\n  ]\n}")");
  // The parser ends each added line with a line break, so "+hello" gives "hello\n". The directory
  // dir did not exist before, so adding a file also creates its missing parent directories.
  EXPECT_EQ(read_file(ws_.file("dir/new.txt")), "hello\n");
  EXPECT_FALSE(fs::exists(ws_.file("old.txt")));
}

TEST_F(ApplyPatchTest, UpdatesKeepTheModeAndMovesKeepTheNewText) {
  // 0750 has an execute bit and gives nothing to others, so it differs from the usual mode of a
  // new file, and a rewrite that lost the mode would be noticed below.
  write_file(ws_.file("run.sh"), "echo a\n", 0750);
  EXPECT_EQ(
      document(
          join({"*** Begin Patch", "*** Update File: run.sh", "@@", "-echo a", "+echo b", "*** End Patch"})),
      "{\n  \"success\": true,\n  \"message\": \"Success. Updated the following files:\\nM run.sh\",\n  "
      "\"added\": [],\n  \"modified\": [\n    \"run.sh\"\n  ],\n  \"deleted\": []\n}");
  EXPECT_EQ(read_file(ws_.file("run.sh")), "echo b\n");
  struct stat st{};
  ASSERT_EQ(::stat(ws_.file("run.sh").c_str(), &st), 0);
  // The mask 07777 drops the file type bits of st_mode and keeps the permission, set-id and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // A move to a new directory keeps the mode; a move onto the file itself keeps the new text.
  ASSERT_TRUE(patch(join({"*** Begin Patch", "*** Update File: run.sh", "*** Move to: bin/run.sh", "@@",
                          "-echo b", "+echo c", "*** End Patch"}))
                  .ok());
  EXPECT_FALSE(fs::exists(ws_.file("run.sh")));
  EXPECT_EQ(read_file(ws_.file("bin/run.sh")), "echo c\n");
  ASSERT_EQ(::stat(ws_.file("bin/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // The target is the same file spelled differently: absolute and with a "." segment. A comparison
  // of the path texts would take it for another file, and removing the source after the write
  // would then delete the new text.
  ASSERT_TRUE(
      patch(join({"*** Begin Patch", "*** Update File: bin/run.sh",
                  "*** Move to: " + ws_.file("bin/./run.sh"), "@@", "-echo c", "+echo d", "*** End Patch"}))
          .ok());
  EXPECT_EQ(read_file(ws_.file("bin/run.sh")), "echo d\n");

  // A move onto an existing file replaces it.
  write_file(ws_.file("other"), "other\n");
  ASSERT_TRUE(patch(join({"*** Begin Patch", "*** Update File: bin/run.sh", "*** Move to: other", "@@",
                          "-echo d", "+echo e", "*** End Patch"}))
                  .ok());
  EXPECT_EQ(read_file(ws_.file("other")), "echo e\n");
  EXPECT_FALSE(fs::exists(ws_.file("bin/run.sh")));
}

// Covers both halves of the failure rule: hunks before the failing one keep their effect and those
// after it never run, while an update that fails leaves its own file as it was.
TEST_F(ApplyPatchTest, AFailureStopsButEarlierHunksStay) {
  write_file(ws_.file("a.txt"), "a\n");
  // The message names the resolved absolute path, once from the delete step and once from the
  // system error; the patch itself said only missing.txt.
  EXPECT_EQ(failure_of(patch(
                join({"*** Begin Patch", "*** Add File: first.txt", "+1", "*** Delete File: missing.txt",
                      "*** Add File: never.txt", "+2", "*** End Patch"}))),
            "Failed to apply patch: Failed to delete file " + ws_.file("missing.txt") + ": remove '" +
                ws_.file("missing.txt") + "': No such file or directory");
  EXPECT_TRUE(fs::exists(ws_.file("first.txt")));
  EXPECT_FALSE(fs::exists(ws_.file("never.txt")));
  EXPECT_EQ(failure_of(patch(
                join({"*** Begin Patch", "*** Update File: a.txt", "@@", "-zzz", "+y", "*** End Patch"}))),
            "Failed to apply patch: Failed to find expected lines in " + ws_.file("a.txt") + ":\nzzz");
  EXPECT_EQ(read_file(ws_.file("a.txt")), "a\n");
  // The byte 0xFF cannot occur in UTF-8, so the read fails at offset 0. The chunk only adds a line
  // and has nothing to find, which leaves the reading step as the cause of the failure.
  write_file(ws_.file("latin1"), "\xFF\n");
  EXPECT_EQ(
      failure_of(patch(join({"*** Begin Patch", "*** Update File: latin1", "@@", "+y", "*** End Patch"}))),
      "Failed to apply patch: Failed to read file " + ws_.file("latin1") +
          ": Invalid UTF-8 sequence at byte 0");
}

TEST_F(ApplyPatchTest, PathsOutsideTheWorkspaceAreRefused) {
  testsupport::TempDir outside;
  write_file(outside.file("target"), "keep\n");
  // One link points to a file and the other to a directory, so the cases meet a link both as the
  // last component of a path and in the middle of one.
  fs::create_symlink(outside.file("target"), ws_.file("link"));
  fs::create_symlink(outside.path(), ws_.file("out"));
  write_file(ws_.file("in.txt"), "x\n");
  // The first two hunks can be refused from the path text alone. The others are relative and have
  // no ".." segment, so only walking the file system shows that they leave the workspace.
  struct Case {
    std::string hunk, message;
  } cases[] = {
      {"*** Add File: ../x\n+y", "Patch path must not escape the current workspace: ../x"},
      {"*** Add File: /etc/x\n+y", "Patch path must stay inside the current workspace: /etc/x"},
      {"*** Add File: link\n+y", "Patch path must stay inside the current workspace: link"},
      {"*** Add File: out/new\n+y", "Patch path must stay inside the current workspace: out/new"},
      {"*** Delete File: link", "Patch path must stay inside the current workspace: link"},
      {"*** Delete File: out/target", "Patch path must stay inside the current workspace: out/target"},
      {"*** Update File: link\n@@\n-keep\n+gone", "Patch path must stay inside the current workspace: link"},
      {"*** Update File: in.txt\n*** Move to: out/moved\n@@\n-x\n+y",
       "Patch path must stay inside the current workspace: out/moved"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(patch("*** Begin Patch\n" + c.hunk + "\n*** End Patch")),
              "Failed to apply patch: " + c.message)
        << c.hunk;
  }
  EXPECT_EQ(read_file(outside.file("target")), "keep\n");
  // The move case had a valid source and chunk, so unchanged text here shows that a refused target
  // leaves the source alone.
  EXPECT_EQ(read_file(ws_.file("in.txt")), "x\n");
  // One entry means that only target is there: no new file, moved file or leftover temporary file
  // appeared outside.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
}

// A name with a NUL byte would reach the kernel cut short: it must fail, not act on the shorter name (nor
// retry a temporary name that the cut turns into "." for ever).
TEST_F(ApplyPatchTest, NamesWithANulByteFailWithoutTouchingOtherFiles) {
  write_file(ws_.file("in.txt"), "x\n");
  using namespace std::string_literals;
  // The s suffix builds each string with its full length; made from a plain character pointer, it
  // would end at the first NUL and the test would lose its point. Cut at the NUL, the last two
  // paths would both name in.txt, so one would delete it and the other would overwrite it.
  const std::string hunks[] = {
      "*** Update File: in.txt\n*** Move to: \0moved\n@@\n-x\n+y"s,
      "*** Update File: in.txt\n*** Move to: d/\0\0\0\n@@\n-x\n+y"s,
      "*** Delete File: in.txt\0.bak"s,
      "*** Add File: in.txt\0.new\n+y"s,
  };
  for (const auto& hunk : hunks) {
    std::string failure = failure_of(patch("*** Begin Patch\n" + hunk + "\n*** End Patch"));
    // Only the prefix is compared, which is enough to show that the patch parsed and that the
    // failure came from applying it.
    EXPECT_TRUE(failure.starts_with("Failed to apply patch: ")) << failure;
    EXPECT_EQ(read_file(ws_.file("in.txt")), "x\n");
  }
}

// ---- the same changes through GNU patch ----

// One update chunk: its body lines (" ", "-", "+" prefixed) and, for the unified diff, the 1-based line of
// the file where its old lines begin (for a chunk without old lines: the line after which it inserts).
struct Chunk {
  std::string context;  // the "@@ " context of the V4A chunk, or empty
  std::vector<std::string> body;
  int old_start;
};

// One edit of a single file in a form from which both patch formats are written; the name only
// labels failures.
struct Change {
  std::string name;
  std::string original;
  std::vector<Chunk> chunks;
};

// Leaves old_start out, since this format carries no line numbers: the tool has to find the place
// from the context and the old lines.
std::string v4a_patch(const Change& c) {
  std::string out = "*** Begin Patch\n*** Update File: f.txt\n";
  for (const auto& chunk : c.chunks) {
    out += chunk.context.empty() ? "@@\n" : "@@ " + chunk.context + "\n";
    for (const auto& l : chunk.body) out += l + "\n";
  }
  return out + "*** End Patch";
}

// Leaves the V4A context out and places each chunk by its line numbers, which are worked out from
// the body and the chunks before it. Chunks must therefore be listed in file order.
std::string unified_diff(const Change& c) {
  std::string out = "--- a/f.txt\n+++ b/f.txt\n";
  int delta = 0;
  for (const auto& chunk : c.chunks) {
    int old_count = 0, new_count = 0;
    for (const auto& l : chunk.body) {
      // A context line counts on both sides, a "-" line only on the old side and a "+" line only
      // on the new one.
      if (l[0] != '+') ++old_count;
      if (l[0] != '-') ++new_count;
    }
    int new_start = chunk.old_start + delta + (old_count == 0 ? 1 : 0);
    out += "@@ -" + std::to_string(chunk.old_start) + "," + std::to_string(old_count) + " +" +
           std::to_string(new_start) + "," + std::to_string(new_count) + " @@\n";
    for (const auto& l : chunk.body) out += l + "\n";
    delta += new_count - old_count;
  }
  return out;
}

TEST(ApplyPatchAgainstGnuPatch, SameResultsOnEquivalentDiffs) {
  std::string lines10;
  for (int i = 1; i <= 10; ++i) lines10 += "line " + std::to_string(i) + "\n";
  // Each old_start has to be the place where the tool's own search ends up, or the two patches
  // would describe different edits. In "append before the empty last line" it is 2, so GNU patch
  // also puts "c" after "b" and before the blank line.
  const Change changes[] = {
      {"replace in the middle", lines10, {{"", {" line 4", "-line 5", "+LINE 5", " line 6"}, 4}}},
      {"two chunks",
       lines10,
       {{"", {" line 1", "-line 2", "+two", "+2b", " line 3"}, 1},
        {"line 7", {"-line 8", "-line 9", "+eight-nine"}, 8}}},
      {"insert with context", lines10, {{"", {" line 3", "+inserted", " line 4"}, 3}}},
      {"delete the first lines", lines10, {{"", {"-line 1", "-line 2", " line 3"}, 1}}},
      {"change the last line", lines10, {{"", {" line 9", "-line 10", "+ten"}, 9}}},
      {"append at the end", lines10, {{"", {"+line 11", "+line 12"}, 10}}},
      {"a file ending in an empty line keeps it", "a\nb\n\n", {{"", {"-a", "+A", " b"}, 1}}},
      {"append before the empty last line", "a\nb\n\n", {{"", {"+c"}, 2}}},
      {"the first of two occurrences", "x\ny\nx\ny\n", {{"", {"-x", "+X", " y"}, 1}}},
      {"blank context lines", "a\n\nb\n", {{"", {" a", " ", "-b", "+B"}, 1}}},
      {"remove every line", "a\nb\n", {{"", {"-a", "-b"}, 1}}},
  };
  for (const auto& c : changes) {
    // Fresh directories for each change, so no file or leftover of one case can affect the next.
    testsupport::TempDir ours, theirs;
    write_file(ours.file("f.txt"), c.original);
    write_file(theirs.file("f.txt"), c.original);
    tool::AgentResult r = call(create(ours.path()), json::write(json::object{{"patch", v4a_patch(c)}}));
    ASSERT_TRUE(r.ok()) << c.name << ": " << failure_of(r);
    // With --fuzz=0 GNU patch accepts no mismatched context, --batch keeps it from asking
    // questions, and -p1 strips the "a/" and "b/" prefixes. The diff is passed on standard input.
    testsupport::RunResult gnu = testsupport::run(
        {"patch", "--batch", "--fuzz=0", "--no-backup-if-mismatch", "-p1", "-d", theirs.path()},
        {.env = {}, .cwd = "", .input = unified_diff(c)});
    ASSERT_EQ(gnu.status, 0) << c.name << ": " << gnu.out << gnu.err << unified_diff(c);
    // A file that has lost all its lines may be left empty or be removed by GNU patch; both count
    // as empty text here, while the tool must keep the file.
    std::string expected = fs::exists(theirs.file("f.txt")) ? read_file(theirs.file("f.txt")) : "";
    EXPECT_EQ(read_file(ours.file("f.txt")), expected) << c.name;
  }
}

TEST(ApplyPatchAgainstGnuPatch, AddAndDeleteFiles) {
  testsupport::TempDir ours, theirs;
  write_file(ours.file("gone.txt"), "old\n");
  write_file(theirs.file("gone.txt"), "old\n");
  tool::AgentResult r = call(
      create(ours.path()), json::write(json::object{{"patch",
                                                     "*** Begin Patch\n*** Add File: sub/new.txt\n+one\n+\n+"
                                                     "three\n*** Delete File: gone.txt\n*** End Patch"}}));
  ASSERT_TRUE(r.ok()) << failure_of(r);
  // A lone "+" adds an empty line, so both sides should produce "one\n\nthree\n". In a unified
  // diff /dev/null as the old name creates the file, and as the new name deletes it.
  std::string diff =
      "--- /dev/null\n+++ b/sub/new.txt\n@@ -0,0 +1,3 @@\n+one\n+\n+three\n"
      "--- a/gone.txt\n+++ /dev/null\n@@ -1,1 +0,0 @@\n-old\n";
  testsupport::RunResult gnu =
      testsupport::run({"patch", "--batch", "--fuzz=0", "-E", "-p1", "-d", theirs.path()},
                       {.env = {}, .cwd = "", .input = diff});
  ASSERT_EQ(gnu.status, 0) << gnu.out << gnu.err;
  EXPECT_EQ(read_file(ours.file("sub/new.txt")), read_file(theirs.file("sub/new.txt")));
  EXPECT_EQ(fs::exists(ours.file("gone.txt")), fs::exists(theirs.file("gone.txt")));
}

}  // namespace
}  // namespace tools::apply_patch
