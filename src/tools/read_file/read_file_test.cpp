/*
 * Checks the read_file tool from its published schema down to its memory use, mostly by calling it
 * with JSON arguments on files in a temporary workspace. Successful answers are compared with a
 * result serialised by the tool's own to_json, failures with their exact message. The token
 * counter is also tested directly, because its block-wise count has to agree with counting the
 * text in one go. The memory test runs this test binary a second time as a child process, so that
 * the peak it measures belongs to the calls alone.
 */
#include "tools/read_file/read_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "internal/buildinfo/sanitizer.hpp"
#include "platform/text/utf.hpp"
#include "support/run.hpp"
#include "tools/test_support.hpp"

namespace tools::read_file {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using testing::call;
using testing::failure_of;
using testing::text_of;
using testsupport::write_file;

class ReadFileTest : public ::testing::Test {
 protected:
  std::string read(const std::string& args) { return text_of(call(tool_, args)); }
  std::string fail(const std::string& args) { return failure_of(call(tool_, args)); }
  // Builds the expected answer through to_json, so these tests fix the values; the key order and
  // form come from the code under test.
  static std::string result(const std::string& path, const std::string& content, int start, int end) {
    return json::write(ReadFileToolResult{path, content, start, end}.to_json());
  }

  // Declared before `tool_`, whose initialiser needs the path.
  testsupport::TempDir ws_;
  tool::Tool<ReadFileToolResult> tool_ = create(file::manager(ws_.path()));
};

TEST(ReadFileDesc, Golden) {
  tool::Tool<ReadFileToolResult> t = create(file::manager("/ws"));
  EXPECT_EQ(platform::utf::utf16_length(t.desc->description), 633u);
  EXPECT_EQ(
      testing::openai_json(t),
      R"({"type":"function","function":{"name":"read_file","description":"Read the contents of a file at the )"
      R"(specified path.\nUse this when you need to examine the contents of an existing file,\n for example to )"
      R"(analyze code, review text files, or extract information from configuration files.\nFor very large files )"
      R"((>25000 tokens), the tool will return an error and ask you to use start_line\nand end_line to target a )"
      R"(smaller range or <search_files> to find a specific part of the file.\nSupports reading specific line )"
      R"(ranges with [start_line, end_line) format (1-indexed, end_line exclusive).\n\nWhen reading a DidaRor )"
      R"(file:\n- The file is only part of the package; look at other files before concluding structure.",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string","description":"The path of the )"
      R"(file to read, relative to the current working directory"},"start_line":{"type":"number","description":)"
      R"("Optional starting line number (1-indexed, inclusive). When specified with end_line, only reads the )"
      R"(specified line range."},"end_line":{"type":"number","description":"Optional ending line number )"
      R"((1-indexed, exclusive). When specified with start_line, only reads the specified line range."}},)"
      R"("required":["path"]}}})");
}

// Lines are counted as line feeds plus one. The empty file therefore has one line, and "a\nb\n"
// has three, the last of them empty. Without end_line the reported end is that count.
TEST_F(ReadFileTest, WholeFilesAndRanges) {
  write_file(ws_.file("empty"), "");
  write_file(ws_.file("two"), "a\nb\n");
  write_file(ws_.file("three"), "1\n2\n3");
  write_file(ws_.file("crlf"), "x\r\ny");
  EXPECT_EQ(read(R"({"path":"empty"})"), result("empty", "", 1, 1));
  EXPECT_EQ(read(R"({"path":"two"})"), result("two", "a\nb\n", 1, 3));
  // Only "\n" separates lines; the carriage return stays in the content.
  EXPECT_EQ(read(R"({"path":"crlf"})"), result("crlf", "x\r\ny", 1, 2));
  EXPECT_EQ(read(R"({"path":"three","start_line":2})"), result("three", "2\n3", 2, 3));
  EXPECT_EQ(read(R"({"path":"three","end_line":2})"), result("three", "1\n2", 1, 2));
  // A fractional line number is cut to its whole part, 2.7 to 2, and an end_line past the file is
  // lowered to the line count, 99 to 3.
  EXPECT_EQ(read(R"({"path":"three","start_line":2.7,"end_line":99})"), result("three", "2\n3", 2, 3));
  EXPECT_EQ(read(R"({"path":"three","start_line":2,"end_line":3})"), result("three", "2\n3", 2, 3));
  // An absolute path is accepted when it lies inside the workspace, and the answer repeats it as
  // written instead of making it relative.
  EXPECT_EQ(read(R"({"path":")" + ws_.file("three") + R"(","start_line":3})"),
            result(ws_.file("three"), "3", 3, 3));
}

