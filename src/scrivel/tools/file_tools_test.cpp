/*
 * Runs the path resolver, the read, write and edit tools and the manifest guard, mostly against a
 * temporary book on the real file system. The first test works on path text alone; the others use
 * a fixture that builds a fresh book, with helpers that block until the tool's coroutine has
 * answered. A typical case calls a tool, compares the JSON answer down to its message text, then
 * reads the disk to see what the call did or left alone. A folder beside the book holds a file
 * that must stay untouched.
 */
#include "scrivel/tools/file_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "scrivel/testkit.hpp"
#include "scrivel/tools/book_path.hpp"
#include "support/run.hpp"

using namespace scrivel;

namespace {

// The /work paths are made up: resolution joins and folds names as text, so nothing has to exist
// and links play no part.
TEST(ScrivelBookPath, LexicalResolution) {
  struct Row {
    std::string root, path;
    bool ok;
    std::string relative, absolute;
  };
  // `notes/..` stops at the root and is allowed, while `notes/../../x` climbs one level further to
  // /work/x and is refused. /work/bookstore/x starts with the same characters as the root, so a
  // plain prefix comparison would accept it; the match has to end at a path separator.
  for (const auto& row : std::vector<Row>{
           {"/work/book", "notes/a.md", true, "notes/a.md", "/work/book/notes/a.md"},
           {"/work/book/", ".", true, ".", "/work/book"},
           {"/work/book", "notes/..", true, ".", "/work/book"},
           {"/work/book", "/work/book/notes/a.md", true, "notes/a.md", "/work/book/notes/a.md"},
           {"/work/book", "../other/x", false, "", "/work/other/x"},
           {"/work/book", "notes/../../x", false, "", "/work/x"},
           {"/work/book", "/work/bookstore/x", false, "", "/work/bookstore/x"},
           {"/", "/", true, ".", "/"},
           {"/", "/etc/passwd", false, "", "/etc/passwd"},
       }) {
    auto answer = resolve_book_path(row.root, row.path);
    // The absolute path is compared for refusals too, as the answer carries it either way; the
    // relative path exists only for an accepted name.
    EXPECT_EQ(answer.at("ok").as_bool(), row.ok) << row.path;
    EXPECT_EQ(answer.at("absolute_path"), json::value(row.absolute)) << row.path;
    if (row.ok)
      EXPECT_EQ(answer.at("relative_path"), json::value(row.relative)) << row.path;
    else
      EXPECT_EQ(answer.at("message"), json::value("path escapes Pagrel root: " + row.path));
  }
  // A missing `path` is an error for tool_path, while tool_cwd falls back to the book root, here
  // with its trailing slash removed.
  EXPECT_EQ(tool_path("/b", {}), (json::object{{"ok", false}, {"message", "path must be non-empty"}}));
  EXPECT_EQ(tool_cwd("/b/", {}),
            (json::object{{"ok", true}, {"relative_path", "."}, {"absolute_path", "/b"}}));
}

class ScrivelFileTools : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(book_ + "/notes");
    fs::create_directories(dir_.path() + "/outside");
    testsupport::write_file(dir_.path() + "/outside/secret.txt", "secret");
  }
  json::object read(json::object args) { return block_on(tool_read(book_, std::move(args))); }
  json::object write(json::object args) { return block_on(tool_write(book_, std::move(args))); }
  json::object edit(json::object args) { return block_on(tool_edit(book_, std::move(args))); }
  std::string file(const std::string& rel) const { return testsupport::read_file(book_ + "/" + rel); }

  // Must stay above `book_`, whose initializer calls dir_.path(): members are initialized in the
  // order of declaration.
  testsupport::TempDir dir_;
  std::string book_ = dir_.path() + "/books/b1";
};

TEST_F(ScrivelFileTools, ReadCapsAndReportsFailures) {
  testsupport::write_file(book_ + "/big.txt", std::string(30000, 'x'));
  auto big = read({{"path", "big.txt"}});
  // The file is longer than the default cap, so the output stops at 12000 characters while
  // `char_count` still gives the full 30000. A caller can tell from the two how much was left out.
  EXPECT_EQ(big.at("message"), json::value("read big.txt"));
  EXPECT_EQ(big.at("output").as_string().size(), 12000u);
  EXPECT_EQ(big.at("metadata"), (json::object{{"path", "big.txt"},
                                              {"absolute_path", book_ + "/big.txt"},
                                              {"char_count", 30000},
                                              {"truncated", true}}));
  // A cap above the file's size returns the whole text.
  EXPECT_EQ(read({{"path", "big.txt"}, {"max_output_chars", 100000}}).at("output").as_string().size(),
            30000u);
  testsupport::write_file(book_ + "/empty.txt", "");
  // An empty file is a success with a count of 0, not to be confused with the missing file below.
  auto empty = read({{"path", "empty.txt"}});
  EXPECT_TRUE(empty.at("ok").as_bool());
  EXPECT_EQ(empty.at("metadata").at("char_count"), json::value(0));

  auto missing = read({{"path", "nope.txt"}});
  EXPECT_FALSE(missing.at("ok").as_bool());
  // Only the start is compared, because the rest is the system's error text.
  EXPECT_TRUE(missing.at("message").as_string().starts_with("error reading " + book_ + "/nope.txt: "));
  EXPECT_EQ(read({}).at("message"), json::value("path must be non-empty"));
}

