/*
 * Pins the JSON text of artifact records and queries, the exact decoding error messages, and the
 * matching rules. A shared sample record with its optional fields left unset is the starting
 * point, and tests change single fields of it to reach a case. Expected texts are compared
 * literally, so a change of key order or of an error's wording fails here.
 */
#include "job/store/artifacts.hpp"

#include <gtest/gtest.h>

#include "job/test_errors.hpp"
#include "platform/json/value.hpp"

namespace {

using jobtest::decode_failure;
using platform::json::parse;
using platform::json::write;

// Leaves logical_key, archived_at and scope empty, and version and status at their defaults of 1
// and Active, so that tests can see what an unset field does. The negative time shows that times
// are signed.
job::ArtifactRecord record() {
  job::ArtifactRecord r;
  r.id = "a1";
  r.run_id = "r1";
  r.job_id = "j1";
  r.artifact_type = "analysis.report";
  r.path = "/store/artifacts/a1/content.txt";
  r.content_type = "text/markdown";
  r.metadata = boost::json::object{{"k", 1}};
  r.created_at = -598897461;
  return r;
}

TEST(ArtifactRecordTest, RoundTripsAndLeavesOutAbsentOptionals) {
  auto r = record();
  // The two absent optionals have no key at all, while the empty scope is still written as [].
  EXPECT_EQ(write(r.to_json()),
            R"({"id":"a1","run_id":"r1","job_id":"j1","artifact_type":"analysis.report","version":1,)"
            R"("status":"Active","path":"/store/artifacts/a1/content.txt","content_type":"text/markdown",)"
            R"("metadata":{"k":1},"created_at":-598897461,"scope":[]})");
  EXPECT_EQ(job::ArtifactRecord::from_json(r.to_json()), r);
  r.logical_key = "key";
  r.archived_at = 5;
  r.status = job::ArtifactStatus::Archived;
  r.scope = {"chat", "thread"};
  // Null is a value of metadata, not its absence, so it has to survive the round trip below for
  // the records to compare equal.
  r.metadata = nullptr;
  std::string text = write(r.to_json());
  // The optional keys appear at their declared places, between their neighbours, and are not
  // appended at the end.
  EXPECT_NE(text.find(R"("logical_key":"key","version":1)"), std::string::npos);
  EXPECT_NE(text.find(R"("created_at":-598897461,"archived_at":5,"scope":["chat","thread"])"),
            std::string::npos);
  EXPECT_EQ(job::ArtifactRecord::from_json(parse(text)), r);
}

TEST(ArtifactRecordTest, DecodingErrors) {
  std::string base = write(record().to_json());
  // Parses the base text afresh on every call, so one case's change never leaks into the next.
  // Indexing the object adds a key that is missing, which is how logical_key gets into a base that
  // lacks it.
  auto with = [&](std::string_view key, std::string_view value) {
    auto v = parse(base);
    v.as_object()[key] = parse(value);
    return write(v);
  };
  auto without = [&](std::string_view key) {
    auto v = parse(base);
    v.as_object().erase(key);
    return write(v);
  };
  EXPECT_EQ(decode_failure<job::ArtifactRecord>("[]"),
            "JsonDecodeError((, Expected object to deserialize ArtifactRecord))");
  // An optional field may be left out, but a present null is decoded as a string and fails, with
  // the field's key in the error path.
  EXPECT_EQ(decode_failure<job::ArtifactRecord>(with("logical_key", "null")),
            "JsonDecodeError((/logical_key, String::from_json: expected string))");
  // A missing key is reported at the enclosing object, hence the empty path, unlike a bad value,
  // which is reported at its own key.
  EXPECT_EQ(decode_failure<job::ArtifactRecord>(without("scope")),
            "JsonDecodeError((, Missing field scope))");
  // 4294967296 is 2^32, beyond the 2147483647 that a 32-bit signed version can hold; it is
  // refused, not wrapped to 0.
  EXPECT_EQ(decode_failure<job::ArtifactRecord>(with("version", "4294967296")),
            "JsonDecodeError((/version, Int::from_json: overflow))");
  // The status cases run through the reader's branches: an array without a tag, a tag that is no
  // string, a value that is neither string nor array, and a word of the wrong case.
  EXPECT_EQ(decode_failure<job::ArtifactRecord>(with("status", "[]")),
            "JsonDecodeError((/status, Missing tag in array[0] when derserializing ArtifactStatus))");
  EXPECT_EQ(decode_failure<job::ArtifactRecord>(with("status", "[1]")),
            "JsonDecodeError((/status, Expected string tag at array[0] when derserializing ArtifactStatus))");
  EXPECT_EQ(decode_failure<job::ArtifactRecord>(with("status", "3")),
            "JsonDecodeError((/status, Expected string or array for tag in enum when derserializing "
            "ArtifactStatus))");
  EXPECT_EQ(decode_failure<job::ArtifactRecord>(with("status", R"("active")")),
            "JsonDecodeError((/status, Unknown enum constructor active when deserializing ArtifactStatus))");
  // Only the first array element is read as the tag; the extra 1 is ignored.
  EXPECT_EQ(job::ArtifactRecord::from_json(parse(with("status", R"(["Archived", 1])"))).status,
            job::ArtifactStatus::Archived);
  EXPECT_TRUE(job::ArtifactRecord::from_json(parse(with("metadata", "null"))).metadata.is_null());
}

TEST(ArtifactQueryTest, JsonFormsAndMatching) {
  EXPECT_EQ(write(job::ArtifactQuery{}.to_json()), "{}");
  // Positional initialisation, so the values depend on the declaration order of the query's
  // fields.
  job::ArtifactQuery full{"j", "r", "t", "k", "s", job::ArtifactStatus::Archived};
  EXPECT_EQ(
      write(full.to_json()),
      R"({"job_id":"j","run_id":"r","artifact_type":"t","logical_key":"k","scope":"s","status":"Archived"})");
  EXPECT_EQ(job::ArtifactQuery::from_json(full.to_json()), full);
  // Leaving a key out is the way to place no condition; null does not stand for that.
  EXPECT_THROW(job::ArtifactQuery::from_json(parse(R"({"run_id":null})")), platform::json::DecodeError);
  EXPECT_THROW(job::ArtifactQuery::from_json(parse("[]")), platform::json::DecodeError);

  auto r = record();
  auto archived = record();
  archived.status = job::ArtifactStatus::Archived;
  auto keyed = record();
  keyed.logical_key = "k";
  keyed.scope = {"s"};
  auto all = job::ArtifactQuery::from_json(parse("{}"));
  // The empty query accepts active, archived and keyed records alike, so archived ones are left
  // out only when a status is asked for.
  for (const auto& each : {r, archived, keyed}) EXPECT_TRUE(job::artifact_matches_query(each, all));
  job::ArtifactQuery active;
  active.status = job::ArtifactStatus::Active;
  EXPECT_TRUE(job::artifact_matches_query(r, active));
  EXPECT_FALSE(job::artifact_matches_query(archived, active));
  job::ArtifactQuery by_key;
  by_key.logical_key = "k";
  EXPECT_FALSE(job::artifact_matches_query(r, by_key));
  EXPECT_TRUE(job::artifact_matches_query(keyed, by_key));
  job::ArtifactQuery by_scope;
  by_scope.scope = "s";
  EXPECT_FALSE(job::artifact_matches_query(r, by_scope));  // an empty scope list matches no scope
  EXPECT_TRUE(job::artifact_matches_query(keyed, by_scope));
  job::ArtifactQuery other_case;
  // Differs from the record's "j1" only in case, which is enough to reject it.
  other_case.job_id = "J1";
  EXPECT_FALSE(job::artifact_matches_query(r, other_case));
}

TEST(ArtifactQueryTest, PickOverride) {
  std::optional<std::string> none;
  // These cases fill the fallback alone, then the override over the base, then the base over the
  // fallback, to show that the earliest present argument wins.
  EXPECT_EQ(job::pick_override(none, none, std::optional<std::string>("f")), "f");
  EXPECT_EQ(job::pick_override(std::optional<std::string>("o"), std::optional<std::string>("b"), none), "o");
  EXPECT_EQ(job::pick_override(none, std::optional<std::string>("b"), std::optional<std::string>("f")), "b");
  // Empty braces give nothing to deduce the type from, so it is named explicitly.
  EXPECT_FALSE(job::pick_override<job::ArtifactStatus>({}, {}, {}));
}

}  // namespace
