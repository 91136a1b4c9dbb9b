/*
 * Exercises the JSON readers, query decoding and file times, then the locked file and the session
 * records built on the journal. The reader tests compare literal input with exact results, while
 * those that touch files work below a temporary folder. Asynchronous calls are run through
 * block_on, so each write is finished before its result is read back. The record tests use a
 * manual clock, which lets whole serialized records be compared as text.
 */
#include "scrivel/journal/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/locked_file.hpp"
#include "scrivel/journal/records.hpp"
#include "scrivel/testkit.hpp"
#include "support/run.hpp"

using namespace scrivel;

namespace {

TEST(ScrivelJson, MemberReaders) {
  auto v = json::parse(R"({"t":"true","b":true,"n":5,"e":"","max":2147483647,"over":2147483648,"k":1e3,)"
                       R"("h":-0.5,"s7":"7","f":3.9,"g":-3.9,"z":null,"o":{"a":1},"arr":[1,"x",null,"y"]})");
  // "t" is the string "true", not a boolean, so it gives the fallback.
  EXPECT_TRUE(json_bool(v, "t", false) == false && json_bool(v, "b", false));
  EXPECT_EQ(scrivel_json_string(v, "n", "d"), "d");
  // An empty string is still a string and wins over the fallback, unlike the null below.
  EXPECT_EQ(scrivel_json_string(v, "e", "d"), "");
  EXPECT_EQ(scrivel_json_string(v, "z", "d"), "d");
  struct Case {
    const char* key;
    std::int32_t expected;
  };
  // The fallback -1 differs from every value a successful read gives here, so it shows which reads
  // were refused: "over" is one past the 32-bit maximum, and "s7" is text.
  for (auto [key, expected] : {Case{"max", 2147483647}, Case{"over", -1}, Case{"k", 1000}, Case{"h", 0},
                               Case{"s7", -1}, Case{"f", 3}, Case{"g", -3}, Case{"z", -1}, Case{"none", -1}})
    EXPECT_EQ(json_int(v, key, -1), expected) << key;
  EXPECT_EQ(json_array_string_items(v, "arr"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(json_array_items(v, "o").size(), 0u);
  EXPECT_EQ(json::write(json_object_field_or_empty(v, "o")), R"({"a":1})");
  std::vector<std::string> out;
  // "e" is empty and adds nothing, so the list starts with the text of "t".
  push_json_string_field(out, v, "e");
  push_json_string_field(out, v, "t");
  push_json_string_array_field(out, v, "arr");
  EXPECT_EQ(out, (std::vector<std::string>{"true", "x", "y"}));
  auto ab = json::parse(R"({"a":1,"b":2})");
  EXPECT_EQ(json::write(json_object_with_field(ab, "a", 3)), R"({"a":3,"b":2})");
  EXPECT_EQ(json::write(json_object_with_field(ab, "c", 3)), R"({"a":1,"b":2,"c":3})");
  EXPECT_EQ(json::write(json_object_with_field(json::value(7), "c", 3)), R"({"c":3})");
  // The calls above worked on copies, so the source object still reads as parsed.
  EXPECT_EQ(json::write(ab), R"({"a":1,"b":2})");
}

TEST(ScrivelJson, Int64Values) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> expected;
  };
  // Each entry is JSON text: quotes inside the raw string make it a JSON string, read by the text
  // rule, and the rest are numbers or other literals. 9007199254740993 is 2^53 + 1, which a double
  // can't hold, so it shows that integers don't pass through one. 9223372036854775808 is an
  // integer one too large and gives none, while 9.3e18 is a double and is clamped.
  const Case cases[] = {
      {R"("0x1f")", 31},
      {R"("0x_1f")", 31},
      {R"("1_000")", 1000},
      {R"("+5")", 5},
      {R"("1__000")", {}},
      {R"("_1")", {}},
      {R"("1_")", {}},
      {R"("-")", {}},
      {R"("12.0")", {}},
      {R"("12a")", {}},
      {R"(" 1")", {}},
      {"1.9", 1},
      {"9007199254740993", 9007199254740993LL},
      {"9223372036854775808", {}},
      {"9.3e18", INT64_MAX},
      {"-9.3e18", INT64_MIN},
      {"null", {}},
      {"true", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(json_int64_value(json::parse(c.json)), c.expected) << c.json;
  EXPECT_EQ(json_int64_field(json::parse(R"({"a":"0b101"})"), "a"), 5);
  EXPECT_EQ(json_int64_field(json::parse(R"({"a":1})"), "b"), std::nullopt);
}

TEST(ScrivelJson, QueryParameters) {
  EXPECT_EQ(target_string("/x?a=1?b=2", "a", "d"), "1");
  EXPECT_EQ(target_string("/x?a=1?b=2", "b", "d"), "d");
  // A piece without "=" is dropped without spoiling the pair after it.
  EXPECT_EQ(target_string("/x?flag&a=1", "a", "d"), "1");
  EXPECT_EQ(target_string("/x?flag&a=1", "flag", "d"), "d");
  EXPECT_EQ(target_string("/x?a=1=2", "a", "d"), "d");
  EXPECT_EQ(target_string("/x", "a", "d"), "d");
  EXPECT_EQ(target_string("/x?a=", "a", "d"), "");
  EXPECT_EQ(target_string("/s?book_root=%2Fhome%2Fbook&a=x+y", "book_root", ""), "/home/book");
  EXPECT_EQ(target_int("/x?limit=0x10", "limit", 7), 16);
  EXPECT_EQ(target_int("/x?limit=", "limit", 7), 7);
  // The number fits 64 bits but not 32, so the default comes back.
  EXPECT_EQ(target_int("/x?limit=3000000000", "limit", 7), 7);
  EXPECT_EQ(target_int("/x?limit=-12", "limit", 7), -12);
}

TEST(ScrivelJson, FileTimes) {
  EXPECT_EQ(file_mtime_ms(""), std::nullopt);
  testsupport::TempDir dir;
  EXPECT_EQ(file_mtime_ms(dir.file("missing")), std::nullopt);
  testsupport::write_file(dir.file("f"), "x");
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  auto mtime = file_mtime_ms(dir.file("f"));
  // Stops the test before an empty optional would be dereferenced below.
  ASSERT_TRUE(mtime);
  // The two-second margin leaves room for a coarse file time and for the moment between the write
  // and the clock reading.
  EXPECT_LT(std::abs(*mtime - now.count()), 2000);
}

TEST(LockedSmallFile, ReplacesWholeAndReadsMissingAsNone) {
  testsupport::TempDir dir;
  // The folders a and b don't exist yet, so the first write also has to make them.
  auto path = dir.path() + "/a/b/session.json";
  block_on(write_locked_file(path, std::string(1000, 'x')));
  // Shorter than the first text, so any of the 1000 old bytes left behind would show in the next
  // check.
  block_on(write_locked_file(path, "short"));
  EXPECT_EQ(testsupport::read_file(path), "short");
  EXPECT_EQ(block_on(read_locked_file(path)), "short");
  EXPECT_EQ(block_on(read_locked_file(dir.path() + "/none")), std::nullopt);
  // Reading a missing file must not create it as a side effect of locking.
  EXPECT_FALSE(fs::exists(dir.path() + "/none"));
  testsupport::write_file(path, "");
  EXPECT_EQ(block_on(read_locked_file(path)), "");
  // Bytes that are not UTF-8 are read as text allows.
  testsupport::write_file(path, "\xff\xfe");
  EXPECT_EQ(block_on(read_locked_file(path)), "\uFFFD\uFFFD");
}

class Records : public ::testing::Test {
 protected:
  ScrivelSessionBinding binding() const { return {"s1", dir_.path() + "/book"}; }
  // The result holds a pointer to clock_, so it must not outlive the fixture. The callback
  // supplies the snapshot's content, here just the session id and the sequence it is given.
  ScrivelRecords records() const {
    return {&clock_, [](const ScrivelSessionBinding& b, std::int32_t sequence) -> json::value {
              return {{"session_id", b.session_id}, {"journal_sequence", sequence}};
            }};
  }
  json::array journal() { return block_on(read_session_journal(binding().book_root, "s1")); }
  std::string snapshot() { return testsupport::read_file(session_snapshot_path(binding().book_root, "s1")); }
  testsupport::TempDir dir_;
  trelmont::clock::ManualClock clock_{1000};
};

TEST_F(Records, CommandEventsAndSnapshot) {
  // web_search and runtime_tool_calls each stand in two places with different values. The record
  // is expected to say true and "explicit-tool-calls", although the outer list of calls is empty.
  auto command = json::parse(R"({"packet":{"command_id":"c1","runtime_tool_calls":[{"name":"x"}]},)"
                             R"("runtime_tool_calls":[],"web_search":"yes","payload":{"web_search":true}})")
                     .as_object();
  std::vector<json::object> events{json::parse(R"({"id":"e1","created_at":5})").as_object()};
  block_on(persist_command(records(), command, binding(), events));
  block_on(persist_command(records(), command, binding(), {}));
  auto records_now = journal();
  ASSERT_EQ(records_now.size(), 2u);
  EXPECT_EQ(json::write(records_now[0].at("payload")),
            R"({"kind":"scrivel-command","protocol":"scrivel.v1","session_id":"s1","command_id":"c1",)"
            R"("created_at":1000,"web_search":true,"planner_mode":"explicit-tool-calls","command":)" +
                json::write(command) + "}");
  EXPECT_EQ(snapshot(), "{\n  \"session_id\": \"s1\",\n  \"journal_sequence\": 2\n}");
  block_on(persist_event(records(), binding(), json::parse(R"({"id":"e2","created_at":6})").as_object()));
  EXPECT_EQ(journal().size(), 3u);
  // A lone event makes the journal longer but leaves the snapshot at its earlier sequence, 2.
  EXPECT_NE(snapshot().find("\"journal_sequence\": 2"), std::string::npos);
  auto body =
      json::parse(R"({"command_packet":{"command_id":"c9"},"kind":"package_built","artifact_path":"p"})");
  // The result becomes the fourth record, with the id taken from command_packet and absent details
  // filled in as "" or {}. The snapshot then moves on to 5, one past that record.
  block_on(persist_package_result(records(), body.as_object(), binding(),
                                  json::parse(R"({"id":"e3","created_at":7})").as_object()));
  auto last = journal();
  EXPECT_EQ(
      json::write(last[3].at("payload")),
      R"({"kind":"scrivel-package-result","protocol":"scrivel.v1","session_id":"s1","command_id":"c9",)"
      R"("created_at":1000,"package_result":{"event":"package_built","status":"built","path":"p","detail":"",)"
      R"("package_manifest":{},"package_index":{},"command_packet":{"command_id":"c9"}}})");
  EXPECT_NE(snapshot().find("\"journal_sequence\": 5"), std::string::npos);
}

TEST_F(Records, WithoutBookRootNothingIsWritten) {
  ScrivelSessionBinding unbound{"s1", ""};
  block_on(persist_command(records(), json::object{}, unbound, {json::object{}}));
  block_on(persist_book_result(records(), json::object{}, unbound));
  block_on(persist_session(records(), unbound));
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  // The same call with a book root does write, at sequence 0 with no journal record before it, so
  // the empty folder above comes from the missing root.
  block_on(persist_session(records(), binding()));
  EXPECT_EQ(snapshot(), "{\n  \"session_id\": \"s1\",\n  \"journal_sequence\": 0\n}");
}

}  // namespace
