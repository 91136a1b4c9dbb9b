/*
 * Drives the patch tools end to end against a temporary book directory and compares the returned
 * JSON with what is then on disk. The fixture gives a test its own book, a sibling directory
 * outside it and a fake `roza` found through PATH; the tests seed files, call apply or revert, and
 * read the files back. Within a test the steps share one book, so a later step often depends on
 * the text an earlier one left or reverted. The engine's results are also held against the real
 * `patch` and `git apply`, which must therefore be installed.
 */
#include "scrivel/tools/patch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/fake_roza.hpp"
#include "support/pace.hpp"
#include "support/patch_cases.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;
using namespace scrivel;
using platform::block_on;

namespace {

// Copies a JSON string into a std::string, so that a message or diff can be compared by prefix
// with substr.
std::string str(const json::value& v) { return std::string(v.as_string()); }

using testsupport::read_tree;
using testsupport::Tree;
using testsupport::write_tree;

// GoogleTest builds a new fixture object for each test, so files never carry over from one test to
// the next. PATH belongs to the whole process, though, and has to be put back by hand.
class ScrivelPatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two directories are siblings under dir_, so "../" from the book lands in dir_ itself and
    // outside_ is reachable only by an absolute path or a link.
    fs::create_directories(book_);
    fs::create_directories(outside_);
    // getenv may return null, and its pointer need not survive the setenv below, so the value is
    // copied first. The fake's directory goes in front: `roza` resolves to it, while sh, cat, git
    // and patch are still found in the old entries.
    if (const char* path = ::getenv("PATH")) old_path_ = path;
    ::setenv("PATH", (roza_.dir() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  // The tools are coroutines; block_on runs one to its end, so the files can be checked as soon as
  // this returns.
  json::object apply(json::object args) { return block_on(tool_apply_patch(book_, std::move(args))); }
  json::object revert(json::object args) { return block_on(tool_revert_patch(book_, std::move(args))); }
  std::string file(const std::string& relative) const {
    return testsupport::read_file(book_ + "/" + relative);
  }
  // Writes one file below the book. The tests count on missing parent directories being made on
  // the way, as for docs/guide.md in a new book.
  void put(const std::string& relative, const std::string& text) const {
    write_tree(book_, {{relative, text}});
  }

  // Must stay the first member: book_, outside_ and roza_ are initialised from its path in
  // declaration order, and as members are destroyed in reverse, the directory outlives the fake
  // that lives in it.
  testsupport::TempDir dir_;
  std::string book_ = dir_.path() + "/book";
  std::string outside_ = dir_.path() + "/outside";
  testsupport::FakeRoza roza_{dir_.path()};
  std::string old_path_;
};

TEST_F(ScrivelPatch, TextReplacementAndItsRevert) {
  put("docs/guide.md", "one\ntwo\n");
  auto applied = apply({{"path", "docs/guide.md"}, {"old_string", "two"}, {"new_string", "three"}});
  EXPECT_TRUE(applied.at("ok").as_bool());
  EXPECT_EQ(applied.at("message"), "apply_patch updated docs/guide.md");
  EXPECT_EQ(file("docs/guide.md"), "one\nthree\n");
  const auto& metadata = applied.at("metadata").as_object();
  std::vector<std::string> keys;
  for (const auto& m : metadata) keys.emplace_back(m.key());
  // The order of the keys is checked as well as their names. No "verification" key appears, since
  // none was asked for.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "absolute_path", "changed", "diff", "proof_event"}));
  EXPECT_EQ(metadata.at("proof_event"), "patch_applied");
  // The reported diff replaces the whole text instead of showing the one changed line. Splitting
  // "one\ntwo\n" at its newlines gives "one", "two" and an empty last piece, hence the bare "-"
  // and "+" lines.
  EXPECT_EQ(metadata.at("diff"),
            "--- a/docs/guide.md\n+++ b/docs/guide.md\n@@\n-one\n-two\n-\n+one\n+three\n+\n");

  // before/after are the other spelling of old_string/new_string. The revert takes the same pair
  // as the apply and swaps the roles itself: it looks for "three" and puts "two" in its place. The
  // arguments are kept in a variable to be sent a second time below.
  json::object args{{"path", "docs/guide.md"}, {"before", "two"}, {"after", "three"}};
  auto reverted = revert(args);
  EXPECT_EQ(reverted.at("message"), "revert_patch updated docs/guide.md");
  EXPECT_EQ(reverted.at("metadata").at("proof_event"), "patch_reverted");
  EXPECT_EQ(file("docs/guide.md"), "one\ntwo\n");
  // An executable keeps its mode through a patch.
  testsupport::write_file(book_ + "/run.sh", "echo one\n", 0750);
  EXPECT_TRUE(apply({{"path", "run.sh"}, {"old_string", "one"}, {"new_string", "two"}}).at("ok").as_bool());
  // Owner all plus group read and execute is 0750, the mode the file was made with; the mask
  // leaves out bits beyond the nine permission bits.
  EXPECT_EQ(fs::status(book_ + "/run.sh").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // Reverted again: the after-content is gone, so there is nothing to put back.
  EXPECT_EQ(revert(args).at("message"), "patch before-content not found in docs/guide.md");
  EXPECT_EQ(file("docs/guide.md"), "one\ntwo\n");
}

// One row is one starting file, one set of arguments and the expected outcome. Matches are counted
// without overlap: in "aaa" the text "aa" matches once at 0, leaving "a", so the result is "Xa"
// without replace_all. If the before-text is absent but the after-text is there, the call succeeds
// as already reflected; if neither is there, it fails. A text pair wins over a diff sent along
// with it.
TEST_F(ScrivelPatch, TextReplacementRules) {
  struct Row {
    std::string before_file;  // "<none>" for a missing file
    json::object args;
    bool ok;
    std::string message;
    std::string after_file;
  };
  // Kept apart from "": an empty string seeds an empty file, this marker seeds none. An empty
  // before-text is accepted for both.
  const std::string none = "<none>";
  for (const auto& row : std::vector<Row>{
           {"a a\n",
            {{"old_string", "a"}, {"new_string", "b"}},
            false,
            "patch before-content matched 2 times; set replace_all=true to replace all occurrences",
            "a a\n"},
           {"a a\n",
            {{"old_string", "a"}, {"new_string", "b"}, {"replace_all", true}},
            true,
            "apply_patch updated f/x.md",
            "b b\n"},
           {"aaa", {{"old_string", "aa"}, {"new_string", "X"}}, true, "apply_patch updated f/x.md", "Xa"},
           {"q\n",
            {{"old_string", "z"}, {"new_string", "y"}},
            false,
            "patch before-content not found in f/x.md",
            "q\n"},
           {none, {{"new_string", "new\n"}}, true, "apply_patch updated f/x.md", "new\n"},
           {"", {{"new_string", "new\n"}}, true, "apply_patch updated f/x.md", "new\n"},
           {"old\n",
            {{"new_string", "new\n"}},
            false,
            "empty patch before-content can only create or replace an empty file",
            "old\n"},
           {"same\n",
            {{"old_string", "x"}, {"new_string", "same\n"}},
            true,
            "apply_patch already reflected in f/x.md",
            "same\n"},
           {"q\n",
            {{"old_string", "q"}, {"new_string", "q"}},
            false,
            "patch before/after content must differ",
            "q\n"},
           {"q\n",
            {{"old_string", "q"}, {"new_string", "r"}, {"diff", "--- a/o\n+++ b/o\n@@\n-x\n+y\n"}},
            true,
            "apply_patch updated f/x.md",
            "r\n"},
       }) {
    // Removes the directory too, so the row without a file also shows that the tool creates the
    // missing parent.
    fs::remove_all(book_ + "/f");
    if (row.before_file != none) put("f/x.md", row.before_file);
    auto args = row.args;
    args["path"] = "f/x.md";
    auto result = apply(args);
    EXPECT_EQ(result.at("ok").as_bool(), row.ok) << row.message;
    EXPECT_EQ(result.at("message"), row.message.c_str());
    EXPECT_EQ(file("f/x.md"), row.after_file) << row.message;
    // A refusal still names the file it was about, so a caller can tell which target failed.
    if (!row.ok) EXPECT_EQ(result.at("metadata").at("path"), "f/x.md");
  }
  // Stands outside the table because the loop gives every row a path.
  EXPECT_EQ(apply({{"old_string", "a"}}).at("message"),
            "patch path, context_path, target, or diff path is required");
}

TEST_F(ScrivelPatch, TargetsOutsideTheBookAreRefused) {
  // "out" is a plain name inside the book that leads outside it. Targets below it pass the lexical
  // check and must be stopped by the file-system confinement, whereas "../escape.md" and the
  // absolute path already fail lexically.
  fs::create_symlink(outside_, book_ + "/out");
  testsupport::write_file(outside_ + "/victim.md", "keep\n");
  struct Row {
    json::object args;
    std::string message;
  };
  for (const auto& row : std::vector<Row>{
           {{{"path", "../escape.md"}, {"new_string", "x"}}, "path escapes Pagrel root: ../escape.md"},
           {{{"path", outside_ + "/abs.md"}, {"new_string", "x"}},
            "path escapes Pagrel root: " + outside_ + "/abs.md"},
           {{{"path", "out/new.md"}, {"new_string", "x"}}, "path escapes Pagrel root: out/new.md"},
           {{{"path", "out/victim.md"}, {"old_string", "keep"}, {"new_string", "x"}},
            "path escapes Pagrel root: out/victim.md"},
           {{{"diff", "--- /dev/null\n+++ b/out/d.md\n@@\n+x\n"}}, "path escapes Pagrel root: out/d.md"},
           {{{"diff", "--- /dev/null\n+++ b/ok.md\n@@\n+x\n--- /dev/null\n+++ b/out/set.md\n@@\n+y\n"}},
            "path escapes Pagrel root: out/set.md"},
       }) {
    auto result = apply(row.args);
    EXPECT_FALSE(result.at("ok").as_bool());
    EXPECT_EQ(result.at("message"), row.message.c_str());
  }
  EXPECT_EQ(read_tree(outside_), (Tree{{"victim.md", "keep\n"}}));
  // read_tree does not list the link "out", so an empty tree means no file was written. That
  // covers ok.md in the last row, which is a valid target and comes before the refused one in its
  // patchset.
  EXPECT_EQ(read_tree(book_), Tree{});
  // "../escape.md" would land beside the book, where neither of the two trees above would show it.
  EXPECT_FALSE(fs::exists(dir_.path() + "/escape.md"));
}

// The diffs applied by the engine and by `patch -p1` to copies of the same files give the same bytes.
TEST_F(ScrivelPatch, SameBytesAsPatch) {
  for (const auto& row : testsupport::patch_cases()) {
    // Cases may use the same file names, so the book starts empty for each; write_tree makes it
    // again. The copy gets the same files and is a new directory in every round.
    fs::remove_all(book_);
    testsupport::TempDir copy;
    write_tree(book_, row.files);
    write_tree(copy.path(), row.files);
    auto result = apply({{"diff", row.diff}});
    auto patched = testsupport::run_patch(copy.path(), row.diff);
    // patch refuses a hunk without changes ("malformed"); the engine skips it: both keep the bytes.
    if (row.name != testsupport::kContextOnlyCase) {
      EXPECT_EQ(patched.status, 0) << row.name << patched.out << patched.err;
      EXPECT_TRUE(result.at("ok").as_bool()) << row.name << json::write(result);
    }
    // Compared for the context-only case too: there the two differ in status but must still agree
    // on the bytes.
    EXPECT_EQ(read_tree(book_), read_tree(copy.path())) << row.name;
  }
}

// The steps build on one another: all hunks are applied and reverted, then hunk 2 and hunk 3 go in
// one at a time, and the refused calls after them must leave that mixed text as it is.
TEST_F(ScrivelPatch, SingleFileDiffHunksAndSelection) {
  const std::string start = "1\n2\n3\n4\n5\n6\n";
  // The bare "@@" headers carry no line numbers, so a hunk can be placed only by its text.
  const std::string diff = "--- a/s.md\n+++ b/s.md\n@@\n-1\n+one\n@@\n-3\n+three\n@@\n-5\n+five\n";
  put("s.md", start);
  auto all = apply({{"diff", diff}});
  EXPECT_EQ(all.at("message"), "apply_patch applied 3 unified diff hunk(s) to s.md");
  EXPECT_EQ(file("s.md"), "one\n2\nthree\n4\nfive\n6\n");
  std::vector<std::string> keys;
  for (const auto& m : all.at("metadata").as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"path", "file_path", "absolute_path", "changed", "diff", "proof_event",
                                      "applied_hunk_count", "available_hunk_count", "selected_hunk_index",
                                      "selected_hunk_id", "hunk_control_scope", "input_diff"}));
  EXPECT_EQ(all.at("metadata").at("hunk_control_scope"), "all-hunks");
  auto back = revert({{"diff", diff}});
  EXPECT_EQ(back.at("metadata").at("proof_event"), "patch_reverted");
  EXPECT_EQ(file("s.md"), start);

  // Hunks count from 1. The "#hunk-2" suffix picks the hunk and the "b/" prefix is dropped, so
  // s.md is the target and only 3 becomes three. The metadata path keeps the suffix, and all 3
  // hunks still count as available.
  auto second = apply({{"path", "b/s.md#hunk-2"}, {"diff", diff}});
  EXPECT_EQ(file("s.md"), "1\n2\nthree\n4\n5\n6\n");
  EXPECT_EQ(second.at("metadata").at("path"), "s.md#hunk-2");
  EXPECT_EQ(second.at("metadata").at("selected_hunk_id"), "hunk-2");
  EXPECT_EQ(second.at("metadata").at("hunk_control_scope"), "selected-hunk");
  EXPECT_EQ(second.at("metadata").at("available_hunk_count"), 3);
  // No path is needed here: the diff names a single file, so the hunk id alone is enough.
  auto third = apply({{"hunk_id", "hunk-3"}, {"diff", diff}});
  EXPECT_EQ(file("s.md"), "1\n2\nthree\n4\nfive\n6\n");
  EXPECT_EQ(third.at("metadata").at("applied_hunk_count"), 1);

  auto outside = apply({{"hunk_index", 4}, {"diff", diff}});
  EXPECT_EQ(outside.at("message"), "selected hunk 4 is outside s.md's 3 hunk(s)");
  // The first hunk would match, the second removes an empty line and is refused for its number of
  // matches. The unchanged file further down shows that the first hunk was not written on its own.
  auto twice = apply({{"diff", "--- a/s.md\n+++ b/s.md\n@@\n-4\n+x\n@@\n-\n+y\n"}});
  EXPECT_EQ(str(twice.at("message")).substr(0, 26), "unified diff hunk matched ");
  EXPECT_EQ(apply({{"diff", "--- a/s.md\n+++ b/s.md\n"}}).at("message"),
            "unified diff contains no applicable hunks");
  EXPECT_EQ(file("s.md"), "1\n2\nthree\n4\nfive\n6\n");

  // A "/dev/null" old side creates the file along with its directory, and the reported diff keeps
  // that old side instead of naming a/deep/new.md.
  auto created = apply({{"diff", "--- /dev/null\n+++ b/deep/new.md\n@@ -0,0 +1 @@\n+hi\n"}});
  EXPECT_EQ(file("deep/new.md"), "hi\n");
  EXPECT_EQ(str(created.at("metadata").at("diff")).substr(0, 14), "--- /dev/null\n");
}

TEST_F(ScrivelPatch, PatchsetIsAllOrNothing) {
  put("a.md", "a1\na2\n");
  put("b.md", "b1\nb2\n");
  // a.md and the first hunk of b.md match; only the last hunk, which removes a line "missing",
  // does not. An engine that wrote file by file would leave a.md changed.
  const std::string failing =
      "--- a/a.md\n+++ b/a.md\n@@ -1,2 +1,2 @@\n-a1\n+A1\n a2\n--- a/b.md\n+++ b/b.md\n@@ -1,2 +1,2 "
      "@@\n-b1\n+B1\n b2\n"
      "@@ -2 +2 @@\n-missing\n+M\n";
  auto result = apply({{"diff", failing}});
  EXPECT_FALSE(result.at("ok").as_bool());
  EXPECT_EQ(result.at("message"), "unified diff hunk did not match b.md");
  EXPECT_EQ(read_tree(book_), (Tree{{"a.md", "a1\na2\n"}, {"b.md", "b1\nb2\n"}}));
  testsupport::RunOptions options;
  options.cwd = book_;
  options.input = failing;
  // Keeps the system's git configuration out and, with HOME in the temporary directory, the user's
  // as well, so the outcome does not depend on the machine.
  options.env["GIT_CONFIG_NOSYSTEM"] = "1";
  options.env["HOME"] = dir_.path();
  EXPECT_NE(testsupport::run({"git", "apply", "--check", "-"}, options).status, 0);
  // The same set without its failing hunk applies.
  options.input = failing.substr(0, failing.find("@@ -2 +2"));
  EXPECT_EQ(testsupport::run({"git", "apply", "--check", "-"}, options).status, 0);
  EXPECT_TRUE(apply({{"diff", options.input}, {"verification_command", "exit 0"}}).at("ok").as_bool());
  // Puts a1 and b1 back, which the following steps look for.
  revert({{"diff", options.input}});

  auto twice =
      apply({{"diff", "--- a/a.md\n+++ b/a.md\n@@\n-a1\n+X\n--- a/a.md\n+++ b/a.md\n@@\n-a2\n+Y\n"}});
  EXPECT_EQ(twice.at("message"), "unified patchset names a.md more than once");
  EXPECT_EQ(file("a.md"), "a1\na2\n");
  fs::create_directories(book_ + "/d");
  // The link stays inside the book, so it is allowed, but d/x.md and alias/x.md are one file under
  // two spellings. Comparing the path texts would miss that, and the second entry's result would
  // replace the first's. The error names the second spelling.
  fs::create_directory_symlink("d", book_ + "/alias");
  put("d/x.md", "x\n");
  auto aliased = apply(
      {{"diff", "--- a/d/x.md\n+++ b/d/x.md\n@@\n-x\n+X\n--- a/alias/x.md\n+++ b/alias/x.md\n@@\n-x\n+Y\n"}});
  EXPECT_EQ(aliased.at("message"), "unified patchset names alias/x.md more than once");
  EXPECT_EQ(file("d/x.md"), "x\n");

  // A write that fails after the first file was written puts that file back.
  put("real.md", "r\n");
  // The final path component is a link. Its text can still be read, so the set matches in memory
  // and the failure comes only at the write. The entry for link.md must stay second in the diff,
  // or a.md would not yet be written and nothing would need putting back.
  fs::create_symlink("real.md", book_ + "/link.md");
  auto midway =
      apply({{"diff", "--- a/a.md\n+++ b/a.md\n@@\n-a1\n+A1\n--- a/link.md\n+++ b/link.md\n@@\n-r\n+R\n"}});
  EXPECT_EQ(str(midway.at("message")).substr(0, 14), "error writing ");
  EXPECT_EQ(file("a.md"), "a1\na2\n");
  EXPECT_EQ(file("real.md"), "r\n");

  const std::string good = "--- a/a.md\n+++ b/a.md\n@@\n-a1\n+A1\n--- a/b.md\n+++ b/b.md\n@@\n-b2\n+B2\n";
  auto ok = apply({{"diff", good}});
  EXPECT_EQ(ok.at("message"), "apply_patch applied 2 unified diff hunk(s) across 2 file(s)");
  EXPECT_EQ(ok.at("metadata").at("path"), "patchset");
  EXPECT_EQ(ok.at("metadata").at("files").as_array().size(), 2U);
  EXPECT_EQ(read_tree(book_),
            (Tree{{"a.md", "A1\na2\n"}, {"b.md", "b1\nB2\n"}, {"d/x.md", "x\n"}, {"real.md", "r\n"}}));
  revert({{"diff", good}});
  EXPECT_EQ(file("a.md"), "a1\na2\n");
  EXPECT_EQ(file("b.md"), "b1\nb2\n");

  // A hunk number counts within its own file: this is hunk 1 of b.md although it is the second
  // hunk of the diff. Only b.md is patched.
  auto selected = apply({{"target", "b/b.md#hunk-1"}, {"diff", good}});
  EXPECT_EQ(selected.at("metadata").at("path"), "b.md#hunk-1");
  EXPECT_EQ(selected.at("metadata").at("patched_file_count"), 1);
  EXPECT_EQ(file("a.md"), "a1\na2\n");
  EXPECT_EQ(file("b.md"), "b1\nB2\n");
  // Both files have a hunk 1, so an index without a path does not say which one is meant.
  EXPECT_EQ(apply({{"hunk_index", 1}, {"diff", good}}).at("message"),
            "selected hunk patchsets require path, context_path, or target");
  EXPECT_EQ(apply({{"path", "c.md#hunk-1"}, {"diff", good}}).at("message"),
            "selected patchset file not found: c.md");
}

TEST_F(ScrivelPatch, VerificationFoldsIntoTheResult) {
  put("v.md", "x\n");
  // The command prints the file, so the "y" in its output proves that it runs after the change is
  // on disk, and "bad" that stderr is captured along with stdout. Status 3 turns the call into an
  // error, yet v.md keeps the new text.
  auto failed = apply({{"path", "v.md"},
                       {"old_string", "x"},
                       {"new_string", "y"},
                       {"verification_command", "cat v.md; echo bad >&2; exit 3"}});
  EXPECT_FALSE(failed.at("ok").as_bool());
  EXPECT_EQ(failed.at("message"), "apply_patch updated v.md; post-change verification failed");
  EXPECT_EQ(file("v.md"), "y\n");
  const auto& record = failed.at("metadata").at("verification");
  EXPECT_EQ(record.at("status"), 3);
  EXPECT_EQ(record.at("output"), "y\nbad\n");
  EXPECT_EQ(record.at("message"), "post-change verification failed with status 3");
  EXPECT_EQ(failed.at("metadata").at("proof_event"), "patch_applied");

  // v.md already holds "y\n" from the step above, so nothing is replaced; the requested
  // verification runs all the same.
  auto passed = apply({{"path", "v.md"},
                       {"old_string", "x\n"},
                       {"new_string", "y\n"},
                       {"verify_after", true},
                       {"roza_check_target", "wasm"}});
  EXPECT_TRUE(passed.at("ok").as_bool());
  EXPECT_EQ(passed.at("message"), "apply_patch already reflected in v.md");
  EXPECT_EQ(passed.at("metadata").at("verification").at("command"), "roza check wasm");
  EXPECT_EQ(passed.at("metadata").at("verification").at("target"), "wasm");
  auto calls = roza_.calls();
  ASSERT_EQ(calls.size(), 1U);
  // The fake records its working directory before the arguments. The book path is made canonical
  // because the temporary directory may itself be reached through a link.
  EXPECT_EQ(calls[0], (std::vector<std::string>{fs::canonical(book_).string(), "check", "wasm"}));

  roza_.set_status(2);
  auto roza_failed =
      apply({{"path", "v.md"}, {"old_string", "y"}, {"new_string", "z"}, {"run_verification", true}});
  EXPECT_FALSE(roza_failed.at("ok").as_bool());
  EXPECT_EQ(roza_failed.at("metadata").at("verification").at("command"), "roza check");
  EXPECT_EQ(file("v.md"), "z\n");

  // The refusal concerns the command, not the patch: the record has no "status" because no process
  // ran, but the text has already become z2. The revert at the end of the round brings z back for
  // the next command.
  for (const std::string& risky : {"rm -rf build", "cat ../secret"}) {
    auto refused =
        apply({{"path", "v.md"}, {"old_string", "z"}, {"new_string", "z2"}, {"test_command", risky}});
    EXPECT_FALSE(refused.at("ok").as_bool()) << risky;
    EXPECT_FALSE(refused.at("metadata").at("verification").as_object().contains("status")) << risky;
    revert({{"path", "v.md"}, {"old_string", "z"}, {"new_string", "z2"}});
  }
}

TEST_F(ScrivelPatch, VerificationTimeoutEndsTheProcessGroup) {
  put("t.md", "x\n");
  // The inner shell writes its own pid, as the single quotes keep the outer shell from expanding
  // $$, and exec lets sleep take over that same pid. The outer shell stays in `wait` until the
  // 1500 ms run out. Ending only that shell would leave the sleep running.
  auto result = apply({{"path", "t.md"},
                       {"old_string", "x"},
                       {"new_string", "y"},
                       {"verification_command", "sh -c 'echo $$ > grandchild.pid; exec sleep 180' & wait"},
                       {"verification_timeout_ms", 1500}});
  EXPECT_FALSE(result.at("ok").as_bool());
  EXPECT_NE(result.at("metadata")
                .at("verification")
                .at("message")
                .as_string()
                .find("error running post-change verification: "),
            std::string::npos);
  // The command runs in the book root, so its relative file name ends up there. stoi stops at the
  // newline that echo adds.
  auto pid = std::stoi(file("grandchild.pid"));
  // The grandchild would sleep past a hung run's bound: only the time-out's end of its group ends this wait.
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
  // Signal 0 delivers nothing and only asks whether the pid exists. A killed process still counts
  // as existing until it is reaped, which can take a moment, so this polls instead of checking
  // once.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
