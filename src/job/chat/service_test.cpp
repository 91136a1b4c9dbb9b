/*
 * Tests artifact and memory question answering at two levels: the JSON readers and writers of the
 * request and answer types, and whole questions asked against a store in a temporary directory.
 * The fixture's helpers write artifacts, bindings and memories into that store, and ask() then
 * carries one question from JSON parameters to its outcome. Hits are compared as "id:score"
 * strings, artifacts before memories, so one comparison covers filtering, scoring and ranking
 * together. Data has to be written before the question that should find it, and the tests share
 * none of it because gtest builds a new fixture for each.
 */
#include "job/chat/service.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "job/store/store.hpp"
#include "job/test_errors.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

using jobtest::decode_failure_at;
using platform::block_on;
using platform::json::parse;
using platform::json::write;

TEST(ChatAnswerJson, ReadersAndWriters) {
  auto params = job::JobAskParams::from_json(parse(R"({"question":"q"})"));
  EXPECT_EQ(write(params.to_json()), R"({"question":"q"})");
  auto full = job::JobAskParams::from_json(
      parse(R"({"max_hits":3.7,"artifact_query":{"run_id":"r"},"binding_id":"b","question":"q","x":0})"));
  // The writer uses its own field order, not the input's. The unknown member "x" is dropped and
  // 3.7 is cut to 3, not rounded.
  EXPECT_EQ(write(full.to_json()),
            R"({"question":"q","binding_id":"b","artifact_query":{"run_id":"r"},"max_hits":3})");
  struct Case {
    std::string json, expected;
  };
  // Expected texts are the JSON path of the failure, a bar and the message. A missing field is
  // reported at the object that lacks it, so at the root the path is empty, while a wrong type is
  // reported at the member itself. Null does not count as absent for an optional field, and
  // 2147483648 is one above the largest 32-bit signed integer.
  const Case ask_cases[] = {
      {"{}", "|Missing field question"},
      {R"({"question":1})", "/question|String::from_json: expected string"},
      {"[]", "|Expected object to deserialize JobAskParams"},
      {R"({"question":"q","binding_id":null})", "/binding_id|String::from_json: expected string"},
      {R"({"question":"q","max_hits":null})", "/max_hits|Int::from_json: expected number"},
      {R"({"question":"q","max_hits":2147483648})", "/max_hits|Int::from_json: overflow"},
      {R"({"question":"q","artifact_query":[]})",
       "/artifact_query|Expected object to deserialize ArtifactQuery"},
  };
  for (const auto& c : ask_cases)
    EXPECT_EQ(decode_failure_at([&] { job::JobAskParams::from_json(parse(c.json)); }), c.expected) << c.json;

  // The citation has no logical_key and the answer no binding_id, so the round trip also shows
  // that unset optional fields are not written, while empty lists are.
  const std::string answer =
      R"({"question":"q","answer":"a","citations":[{"artifact_id":"a1","artifact_type":"t","snippet":"s","path":"p","scope":[]}],)"
      R"("hits":[{"artifact_id":"a1","artifact_type":"t","logical_key":"k","score":1,"snippet":"s","path":"p","scope":["x"]}],"memory_hits":[]})";
  EXPECT_EQ(write(job::ChatAnswer::from_json(parse(answer)).to_json()), answer);
  EXPECT_EQ(decode_failure_at([] {
              job::ChatAnswer::from_json(parse(R"({"question":"q","answer":"a","citations":[],"hits":[]})"));
            }),
            "|Missing field memory_hits");
  // The first citation is complete and only the second lacks its path, so the reported location
  // must carry the array index 1.
  EXPECT_EQ(decode_failure_at([] {
              job::ChatAnswer::from_json(
                  parse(R"({"question":"q","answer":"a","hits":[],"memory_hits":[],"citations":[)"
                        R"({"artifact_id":"a","artifact_type":"t","snippet":"s","path":"p","scope":[]},)"
                        R"({"artifact_id":"a","artifact_type":"t","snippet":"s","scope":[]}]})"));
            }),
            "/citations/1|Missing field path");
  // These members would make a complete citation; a hit additionally needs its score.
  EXPECT_EQ(decode_failure_at([] {
              job::RetrievalHit::from_json(
                  parse(R"({"artifact_id":"a","artifact_type":"t","snippet":"s","path":"p","scope":[]})"));
            }),
            "|Missing field score");
}

