/*
 * Tests the tool through its JSON interface on real temporary directories, then the path rules as
 * pure text. The fixture gives each test a fresh workspace and a tool bound to it; tests prepare
 * files directly, call the tool, and check both the reply and what is on disk. Refusals and errors
 * are compared as full messages, because the wording shows which step stopped the call.
 */
#include "tools/write_to_file/write_to_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/run.hpp"
#include "tools/test_support.hpp"

namespace tools::write_to_file {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using testing::call;
using testing::failure_of;
using testing::text_of;
using testsupport::read_file;

class WriteToFileTest : public ::testing::Test {
 protected:
  // The separator is put into the arguments only when given, so that leaving it out and passing an
  // empty string stay two different cases.
  std::string write(const std::string& path, const std::string& content,
                    std::optional<std::string> separator = std::nullopt) {
    json::object args{{"path", path}, {"content", content}};
    if (separator) args["separator"] = *separator;
    return text_of(call(tool_, json::write(args)));
  }
  // Pastes the path in without JSON escaping, so a caller whose path holds a backslash must double
  // it.
  std::string result_for(const std::string& resolved) { return R"({"path":")" + resolved + R"("})"; }

  // Must stay above tool_: members are initialised in declaration order, and tool_ needs this
  // path.
  testsupport::TempDir ws_;
  tool::Tool<Result> tool_ = create(ws_.path());
};

TEST(WriteToFileDesc, Golden) {
  // The whole definition is compared as text, so any change to the description, the schema or its
  // member order shows up here. The curly quotes are written as UTF-8 bytes outside the raw
  // strings, where escapes work; the 'g' after \x9c ends the escape because it is not a hex digit.
  EXPECT_EQ(
      testing::openai_json(create("/ws")),
      R"({"type":"function","function":{"name":"write_to_file","description":"Write content to a file at the )"
      R"(specified path. \nIf the file doesn't exist, it will be created. \nIf the file exists, the content will )"
      R"(be appended. \nThis tool will automatically create any directories needed to write the file.\n\nWhen )"
      R"(writing a DidaRor source file:\n- Remember: all files in a package are concatenated.\n- Do NOT create )"
      "\xE2\x80\x9cgod files\xE2\x80\x9d"
      R"(; prefer multiple small files.\n- You MAY create new files instead of expanding existing ones.\n- You )"
      R"(MAY move declarations between files within a package.\n","parameters":{"type":"object","properties":{)"
      R"("content":{"type":"string","description":"The content to write to the file."},"path":{"type":)"
      R"("string","description":"The path of the file to write to, relative to the current working )"
      R"(directory."},"separator":{"type":"string","description":"Optional separator to add between existing )"
      R"(content and new content (default: newline).","default":"\n"}},"required":["path","content"]}}})");
}