// `..`, an absolute path outside, a link inside the book that leads out and a name the kernel would cut at a
// NUL byte are all refused.
TEST_F(ScrivelFileTools, RefusesPathsLeavingTheBook) {
  fs::create_symlink(dir_.path() + "/outside", book_ + "/link");
  fs::create_symlink(dir_.path() + "/outside/secret.txt", book_ + "/secret-link.txt");
  // The last name is built with its length, 8, because a plain literal would end at the NUL.
  // `link/new.txt` does not exist yet, so the link in its parent has to be caught for a file still
  // to be created.
  for (const std::string& path : std::vector<std::string>{
           "../../outside/secret.txt", dir_.path() + "/outside/secret.txt", "link/secret.txt",
           "secret-link.txt", "link/new.txt", std::string("notes\0/x", 8)}) {
    // All three tools must give the same refusal, with the path as the caller wrote it.
    auto expected = json::value("path escapes Pagrel root: " + path);
    EXPECT_EQ(read({{"path", path}}).at("message"), expected);
    EXPECT_EQ(write({{"path", path}, {"content", "x"}}).at("message"), expected);
    EXPECT_EQ(edit({{"path", path}, {"old_string", "secret"}, {"new_string", "x"}}).at("message"), expected);
  }
  EXPECT_EQ(testsupport::read_file(dir_.path() + "/outside/secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(dir_.path() + "/outside/new.txt"));
  // This file would appear if the NUL byte were dropped from the name instead of refused.
  EXPECT_FALSE(fs::exists(book_ + "/notes/x"));
}

TEST_F(ScrivelFileTools, WriteCreatesReplacesAndDiffs) {
  auto created = write({{"path", "notes/a/b/c.md"}, {"content", "x\n"}});
  EXPECT_EQ(created.at("message"), json::value("wrote 2 chars to notes/a/b/c.md"));
  // The text is split at newlines, so "x\n" counts as the line x and an empty last line; that is
  // where the lone `+` comes from. A new file has /dev/null on its old side.
  EXPECT_EQ(created.at("metadata").at("diff"),
            json::value("--- /dev/null\n+++ b/notes/a/b/c.md\n@@\n+x\n+\n"));
  EXPECT_TRUE(created.at("metadata").at("changed").as_bool());
  EXPECT_EQ(file("notes/a/b/c.md"), "x\n");
  // Masking with perms::all leaves just the mode bits, which must be exactly 0644.
  EXPECT_EQ(fs::status(book_ + "/notes/a/b/c.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  auto same = write({{"path", "notes/a/b/c.md"}, {"content", "x\n"}});
  EXPECT_FALSE(same.at("metadata").at("changed").as_bool());
  EXPECT_EQ(same.at("metadata").at("diff"), json::value(""));
  // Without `content` the file is written empty, not refused.
  auto emptied = write({{"path", "notes/a/b/c.md"}});
  EXPECT_EQ(emptied.at("message"), json::value("wrote 0 chars to notes/a/b/c.md"));
  EXPECT_EQ(emptied.at("metadata").at("diff"),
            json::value("--- a/notes/a/b/c.md\n+++ b/notes/a/b/c.md\n@@\n-x\n-\n"));
  // `changed` compares contents, not existence: a new file with no text counts as unchanged and
  // has an empty diff.
  auto fresh_empty = write({{"path", "e.md"}});
  EXPECT_FALSE(fresh_empty.at("metadata").at("changed").as_bool());
  EXPECT_EQ(fresh_empty.at("metadata").at("diff"), json::value(""));
}

TEST_F(ScrivelFileTools, ManifestGuard) {
  const std::string kLegacy =
      "new legacy DidaRor manifest `lib/roza.pkg.json` is not allowed; create current `roza.mod` or "
      "`roza.pkg` "
      "syntax instead";
  const std::string kJson = "DidaRor manifest `roza.pkg` must use current manifest syntax, not JSON";
  const std::string kDeps =
      "DidaRor module dependencies must use current module syntax such as `import { "
      "\"didarorlang/x@0.4.46\", }`; "
      "keep supported_targets and package imports in roza.pkg";
  struct Row {
    std::string path, text;
    bool exists;
    std::optional<std::string> refusal;
  };
  // The legacy name is refused only for a new file, so an existing one can still be maintained.
  // JSON is recognized past leading blank lines and spaces. The module check looks at plain text,
  // so even a comment naming supported_targets is refused. The last two rows show that the whole
  // file name must match, not a part of it.
  for (const auto& row : std::vector<Row>{
           {"lib/roza.pkg.json", "{}", false, kLegacy},
           {"lib/roza.pkg.json", "{}", true, std::nullopt},
           {"roza.pkg", "\n\n  {\"a\":1}", true, kJson},
           {"roza.pkg", "import = x", true, std::nullopt},
           {"roza.mod", "# supported_targets later", false, kDeps},
           {"roza.mod", "deps = []", true, kDeps},
           {"roza.mod", "import [\"didarorlang/x\"]", true, kDeps},
           {"roza.mod", "didarorlang/x = 1", true, kDeps},
           {"roza.mod", "import { \"didarorlang/x@0.4.46\", }", true, std::nullopt},
           {"roza.mod.json.bak", "supported_targets", false, std::nullopt},
           {"my-roza.mod", "{", false, std::nullopt},
       })
    EXPECT_EQ(didaror_manifest_write_error(row.path, row.text, row.exists), row.refusal) << row.path;
  // The guard must run before parent directories are made, otherwise the refused write would leave
  // an empty `lib` behind.
  auto refused = write({{"path", "lib/roza.pkg.json"}, {"content", "{}"}});
  EXPECT_EQ(refused.at("message"), json::value(kLegacy));
  EXPECT_FALSE(fs::exists(book_ + "/lib"));
}

TEST_F(ScrivelFileTools, EditOnceOrAll) {
  testsupport::write_file(book_ + "/t.txt", "a-b-a-b");
  // Two matches without `replace_all` are ambiguous, so the edit is refused and the file keeps its
  // text.
  auto twice = edit({{"path", "t.txt"}, {"old_string", "a"}, {"new_string", "x"}});
  EXPECT_EQ(twice.at("message"),
            json::value("old_string matched 2 times; set replace_all=true to replace all occurrences"));
  EXPECT_EQ(file("t.txt"), "a-b-a-b");
  auto all = edit({{"path", "t.txt"}, {"old_string", "a"}, {"new_string", "x"}, {"replace_all", true}});
  EXPECT_EQ(all.at("message"), json::value("replaced 2 occurrence(s) in t.txt"));
  EXPECT_EQ(all.at("metadata").at("replacement_count"), json::value(2));
  EXPECT_EQ(all.at("metadata").at("diff"), json::value("--- a/t.txt\n+++ b/t.txt\n@@\n-a-b-a-b\n+x-b-x-b\n"));
  EXPECT_EQ(file("t.txt"), "x-b-x-b");

  testsupport::write_file(book_ + "/aaa.txt", "aaa");
  // Matches do not overlap: "aa" is found once in "aaa", at 0, and the missing `new_string` stands
  // for an empty text, which leaves "a".
  EXPECT_EQ(edit({{"path", "aaa.txt"}, {"old_string", "aa"}}).at("message"),
            json::value("replaced 1 occurrence(s) in aaa.txt"));
  EXPECT_EQ(file("aaa.txt"), "a");

  struct Row {
    json::object args;
    std::string message;
  };
  // The order of checks shows here: identical strings are reported for missing.txt, so the
  // arguments are judged before the file is read.
  for (const auto& row : std::vector<Row>{
           {{{"path", "t.txt"}}, "old_string must be non-empty"},
           {{{"path", "missing.txt"}, {"old_string", "q"}, {"new_string", "q"}},
            "old_string and new_string are identical"},
           {{{"path", "t.txt"}, {"old_string", "zzz"}}, "old_string not found"},
       })
    EXPECT_EQ(edit(row.args).at("message"), json::value(row.message));
  // With arguments that pass, the same missing file now gives the read error.
  EXPECT_TRUE(edit({{"path", "missing.txt"}, {"old_string", "q"}})
                  .at("message")
                  .as_string()
                  .starts_with("error reading " + book_ + "/missing.txt: "));
  testsupport::write_file(book_ + "/roza.mod", "module m\n");
  // The guard judges the text after the replacement, so an edit cannot bring in what a write would
  // be refused for.
  auto guarded = edit({{"path", "roza.mod"}, {"old_string", "module m"}, {"new_string", "deps = []"}});
  EXPECT_TRUE(guarded.at("message").as_string().starts_with("DidaRor module dependencies"));
  EXPECT_EQ(file("roza.mod"), "module m\n");
}

}  // namespace