class ChatServiceTest : public ::testing::Test {
 protected:
  // Every artifact gets job "J1" and the same type, so tests tell them apart by run, key, status,
  // content or metadata. The id and the time are passed in rather than generated, which keeps the
  // expected results fixed.
  void artifact(std::string id, std::string run_id, std::string content, job::JobTime at = 100,
                std::optional<std::string> logical_key = std::nullopt,
                boost::json::value metadata = boost::json::object(), std::vector<std::string> scope = {}) {
    job::ArtifactWriteRequest request;
    request.run_id = std::move(run_id);
    request.job_id = "J1";
    request.artifact_type = "analysis.report";
    request.logical_key = std::move(logical_key);
    request.content_type = "text/markdown";
    request.metadata = std::move(metadata);
    request.scope = std::move(scope);
    request.content = std::move(content);
    request.append_only = true;
    block_on(artifacts.write(std::move(request), std::move(id), at));
  }
  // The query goes through the same JSON reader as a request's artifact_query, so both filters can
  // be written alike in the tests.
  void binding(const std::string& id, const std::string& query_json, const std::vector<std::string>& scope) {
    job::ChatBinding record;
    record.id = id;
    record.artifact_query = job::ArtifactQuery::from_json(parse(query_json));
    record.scope = scope;
    block_on(store.save_chat_binding(record));
  }
  void memory(std::string id, std::string content, std::vector<std::string> scope = {}) {
    job::MemoryWriteRequest request;
    request.kind = "note";
    request.content = std::move(content);
    request.scope = std::move(scope);
    block_on(job::MemoryService(store).remember(std::move(request), std::move(id), 1));
  }
  // Malformed parameters throw from here, before the service runs; a refusal comes back as a
  // normal outcome.
  job::ChatAskOutcome ask(const std::string& json) {
    return block_on(job::ChatService(store).ask(job::JobAskParams::from_json(parse(json))));
  }
  // Turns a hit "a9" with score 2 into "a9:2". The order within each list is kept, so comparing
  // the result also checks the ranking.
  static std::vector<std::string> hit_ids(const job::ChatAnswer& answer) {
    std::vector<std::string> out;
    for (const auto& h : answer.hits) out.push_back(h.artifact_id + ":" + std::to_string(h.score));
    for (const auto& h : answer.memory_hits) out.push_back(h.memory_id + ":" + std::to_string(h.score));
    return out;
  }

  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse, so the directory exists before the store takes its path and is removed after the
  // store and the artifact writer are gone.
  testsupport::TempDir dir;
  job::SystemStore store{dir.path()};
  job::ArtifactStore artifacts{store};
};

TEST_F(ChatServiceTest, UnknownBindingIsRefusedAndNothingIsSearched) {
  auto outcome = ask(R"({"question":"report","binding_id":"nope"})");
  EXPECT_FALSE(outcome.answer);
  EXPECT_EQ(outcome.refusal, "Unknown chat binding: nope");
}