TEST_F(WriteToFileTest, CreatesFilesAndParentDirectories) {
  EXPECT_EQ(write("new/dir/a.txt", "hello"), result_for(ws_.file("new/dir/a.txt")));
  EXPECT_EQ(read_file(ws_.file("new/dir/a.txt")), "hello");
  struct stat st{};
  ASSERT_EQ(::stat(ws_.file("new/dir").c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Empty content still creates the file.
  EXPECT_EQ(write("empty", ""), result_for(ws_.file("empty")));
  EXPECT_EQ(read_file(ws_.file("empty")), "");
  // An absolute path inside the root is used exactly as written.
  std::string odd = ws_.path() + "//x/./y.txt";
  EXPECT_EQ(write(odd, "y"), result_for(odd));
  // Read back under the plain name: the reply keeps the odd spelling, but both spellings lead to
  // the same file.
  EXPECT_EQ(read_file(ws_.file("x/y.txt")), "y");
  // A backslash is part of the name.
  EXPECT_EQ(write("a\\b", "z"), result_for(ws_.file("a\\\\b")));
  // The literal holds one backslash. It does not split the path, so the file lies directly in the
  // workspace and no directory "a" is involved.
  EXPECT_TRUE(fs::exists(ws_.file("a\\b")));
}

// The separator depends only on whether the file had content. "x\n" with the default gives
// "x\n\ny", as a line feed already there is not taken into account; an empty file gets no
// separator; empty content after "x" still leaves "x\n".
TEST_F(WriteToFileTest, AppendsWithTheSeparator) {
  struct Case {
    std::string existing;
    std::optional<std::string> separator;
    std::string content, expected;
  } cases[] = {
      {"x", std::nullopt, "y", "x\ny"},     {"x", "", "y", "xy"},         {"x", ", ", "y", "x, y"},
      {"x\n", std::nullopt, "y", "x\n\ny"}, {"", std::nullopt, "y", "y"}, {"x", std::nullopt, "", "x\n"},
  };
  for (const auto& c : cases) {
    // Rewrites the file in each round, so no case sees the text of the one before.
    testsupport::write_file(ws_.file("f"), c.existing);
    EXPECT_EQ(write("f", c.content, c.separator), result_for(ws_.file("f")));
    EXPECT_EQ(read_file(ws_.file("f")), c.expected) << c.existing;
  }
}

// The cases fix the order of the checks: the object itself, then the types of the members present,
// then the missing ones. {"content":1} therefore complains about the type although path is absent
// too, and {} names path before content. A null separator is an error, not a way to ask for the
// default.
TEST_F(WriteToFileTest, ArgumentErrors) {
  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {R"([])", "Invalid arguments: JsonDecodeError((, Expected object to deserialize Params))"},
      {R"({})", "Invalid arguments: JsonDecodeError((, Missing field path))"},
      {R"({"content":"c"})", "Invalid arguments: JsonDecodeError((, Missing field path))"},
      {R"({"path":"p"})", "Invalid arguments: JsonDecodeError((, Missing field content))"},
      {R"({"path":"p","content":1})",
       "Invalid arguments: JsonDecodeError((/content, String::from_json: expected string))"},
      {R"({"content":1})",
       "Invalid arguments: JsonDecodeError((/content, String::from_json: expected string))"},
      {R"({"path":"p","content":"c","separator":null})",
       "Invalid arguments: JsonDecodeError((/separator, String::from_json: expected string))"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(call(tool_, c.args)), c.message) << c.args;
}

TEST_F(WriteToFileTest, PathsOutsideTheWorkspaceAreRefusedAndNothingIsWritten) {
  testsupport::TempDir outside;
  testsupport::write_file(outside.file("target"), "keep");
  fs::create_symlink(outside.file("target"), ws_.file("out-file"));
  fs::create_symlink(outside.path(), ws_.file("out-dir"));
  fs::create_directory(ws_.file("sub"));
  // The first five paths are refused by their text alone, among them a sibling whose name merely
  // starts with the workspace's name. The last three look harmless as text and are refused because
  // their links lead outside, whether or not the file behind them exists.
  for (std::string path : {std::string("../x"), std::string("sub/../x"), std::string("sub\\..\\x"),
                           std::string("/etc/x"), ws_.path() + "x/y", std::string("out-file"),
                           std::string("out-dir/new"), std::string("out-dir/target")}) {
    EXPECT_EQ(failure_of(call(tool_, json::write(json::object{{"path", path}, {"content", "c"}}))),
              "Path must stay inside the current workspace: " + path);
  }
  // The message alone would not prove that nothing was written, so the places a stray write could
  // have reached are checked too.
  EXPECT_EQ(read_file(outside.file("target")), "keep");
  EXPECT_FALSE(fs::exists(outside.file("new")));
  EXPECT_FALSE(fs::exists(ws_.file("x")));
}

TEST_F(WriteToFileTest, FileSystemErrors) {
  fs::create_directory(ws_.file("dir"));
  // The prefix shows that the directory is recognised before the file is opened for writing.
  EXPECT_EQ(failure_of(call(tool_, R"({"path":"dir","content":"c"})")),
            "Failed to read existing file: read: Is a directory");
  testsupport::write_file(ws_.file("plain"), "x");
  // "plain" is a file, so looking below it fails already at the existence check, before any
  // directory would be created.
  EXPECT_EQ(failure_of(call(tool_, R"({"path":"plain/sub/f","content":"c"})")),
            "Failed to check if file exists: access '" + ws_.file("plain/sub/f") + "': Not a directory");
  // A link in the final component that points inside the workspace is still not followed by the write.
  fs::create_symlink(ws_.file("plain"), ws_.file("alias"));
  // The link passes the workspace check because its target lies inside, so the refusal comes from
  // opening the file.
  EXPECT_EQ(failure_of(call(tool_, R"({"path":"alias","content":"c"})")),
            "Failed to write to file: open '" + ws_.file("alias") + "': Too many levels of symbolic links");
  EXPECT_EQ(read_file(ws_.file("plain")), "x");
}

TEST_F(WriteToFileTest, PermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes regardless of permission bits";
  // Mode 0444 allows reading but not writing. The file is opened for both at once, so the call
  // fails at the open, with the special message for denied permission.
  testsupport::write_file(ws_.file("ro"), "", 0444);
  EXPECT_EQ(failure_of(call(tool_, R"({"path":"ro","content":"c"})")),
            "Permission denied: Cannot write to file " + ws_.file("ro") +
                ". The file does not have write permissions.");
}

TEST(WriteToFilePaths, LexicalRules) {
  EXPECT_TRUE(has_parent_escape("a/../b"));
  EXPECT_TRUE(has_parent_escape("a\\..\\b"));
  EXPECT_TRUE(has_parent_escape(".."));
  // Two dots count only as a whole segment; at the start or end of a longer name they are ordinary
  // characters.
  EXPECT_FALSE(has_parent_escape("a/..b/c..."));
  EXPECT_TRUE(path_is_within_workspace("/ws", "/ws"));
  EXPECT_FALSE(path_is_within_workspace("/ws", "/wsx/a"));
  EXPECT_EQ(resolve_tool_path("/ws", "docs/a.md"), "/ws/docs/a.md");
  // An absolute path comes back unnormalised, double slash and dot included.
  EXPECT_EQ(resolve_tool_path("/ws", "/ws//a/./b"), "/ws//a/./b");
  EXPECT_EQ(resolve_tool_path("/ws", "a/../b"), std::nullopt);
  EXPECT_EQ(resolve_tool_path("/ws", "/ws/../etc"), std::nullopt);
  // The root is compared byte by byte, so a difference in letter case puts the path outside.
  EXPECT_EQ(resolve_tool_path("/ws", "/WS/a"), std::nullopt);
  // A backslash separates segments in the search for ".." but not when joining, so it stays part
  // of the name.
  EXPECT_EQ(resolve_tool_path("/ws", "a\\b"), "/ws/a\\b");
}

}  // namespace
}  // namespace tools::write_to_file
