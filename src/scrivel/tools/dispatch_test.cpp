/*
 * Runs the native tool dispatch end to end against a book in a temporary directory and checks the
 * record it answers: which name field picks the tool, what an unknown name yields and which
 * requirements the body check reports. The fixture seeds one file before each test, and its run
 * helper parses a JSON call and blocks on the coroutine with a fixed stamp, so event ids can be
 * compared exactly.
 */
#include "scrivel/tools/dispatch.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "scrivel/testkit.hpp"
#include "support/run.hpp"

using namespace scrivel;

namespace {

class ScrivelDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(book_);
    testsupport::write_file(book_ + "/a.md", "one two");
  }
  json::object run(const char* call) {
    return block_on(execute_tool_call("s/1", book_, json::parse(call), 77));
  }

  // Must stay ahead of book_, whose initializer calls dir_.path(): members are initialized in
  // declaration order.
  testsupport::TempDir dir_;
  std::string book_ = dir_.path() + "/b1/";
};

TEST_F(ScrivelDispatch, NameFallbacksPickTheTool) {
  // The empty `tool` falls through to `name`, and the command id is found inside `packet`.
  auto read = run(R"({"tool":"","name":"read","arguments":{"path":"a.md"},"packet":{"command_id":"c-1"}})");
  EXPECT_EQ(read.at("tool"), json::value("read"));
  EXPECT_EQ(read.at("command_id"), json::value("c-1"));
  EXPECT_EQ(read.at("book_root"), json::value(book_));
  EXPECT_EQ(read.at("result").at("output"), json::value("one two"));
  EXPECT_TRUE(read.at("accepted").as_bool());
  // The session s/1 appears as s_1 in the event id; 77 is the stamp that run passes.
  EXPECT_EQ(read.at("event").at("id"), json::value("tarnwick-s_1-c-1-tool-read-77"));

  auto edit = run(
      R"({"tool_call":{"name":"edit"},"command_id":"c2","arguments":{"path":"a.md","old_string":"one","new_string":"1"}})");
  EXPECT_EQ(edit.at("result").at("message"), json::value("replaced 1 occurrence(s) in a.md"));
  EXPECT_EQ(testsupport::read_file(book_ + "a.md"), "1 two");
}

TEST_F(ScrivelDispatch, UnsupportedNamesAreRecordedNotRun) {
  // Case and surrounding blanks count, so none of these is taken for a known tool.
  for (const char* name : {"Read", " read", "read ", "", "Revert_patch"}) {
    json::object call{{"tool", name}, {"command_id", "c"}, {"arguments", "not an object"}};
    auto record = block_on(execute_tool_call("s", book_, call, 1));
    EXPECT_FALSE(record.at("accepted").as_bool()) << name;
    // Arguments that are not an object are recorded as an empty one.
    EXPECT_EQ(record.at("arguments"), json::value(json::object()));
    EXPECT_EQ(record.at("result").at("tool"), json::value(name));
    EXPECT_EQ(record.at("result").at("message"),
              json::value("unsupported Scrivel tool `" + std::string(name) + "`"));
    EXPECT_EQ(record.at("event").at("status"), json::value("failed"));
  }
  auto finish = run(R"({"tool":"finish","command_id":"c"})");
  EXPECT_TRUE(finish.at("accepted").as_bool());
  EXPECT_EQ(finish.at("event").at("lane"), json::value("review"));
}

TEST(ScrivelToolBody, CheckNamesEachFailedRequirement) {
  auto valid = validate_tool_call_body(
      "s1", "/b",
      json::parse(
          R"({"protocol":"scrivel.v1","session_id":"s1","packet":{"command_id":"c"},"name":"read"})"));
  EXPECT_TRUE(valid.at("ok").as_bool());
  EXPECT_EQ(valid.at("message"), json::value("Scrivel tool execution payload is valid"));
  // Three requirements fail at once: s2 is not s1, the book root is empty and `Read` is not
  // `read`.
  auto wrong = validate_tool_call_body(
      "s1", "", json::parse(R"({"protocol":"scrivel.v1","session_id":"s2","command_id":"c","tool":"Read"})"));
  EXPECT_EQ(wrong.at("missing"), json::parse(R"(["session_id","book_root","tool"])"));
  EXPECT_EQ(wrong.at("message"), json::value("Scrivel tool execution payload is missing required fields: "
                                             "\"session_id\", \"book_root\", \"tool\""));
  // The answer names the caller's session, not the s2 of the body.
  EXPECT_EQ(wrong.at("session_id"), json::value("s1"));
}

}  // namespace