// The repeated question word counts twice, whatever its case, so all hits score 2. The expected
// order of the tied artifacts follows neither their times (110, 100, 120) nor the plain text order
// of their ids, where "a10" would come before "a9".
TEST_F(ChatServiceTest, AnswersWithNumberedReferencesCitationsAndMemories) {
  artifact("a10", "R1", "the deploy went fine", 100, "final-brief");
  artifact("a9", "R1", "deploy notes", 110);
  artifact("meta", "R1", std::string(200, 'm'), 120, std::nullopt, boost::json::object{{"topic", "deploy"}});
  artifact("other", "R1", "nothing to see", 130);
  memory("mem", "deploy memory");

  auto outcome = ask(R"({"question":"Deploy deploy"})");
  ASSERT_TRUE(outcome.answer);
  const job::ChatAnswer& answer = *outcome.answer;
  EXPECT_EQ(hit_ids(answer), (std::vector<std::string>{"a9:2", "a10:2", "meta:2", "mem:2"}));
  EXPECT_EQ(answer.hits[2].snippet, std::string(180, 'm'));  // matched by metadata only
  // A reference is labelled with the logical key when there is one, as with "final-brief" for a10,
  // else with the id. Memories continue the artifact numbering, so the first one after three
  // artifacts is [4].
  EXPECT_EQ(answer.answer,
            "Found 3 relevant artifact(s) and 1 memory record(s) for: Deploy deploy\n"
            "[1] a9: deploy notes\n[2] final-brief: the deploy went fine\n[3] meta: " +
                std::string(180, 'm') + "\n[4] memory mem: deploy memory");
  // Only artifacts are cited: four references but three citations, at the same positions as the
  // hits.
  ASSERT_EQ(answer.citations.size(), 3u);
  EXPECT_EQ(answer.citations[1].logical_key, "final-brief");
  EXPECT_EQ(answer.citations[1].path, answer.hits[1].path);
  EXPECT_FALSE(answer.binding_id);
  EXPECT_EQ(write(answer.to_json()).find("binding_id"), std::string::npos);

  // The limit of 2 drops "meta" but is not used up by the memory, which is still returned.
  auto limited = ask(R"({"question":"deploy","max_hits":2})");
  EXPECT_EQ(hit_ids(*limited.answer), (std::vector<std::string>{"a9:1", "a10:1", "mem:1"}));
  auto none = ask(R"({"question":"a  b"})");
  EXPECT_EQ(none.answer->answer, "No matching artifacts found for: a  b");
  EXPECT_TRUE(none.answer->citations.empty() && none.answer->hits.empty() &&
              none.answer->memory_hits.empty());
}

// All artifacts hold the same word and score 1, so what appears in each result is decided by the
// filters alone.
TEST_F(ChatServiceTest, FiltersMergeFieldByFieldAndStatusDefaultsToActive) {
  artifact("r1", "R1", "word", 100);
  artifact("r2", "R2", "word", 110);
  artifact("r2-archived", "R2", "word", 120);
  // Saving the changed record under its existing id archives it; the content file stays in place.
  job::ArtifactRecord archived = *store.get_artifact("r2-archived");
  archived.status = job::ArtifactStatus::Archived;
  block_on(store.save_artifact(archived));
  artifact("gone", "R2", "word", 130);
  std::filesystem::remove(store.get_artifact("gone")->path);  // a deleted content file is skipped

  binding("b1", R"({"run_id":"R1","job_id":"J1"})", {"team"});
  binding("b-other-job", R"({"job_id":"J2"})", {});
  memory("in-scope", "word", {"team"});
  memory("out-of-scope", "word", {"other"});

  auto by_binding = ask(R"({"question":"word","binding_id":"b1","max_hits":0})");
  EXPECT_EQ(hit_ids(*by_binding.answer), (std::vector<std::string>{"r1:1", "in-scope:1"}));
  EXPECT_EQ(by_binding.answer->binding_id, "b1");
  // The request's run R2 replaces the binding's R1, while job J1 and the memory scope "team" still
  // come from the binding. Of the three R2 artifacts only "r2" is left: one is archived and one
  // has lost its file.
  auto overridden =
      ask(R"({"question":"word","binding_id":"b1","artifact_query":{"run_id":"R2"},"max_hits":0})");
  EXPECT_EQ(hit_ids(*overridden.answer), (std::vector<std::string>{"r2:1", "in-scope:1"}));
  // An explicit status replaces the Active default. Without a binding there is no scope to
  // restrict memories, so both appear.
  auto archived_only = ask(R"({"question":"word","artifact_query":{"status":"Archived"},"max_hits":-1})");
  EXPECT_EQ(hit_ids(*archived_only.answer),
            (std::vector<std::string>{"r2-archived:1", "in-scope:1", "out-of-scope:1"}));
  // No artifact belongs to J2, yet both memories are found: the artifact filter does not touch
  // them, and an empty binding scope lets them all through.
  auto other_job = ask(R"({"question":"word","binding_id":"b-other-job"})");
  EXPECT_EQ(hit_ids(*other_job.answer), (std::vector<std::string>{"in-scope:1", "out-of-scope:1"}));
  // The artifacts were written without a logical key, and an unset key does not satisfy a filter
  // that asks for one.
  auto by_key = ask(R"({"question":"word","artifact_query":{"logical_key":"k"}})");
  EXPECT_TRUE(by_key.answer->hits.empty());
}

}  // namespace
