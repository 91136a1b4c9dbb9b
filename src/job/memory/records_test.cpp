/*
 * Checks the JSON forms of the memory records and how a store loads them from memories.json. Good
 * input is read, written again and compared as text, so key order counts. Bad input is run inside
 * a lambda given to decode_failure_at, whose result is the path, a bar and the message. The last
 * test covers the same decoding through SystemStore, where an error in one record fails the whole
 * load.
 */
#include "job/memory/records.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "job/store/entity_files.hpp"
#include "job/store/store.hpp"
#include "job/test_errors.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/run.hpp"

namespace {

using jobtest::decode_failure_at;
using platform::json::parse;
using platform::json::write;

// Holds each member of MemoryRecord in write order, optional ones included, so it can serve both
// as input and as expected output.
constexpr const char* kFullRecord =
    R"({"id":"m1","kind":"note","title":"T","content":"c","metadata":{"a":1},"tags":["t"],"scope":["s"],)"
    R"("workspace":"/w","agent_id":"ag","channel_id":"ch","account_id":"ac","recipient":"re","thread_id":"th",)"
    R"("source_artifact_id":"art","status":"Archived","created_at":1,"updated_at":2,"archived_at":2})";

TEST(MemoryRecordJson, ReadAndWrittenAgainKeepsFieldOrderWhateverTheInputOrder) {
  // A Boost.JSON object keeps insertion order, so filling this one from the back puts archived_at
  // first and id last. The written text must still follow the record's own order.
  boost::json::object shuffled;
  const boost::json::object full = parse(kFullRecord).as_object();
  for (auto it = full.end(); it != full.begin();) {
    // The step back comes before the access because end() refers to no element.
    --it;
    shuffled[it->key()] = it->value();
  }
  shuffled["unknown"] = "ignored";
  EXPECT_EQ(write(job::MemoryRecord::from_json(shuffled).to_json()), kFullRecord);

  // Covers the lenient cases at once: status as a one-element array, a time of 12.9 cut to 12, a
  // null metadata kept as a value, and absent optional fields that stay out of the output.
  job::MemoryRecord bare = job::MemoryRecord::from_json(
      parse(R"({"id":"m","kind":"k","content":"","metadata":null,"tags":[],"scope":[],"status":["Active"],)"
            R"("created_at":12.9,"updated_at":0})"));
  EXPECT_EQ(write(bare.to_json()),
            R"({"id":"m","kind":"k","content":"","metadata":null,"tags":[],"scope":[],"status":"Active",)"
            R"("created_at":12,"updated_at":0})");
  // An empty title is still a present one, so its key is written.
  bare.title = "";
  EXPECT_NE(write(bare.to_json()).find(R"("title":"")"), std::string::npos);
}

TEST(MemoryRecordJson, DecodingFailuresNameTheValueAndTheText) {
  // The braces and the status are left out so that a case can add its own ending. With nothing
  // added, status is the missing field.
  const std::string base =
      R"("id":"m","kind":"k","content":"c","metadata":{},"tags":[],"scope":[],"created_at":1,"updated_at":1)";
  struct Case {
    std::string json, expected;
  };
  // Status words are matched by exact case, so "archived" is refused. A fault inside the status
  // array is reported at /status, without an index.
  const Case cases[] = {
      {"[]", "|Expected object to deserialize MemoryRecord"},
      {"{" + base + R"(,"status":"archived"})",
       "/status|Unknown enum constructor archived when deserializing MemoryStatus"},
      {"{" + base + R"(,"status":[]})", "/status|Missing tag in array[0] when derserializing MemoryStatus"},
      {"{" + base + R"(,"status":[1]})",
       "/status|Expected string tag at array[0] when derserializing MemoryStatus"},
      {"{" + base + R"(,"status":1})",
       "/status|Expected string or array for tag in enum when derserializing MemoryStatus"},
      {"{" + base + R"(,"status":"Active","title":null})", "/title|String::from_json: expected string"},
      {"{" + base + R"(,"status":"Active","archived_at":3000000000})",
       "/archived_at|Int::from_json: overflow"},
      {"{" + base + R"(,"status":"Active","tags":"t"})", "/tags|Array::from_json: expected array"},
      {"{" + base + "}", "|Missing field status"},
  };
  // The input is streamed into the assertion because a failure in this loop would not otherwise
  // show which case it was.
  for (const auto& c : cases)
    EXPECT_EQ(decode_failure_at([&] { job::MemoryRecord::from_json(parse(c.json)); }), c.expected) << c.json;
}

TEST(MemoryWriteRequestJson, RequiresMetadataTagsAndScopeUnlikeTheConstructor) {
  EXPECT_EQ(
      decode_failure_at([] {
        job::MemoryWriteRequest::from_json(parse(R"({"kind":"k","content":"c","metadata":{},"tags":[]})"));
      }),
      "|Missing field scope");
  // The struct's default metadata is an empty object, but the reader doesn't fall back on it when
  // the key is absent.
  EXPECT_EQ(decode_failure_at([] {
              job::MemoryWriteRequest::from_json(parse(R"({"kind":"k","content":"c","tags":[],"scope":[]})"));
            }),
            "|Missing field metadata");
  EXPECT_EQ(decode_failure_at([] {
              job::MemoryWriteRequest::from_json(
                  parse(R"({"kind":"k","title":null,"content":"c","metadata":{},"tags":[],"scope":[]})"));
            }),
            "/title|String::from_json: expected string");
  // Being required does not rule out null: a null metadata is accepted and replaces the default
  // object.
  auto request = job::MemoryWriteRequest::from_json(
      parse(R"({"kind":"k","content":"c","metadata":null,"tags":["a"],"scope":[]})"));
  EXPECT_TRUE(request.metadata.is_null());
  EXPECT_FALSE(request.title || request.workspace || request.source_artifact_id);
  EXPECT_EQ(job::MemoryWriteRequest{}.metadata, boost::json::object());
}

TEST(MemoryQueryJson, EmptyObjectSetsNoConditionAndStatusReadsAsTagged) {
  EXPECT_EQ(job::MemoryQuery::from_json(parse("{}")), job::MemoryQuery{});
  // The status takes the array form here too, and the unknown key x sets no condition.
  auto query = job::MemoryQuery::from_json(parse(R"({"tag":"t","scope":"s","status":["Archived"],"x":1})"));
  EXPECT_EQ(query.tag, "t");
  EXPECT_EQ(query.scope, "s");
  EXPECT_EQ(query.status, job::MemoryStatus::Archived);
  // Null doesn't mean "no condition"; a caller has to leave the key out.
  EXPECT_EQ(decode_failure_at([] { job::MemoryQuery::from_json(parse(R"({"kind":null})")); }),
            "/kind|String::from_json: expected string");
  EXPECT_EQ(decode_failure_at([] { job::MemoryQuery::from_json(parse("1")); }),
            "|Expected object to deserialize MemoryQuery");
}

TEST(MemorySearchHitJson, RoundTripsAndReportsMissingFields) {
  // Of the optional fields just thread_id is given, so the equal text also shows that the others
  // are not written as null.
  const char* json =
      R"({"memory_id":"m","kind":"k","score":2,"snippet":"s","tags":[],"scope":["x"],"thread_id":"t"})";
  EXPECT_EQ(write(job::MemorySearchHit::from_json(parse(json)).to_json()), json);
  EXPECT_EQ(decode_failure_at([] {
              job::MemorySearchHit::from_json(
                  parse(R"({"memory_id":"m","kind":"k","snippet":"s","tags":[],"scope":[]})"));
            }),
            "|Missing field score");
}

TEST(MemoriesFile, LoadsRecordsAndFailsTheStoreLoadOnABadRecord) {
  EXPECT_EQ(decode_failure_at([] { job::MemoriesFile::from_json(parse("[]")); }),
            "|Expected object to deserialize MemoriesFile");
  EXPECT_EQ(decode_failure_at([] { job::MemoriesFile::from_json(parse("{}")); }), "|Missing field memories");

  testsupport::TempDir dir;
  const std::string record = kFullRecord;
  testsupport::write_file(dir.file("memories.json"), R"({"memories":[)" + record + "]}");
  {
    // The inner block ends the first store before the file is replaced, so the second load starts
    // from a new store.
    job::SystemStore store(dir.path());
    platform::block_on(store.load());
    ASSERT_EQ(store.list_memories().size(), 1u);
    EXPECT_EQ(write(store.list_memories()[0].to_json()), record);
  }
  // Several required fields are missing here. Content is named because it is the first of them in
  // field order, and the absent title before it is optional.
  testsupport::write_file(dir.file("memories.json"), R"({"memories":[{"id":"m1","kind":"note"}]})");
  job::SystemStore store(dir.path());
  try {
    platform::block_on(store.load());
    // Reaching this line means the load accepted the bad record.
    FAIL() << "a memory without content loaded";
  } catch (const std::exception& e) {
    // The two parts are searched for separately, which leaves the text around and between them
    // free to change.
    const std::string text = e.what();
    EXPECT_NE(text.find("Failed to load job memories: "), std::string::npos) << text;
    EXPECT_NE(text.find("Missing field content"), std::string::npos) << text;
  }
}

}  // namespace
