/*
 * Drives the tool through its JSON arguments against a temporary workspace and compares whole
 * result texts, which pins member order, entry order and error wording together. The cases go from
 * the tool's description and normal listings to bad arguments, paths that leave the workspace and
 * errors from the file system.
 */
#include "tools/list_files/list_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run.hpp"
#include "tools/test_support.hpp"

namespace tools::list_files {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::failure_of;
using ::testing::MatchesRegex;
using testing::text_of;

// The order of the members matters: tool_ is built from ws_.path(), so ws_ has to be declared
// first.
class ListFilesTest : public ::testing::Test {
 protected:
  testsupport::TempDir ws_;
  tool::Tool<ListFilesResult> tool_ = create(file::manager(ws_.path()));
};

// The tool is only described here and not called, so "/ws" need not exist.
TEST(ListFilesDesc, Golden) {
  EXPECT_EQ(
      testing::openai_json(create(file::manager("/ws"))),
      R"({"type":"function","function":{"name":"list_files","description":"List files in a directory",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string","description":)"
      R"("The path to list files from, relative to the current working directory"}},"required":["path"]}}})");
}

// Shorter names come first: "src" has three characters, ".env" and "link" four, the two text files
// five. Within one length the code units decide, so '.' precedes 'l'. The unknown member "extra"
// is ignored.
TEST_F(ListFilesTest, EntriesInNameLengthThenCodeUnitOrder) {
  for (const char* name : {"b.txt", "a.txt", ".env"}) testsupport::write_file(ws_.file(name), "x");
  fs::create_directory(ws_.file("src"));
  // The link points to a directory, yet it is listed as "symlink" and directory_count stays 1.
  fs::create_symlink(ws_.file("src"), ws_.file("link"));
  EXPECT_EQ(
      text_of(call(tool_, R"({"path":".","extra":1})")),
      R"({"path":".","entries":[{"name":"src","kind":"directory","is_hidden":false},)"
      R"({"name":".env","kind":"file","is_hidden":true},{"name":"link","kind":"symlink","is_hidden":false},)"
      R"({"name":"a.txt","kind":"file","is_hidden":false},{"name":"b.txt","kind":"file","is_hidden":false}],)"
      R"("total_count":5,"file_count":3,"directory_count":1})");
}

TEST_F(ListFilesTest, EmptyDirectoryAndPathsKeptAsWritten) {
  fs::create_directory(ws_.file("empty"));
  EXPECT_EQ(text_of(call(tool_, R"({"path":"empty"})")),
            R"({"path":"empty","entries":[],"total_count":0,"file_count":0,"directory_count":0})");
  // An absolute path inside the workspace is accepted and comes back absolute.
  EXPECT_EQ(text_of(call(tool_, R"({"path":")" + ws_.file("empty") + R"("})")),
            R"({"path":")" + ws_.file("empty") +
                R"(","entries":[],"total_count":0,"file_count":0,"directory_count":0})");
  // An empty path lists the root, whose one directory is "empty".
  tool::AgentResult root = call(tool_, R"({"path":""})");
  ASSERT_TRUE(root.ok()) << failure_of(root);
  EXPECT_EQ(root.value().json.at("path"), "");
  EXPECT_EQ(root.value().json.at("directory_count"), 1);
}

TEST_F(ListFilesTest, ArgumentErrors) {
  // A wrong type, a missing member, an array and null.
  for (const char* args : {R"({"path":42})", "{}", R"(["path"])", "null"}) {
    EXPECT_EQ(failure_of(call(tool_, args)), "Error: 'path' parameter is required") << args;
  }
}

TEST_F(ListFilesTest, PathsOutsideTheWorkspaceAreRefused) {
  testsupport::TempDir outside;
  testsupport::write_file(outside.file("secret"), "s");
  fs::create_symlink(outside.path(), ws_.file("out-dir"));
  fs::create_symlink(outside.file("secret"), ws_.file("out-file"));
  // Covers a parent step, absolute paths, and links inside the workspace whose targets lie outside
  // it, with and without a trailing slash.
  for (const std::string& path : {std::string("../"), std::string("/etc"), outside.path(),
                                  std::string("out-dir"), std::string("out-dir/"), std::string("out-file")}) {
    // The failure text carries its source position. The pattern fixes the file but leaves line and
    // column open, so edits to that file do not break the test.
    EXPECT_THAT(
        failure_of(call(tool_, R"({"path":")" + path + R"("})")),
        MatchesRegex("Error listing files: Failure\\(src/tools/list_files/list_files\\.cpp:[0-9]+:[0-9]+ "
                     "FAILED: Path must stay inside the current workspace\\)"))
        << path;
  }
}

// The arguments are relative, but the messages name the full path that was opened.
TEST_F(ListFilesTest, FileSystemErrorsAreReported) {
  testsupport::write_file(ws_.file("plain"), "x");
  EXPECT_EQ(failure_of(call(tool_, R"({"path":"plain"})")),
            "Error listing files: opendir '" + ws_.file("plain") + "': Not a directory");
  EXPECT_EQ(failure_of(call(tool_, R"({"path":"missing"})")),
            "Error listing files: opendir '" + ws_.file("missing") + "': No such file or directory");
}

}  // namespace
}  // namespace tools::list_files