// The file has to exist here, since the range is checked only after the read, when the number of
// lines is known. An end_line without a start_line is compared with the default start of 1, which
// is why 1 is refused.
TEST_F(ReadFileTest, RangeErrors) {
  write_file(ws_.file("three"), "1\n2\n3");
  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {R"({"path":"three","start_line":0})", "Error: start_line must be >= 1, got 0"},
      {R"({"path":"three","start_line":-4})", "Error: start_line must be >= 1, got -4"},
      {R"({"path":"three","start_line":4})", "Error: start_line (4) must be <= total lines (3), got 4"},
      {R"({"path":"three","end_line":0})", "Error: end_line must be >= 1, got 0"},
      {R"({"path":"three","end_line":1})", "Error: end_line (1) must be greater than start_line (1)"},
      {R"({"path":"three","start_line":2,"end_line":2})",
       "Error: end_line (2) must be greater than start_line (2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fail(c.args), c.message) << c.args;
}

// No file is created, because decoding fails before any path is looked up. The row with only a bad
// start_line shows that a missing `path` is reported last, after the types of the members that are
// present. 3e10 is a number but does not fit in 32 bits.
TEST_F(ReadFileTest, ArgumentErrors) {
  const std::string prefix = "Error: Invalid arguments provided to read_file tool: ";
  struct Case {
    const char* args;
    std::string message;
  } cases[] = {
      {"[]", "JsonDecodeError((, Expected object to deserialize ReadFileInput))"},
      {"{}", "JsonDecodeError((, Missing field path))"},
      {R"({"path":1})", "JsonDecodeError((/path, String::from_json: expected string))"},
      {R"({"path":"a","start_line":null})",
       "JsonDecodeError((/start_line, Int::from_json: expected number))"},
      {R"({"start_line":"2"})", "JsonDecodeError((/start_line, Int::from_json: expected number))"},
      {R"({"path":"a","end_line":3e10})", "JsonDecodeError((/end_line, Int::from_json: overflow))"},
  };
  for (const auto& c : cases) {
    tool::AgentResult r = call(tool_, c.args);
    EXPECT_EQ(failure_of(r), prefix + c.message) << c.args;
    // The error value is the decoding error itself.
    if (!r.ok()) EXPECT_NE(r.failure().error_json(), (json::array{"ToolFailure", prefix + c.message}));
  }
}

TEST_F(ReadFileTest, FileErrors) {
  fs::create_directory(ws_.file("dir"));
  // "ok\n" fills bytes 0 to 2. The lead byte 0xC3 at offset 3 needs a continuation byte, and "("
  // is none, so the message names byte 3, where the bad sequence starts.
  write_file(ws_.file("bad"), "ok\n\xC3(\n");
  EXPECT_EQ(fail(R"({"path":"missing.txt"})"), "Error reading file: File not found: missing.txt");
  EXPECT_EQ(fail(R"({"path":"dir/"})"), "Error reading file: Path is a directory: dir/");
  EXPECT_EQ(fail(R"({"path":"bad"})"), "Error reading file: Invalid UTF-8 sequence at byte 3");
}

// Covers the ways out of the workspace: climbing with "..", an absolute path, a link that is
// itself the file, and a linked directory in the middle of the path. All of them get the same
// message.
TEST_F(ReadFileTest, PathsOutsideTheWorkspaceAreRefused) {
  testsupport::TempDir outside;
  write_file(outside.file("secret"), "s");
  fs::create_symlink(outside.file("secret"), ws_.file("link"));
  fs::create_symlink(outside.path(), ws_.file("out"));
  for (std::string path : {std::string("../x"), std::string("a/../../x"), outside.file("secret"),
                           std::string("link"), std::string("out/secret")}) {
    // The arguments are written by the JSON writer instead of being pasted together, so a path is
    // escaped where needed.
    EXPECT_EQ(fail(json::write(json::object{{"path", path}})),
              "Error reading file: Path must stay inside the current workspace")
        << path;
  }
  // A link that stays inside is read.
  write_file(ws_.file("real"), "r");
  // The link's target is an absolute path, which is fine as long as it ends inside the workspace.
  // The answer names the link, not the file behind it.
  fs::create_symlink(ws_.file("real"), ws_.file("alias"));
  EXPECT_EQ(read(R"({"path":"alias"})"), result("alias", "r", 1, 1));
}

TEST_F(ReadFileTest, TokenCap) {
  // "a" and each " a" are one token apiece.
  std::string exact = "a";
  // Starts at 1 because the first "a" is already there: 1 + 24999 = 25000 tokens, exactly the
  // limit. The assertion below confirms this before the limit is tested with it.
  for (int i = 1; i < 25000; ++i) exact += " a";
  ASSERT_EQ(count_file_tokens(exact), 25000u);
  write_file(ws_.file("exact"), exact);
  // The first line is one token over the limit and the second is short, so the same file can be
  // refused or read depending on the range.
  write_file(ws_.file("over"), exact + " a\nshort");
  tool::AgentResult ok = call(tool_, R"({"path":"exact"})");
  ASSERT_TRUE(ok.ok()) << failure_of(ok);
  // Compares only the length, 1 + 2 * 24999 = 49999 bytes, which shows that nothing was cut.
  EXPECT_EQ(ok.value().json.at("content").as_string().size(), exact.size());
  EXPECT_EQ(fail(R"({"path":"over"})"),
            "Error: File content is too large (> 25000 tokens). Use start_line and end_line to read a "
            "smaller range "
            "of the file, or use <search_files> to find a specific part of the file to read.");
  // This range takes in the whole file, yet the message is the one for ranges: giving either bound
  // selects it.
  EXPECT_EQ(
      fail(R"({"path":"over","end_line":2})"),
      "Error: The specified range is still too large (> 25000 tokens). Please specify an even smaller range "
      "using start_line and end_line, or use <search_files> to find a specific part of the file to read.");
  // Only the selected range is counted.
  EXPECT_EQ(read(R"({"path":"over","start_line":2})"), result("over", "short", 2, 2));
}

TEST(CountFileTokens, BlocksAddUpToTheWholeCount) {
  // Texts with many places where a letter follows a line feed, and whitespace runs right before them.
  const std::string pieces[] = {
      "word ", "x  \n\n", "Name:\t1234567\n",  "  \r\n", "it's ", "!!\n", "\n\n\n", "\xC3\xA9t\xC3\xA9 ",
      "12 ",   "\t\n",    "    indented();\n", "end\n"};
  // A generator with a fixed seed gives the same text on every run, so a failure can be repeated.
  // Unsigned arithmetic wraps by definition, and the index is taken from the upper bits.
  unsigned seed = 11;
  std::string text;
  // The counter cuts at the first suitable place after 64 KiB, so 400 KiB gives it several blocks
  // to add up.
  while (text.size() < std::size_t{400} * 1024) {
    seed = seed * 1103515245u + 12345u;
    text += pieces[(seed >> 16) % std::size(pieces)];
  }
  std::size_t whole = count_file_tokens(text);
  // The limit equal to the count is the edge case: counting goes on while the total is at most the
  // limit, so the exact count must come back.
  EXPECT_EQ(count_file_tokens_up_to(text, whole), whole);
  EXPECT_EQ(count_file_tokens_up_to(text, SIZE_MAX), whole);
  // Once past the limit the count stops early, above the limit and never above the whole count.
  std::size_t early = count_file_tokens_up_to(text, 1000);
  // A block of at least 64 KiB of this text holds far more than 1000 tokens, so the count ends
  // after the first block: above the limit, but well short of the whole.
  EXPECT_GT(early, 1000u);
  EXPECT_LT(early, whole);
  EXPECT_EQ(count_file_tokens_up_to("", 0), 0u);
}

// A 512 MB file (sparse: all zero bytes, no line break) is refused as too large while the process stays far
// below the file's size: it is read in blocks and only the answer is kept. The call runs in a fresh process
// of this test binary, which reports its own peak memory.
TEST(ReadFileMemory, AHugeFileIsAnsweredWithinBoundedMemory) {
  if (internal::buildinfo::kAddressSanitizer)
    GTEST_SKIP()
        << "memory bounds are measured without the address sanitizer, whose shadow memory counts too";
  // The variable decides which role the process plays. When it is set, this is the child and its
  // value is the workspace prepared by the parent.
  if (const char* dir = std::getenv("TARNWICK_READ_FILE_PROBE")) {
    // The measured process: one call, its answer on standard output.
    std::cout << failure_of(call(create(file::manager(dir)), R"({"path":"huge.bin"})")) << std::endl;
    // The first call is refused by the file's size before any reading. Giving a range skips that
    // check, so this call really reads blocks, and as no line ever ends it stops only when the
    // kept bytes pass the bound.
    std::cout << failure_of(
                     call(create(file::manager(dir)), R"({"path":"huge.bin","start_line":1,"end_line":2})"))
              << std::endl;
    // Printed last, so the peak covers both calls.
    std::cout << "peak: " << testing::peak_rss_kib() << std::endl;
    // Without this return the child would go on to start a child of its own.
    return;
  }
  testsupport::TempDir ws;
  int fd = ::open(ws.file("huge.bin").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Extends the empty file to 512 * 2^20 bytes without writing data. The shift is done in off_t,
  // the type ftruncate takes.
  ASSERT_EQ(::ftruncate(fd, off_t{512} << 20), 0);
  ::close(fd);
  // /proc/self/exe is the running test binary, and the filter limits the child to this one test.
  int status = testing::run_child(
      {"/proc/self/exe", "--gtest_filter=ReadFileMemory.AHugeFileIsAnsweredWithinBoundedMemory"},
      {{"TARNWICK_READ_FILE_PROBE", ws.path()}, {"HOME", ws.path()}, {"CI", std::nullopt}},
      ws.file("out.txt"));
  std::string out = testsupport::read_file(ws.file("out.txt"));
  ASSERT_EQ(status, 0) << out;
  long peak = testing::reported(out, "peak");
  EXPECT_NE(out.find("Error: File content is too large (> 25000 tokens)."), std::string::npos) << out;
  EXPECT_NE(out.find("Error: The specified range is still too large (> 25000 tokens)."), std::string::npos)
      << out;
  // A missing or zero figure would satisfy the upper bound below, so it is ruled out first.
  EXPECT_GT(peak, 0) << out;
  // 64 * 1024 KiB is 64 MiB, an eighth of the file's size.
  EXPECT_LT(peak, 64 * 1024) << "peak resident memory in KiB";
  RecordProperty("peak_rss_kib", std::to_string(peak));
}

}  // namespace
}  // namespace tools::read_file
