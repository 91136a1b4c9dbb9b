/*
 * Checks the memory service from its plain functions up to whole searches: how questions become
 * terms, where snippets are cut, what scores, how hits rank and filter, and how records are
 * replaced and archived. The fixture saves into a store in a temporary directory, so the tests can
 * also inspect the file and load it into a second store. Most searches compare compact "id:score"
 * strings, which cover order and score in one check.
 */
#include "job/memory/service.hpp"

#include <gtest/gtest.h>

#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

using platform::block_on;

// Fills only the kind, content and title; tests that need tags, scope or delivery fields set them
// on the returned request.
job::MemoryWriteRequest note(std::string content, std::optional<std::string> title = std::nullopt) {
  job::MemoryWriteRequest request;
  request.kind = "note";
  request.content = std::move(content);
  request.title = std::move(title);
  return request;
}

std::vector<std::string> ids(const std::vector<job::MemorySearchHit>& hits) {
  std::vector<std::string> out;
  // Hits carry their score here, while the overload for records gives bare ids.
  for (const auto& hit : hits) out.push_back(hit.memory_id + ":" + std::to_string(hit.score));
  return out;
}

std::vector<std::string> ids(const std::vector<job::MemoryRecord>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(record.id);
  return out;
}

class MemoryServiceTest : public ::testing::Test {
 protected:
  job::MemoryRecord remember(job::MemoryWriteRequest request, std::string id, job::JobTime now = 100) {
    return block_on(service.remember(std::move(request), std::move(id), now));
  }
  // The default query sets no status, so archived memories are searched too, and the default limit
  // of 0 returns every hit.
  std::vector<job::MemorySearchHit> search(std::string_view question, std::int32_t limit = 0,
                                           const job::MemoryQuery& query = {}) {
    return service.search(question, query, limit);
  }

  // Declaration order matters: the store needs the directory's path and the service keeps a
  // reference to the store, so each must be built before, and destroyed after, the one that uses
  // it.
  testsupport::TempDir dir;
  job::SystemStore store{dir.path()};
  job::MemoryService service{store};
};

TEST(MemoryTerms, SplitAtSpacesOnlyAndKeepPiecesOfTwoCodeUnits) {
  using Terms = std::vector<std::string>;
  struct Case {
    std::string question;
    Terms terms;
  };
  // Punctuation stays part of a term, as in "deploy,". Tabs do not split: in "\tx\ty\n" the outer
  // blanks are trimmed and the inner tab remains, leaving one term of three units.
  const Case cases[] = {
      {"Deploy,  Staging!", {"deploy,", "staging!"}},
      {"a b c", {}},
      {"Deploy deploy", {"deploy", "deploy"}},
      {"\tx\ty\n", {"x\ty"}},
      {"中 中文 😀", {"中文", "😀"}},  // one BMP character is dropped, a pair of code units is kept
      {"ÄRGER Ok", {"Ärger", "ok"}},   // only ASCII letters fold
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(job::tokenize_memory_query(c.question), c.terms) << c.question;
  EXPECT_EQ(job::normalize_memory_term(" \r\nMiXeD \t"), "mixed");
}

TEST(MemorySnippet, WindowAroundTheFirstTermInQuestionOrder) {
  // Overwrites four characters without changing the length of 500, so the expected offsets can be
  // worked out directly.
  auto text_with = [](std::size_t at) {
    std::string text(500, 'x');
    text.replace(at, 4, "HERE");
    return text;
  };
  struct Case {
    std::size_t term_at, begin, end;
  };
  // The window runs from 48 before the term to 160 after its start, within the text: 300 gives 252
  // to 460, 10 would start below zero and starts at 0, and 450 would end at 610 and stops at 500.
  for (const Case c : {Case{300, 252, 460}, Case{10, 0, 170}, Case{450, 402, 500}}) {
    const std::string text = text_with(c.term_at);
    // The lower-case term finds "HERE", and the snippet keeps the original capitals because it is
    // cut from the original text.
    EXPECT_EQ(job::memory_snippet(text, {"here"}), text.substr(c.begin, c.end - c.begin)) << c.term_at;
  }
  // The first term in question order that occurs decides, not the earliest occurrence.
  std::string text = std::string(100, 'a') + " late " + std::string(300, 'b') + " early";
  text.replace(10, 5, "early");
  EXPECT_EQ(job::memory_snippet(text, {"absent", "late", "early"}).substr(0, 10), text.substr(52, 10));
  // No term: the whole trimmed text up to 180 code units, else its first 180 trimmed.
  EXPECT_EQ(job::memory_snippet("  short \n", {"zz"}), "short");
  // One character over the limit of 180, so exactly one is lost. An empty term list takes the same
  // path as terms that do not occur.
  EXPECT_EQ(job::memory_snippet(std::string(181, 'y'), {}), std::string(180, 'y'));
  // A cut inside a surrogate pair moves to a pair boundary.
  const std::string pairs = std::string(179, 'p') + "😀" + std::string(19, 'q');
  const std::string cut = job::memory_snippet(pairs, {"zz"});
  // The emoji covers units 179 and 180, so a cut at 180 would split it; stopping before it or
  // after it both pass.
  EXPECT_TRUE(cut == std::string(179, 'p') || cut == std::string(179, 'p') + "😀") << cut;
}

TEST_F(MemoryServiceTest, ScoresTitleContentTagsAndMetadataButNotKindOrScope) {
  job::MemoryWriteRequest metadata_only = note("nothing here");
  // The word to be found is a metadata key, not a value, and occurs nowhere else in the record.
  metadata_only.metadata = boost::json::object{{"source", "x"}};
  remember(metadata_only, "meta");
  remember(note("we saw a DEPLOYMENT", "Release"), "content");
  // Its two matching words sit in different places, "deploy" in the title and "staging" in a tag,
  // and the scores of both places add up to 2.
  job::MemoryWriteRequest tagged = note(std::string(200, 'z'), "Deploy title");
  tagged.tags = {"staging"};
  remember(tagged, "title");
  // Holds "deploy" only in its kind and scope. Its absence from the results below shows that
  // neither is searched.
  job::MemoryWriteRequest scoped = note("plain");
  scoped.kind = "deploy";
  scoped.scope = {"deploy"};
  remember(scoped, "scope");
  remember(note("ärger"), "umlaut");

  EXPECT_EQ(ids(search("source")), (std::vector<std::string>{"meta:1"}));
  // "content" scores through "DEPLOYMENT", since a term may match inside a longer word.
  EXPECT_EQ(ids(search("deploy staging")), (std::vector<std::string>{"title:2", "content:1"}));
  // The repeated term counts twice for each record. The scores tie at 2, and the shorter id
  // "title" goes first.
  EXPECT_EQ(ids(search("Deploy deploy")), (std::vector<std::string>{"title:2", "content:2"}));
  // The query becomes "Ärger", because only its ASCII letters fold, and that does not occur in the
  // stored "ärger".
  EXPECT_TRUE(search("ÄRGER").empty());
  EXPECT_TRUE(search("a b c").empty());
  // Found through its title only: the snippet is the start of the content.
  EXPECT_EQ(search("title")[0].snippet, std::string(180, 'z'));
  EXPECT_EQ(search("deployment")[0].snippet, "we saw a DEPLOYMENT");
}

TEST_F(MemoryServiceTest, RanksByScoreThenShorterIdThenCodeUnitsAndHonoursTheLimit) {
  for (const char* id : {"m-10", "m-9", "ab", "aB", "best"}) remember(note("word"), id);
  // Replaces the "best" saved by the loop, so there are still five records and this one alone
  // matches both words.
  remember(note("word other"), "best");
  // The score puts "best" first although its id is longer than three of the others. Among equal
  // scores the two-letter ids lead, "aB" before "ab" because capital B has the lower code, then
  // "m-9" before the longer "m-10".
  EXPECT_EQ(ids(search("word other")),
            (std::vector<std::string>{"best:2", "aB:1", "ab:1", "m-9:1", "m-10:1"}));
  EXPECT_EQ(search("word", 0).size(), 5u);
  EXPECT_EQ(search("word", -1).size(), 5u);
  EXPECT_EQ(ids(search("word other", 2)), (std::vector<std::string>{"best:2", "aB:1"}));
  // A limit above the number of hits changes nothing.
  EXPECT_EQ(search("other", 3).size(), 1u);
}

TEST_F(MemoryServiceTest, QueryFiltersCompareExactlyAndNeedThePresentField) {
  job::MemoryWriteRequest full = note("word");
  full.kind = "job.report";
  full.tags = {"t1", "t2"};
  full.scope = {"jobs", "job:a"};
  full.workspace = "/w";
  full.agent_id = "agent";
  full.channel_id = "ch";
  full.account_id = "acc";
  full.recipient = "to";
  full.thread_id = "th";
  full.source_artifact_id = "art";
  remember(full, "full");
  // Has none of the optional fields, so each filter on such a field must reject it, not just those
  // whose value differs.
  remember(note("word"), "bare");
  // Archiving one of the two records gives the active and archived filters one match each.
  block_on(service.archive("bare", 200));

  auto only = [&](const job::MemoryQuery& query) { return ids(search("word", 0, query)); };
  // Both records score 1 and both ids have four letters, so the letters decide and "bare" comes
  // first.
  const std::vector<std::string> full_only{"full:1"}, both{"bare:1", "full:1"}, none{};
  // Starts from a default query and sets a single field, so each case tests one filter on its own.
  auto with = [](auto set) {
    job::MemoryQuery query;
    set(query);
    return query;
  };
  struct Case {
    const char* name;
    job::MemoryQuery query;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"none", {}, both},
      {"kind", with([](job::MemoryQuery& q) { q.kind = "job.report"; }), full_only},
      {"kind case", with([](job::MemoryQuery& q) { q.kind = "Job.report"; }), none},
      {"tag", with([](job::MemoryQuery& q) { q.tag = "t2"; }), full_only},
      {"scope", with([](job::MemoryQuery& q) { q.scope = "job:a"; }), full_only},
      {"workspace", with([](job::MemoryQuery& q) { q.workspace = "/w"; }), full_only},
      {"workspace differs", with([](job::MemoryQuery& q) { q.workspace = "/w/"; }), none},
      {"agent", with([](job::MemoryQuery& q) { q.agent_id = "agent"; }), full_only},
      {"channel", with([](job::MemoryQuery& q) { q.channel_id = "ch"; }), full_only},
      {"account", with([](job::MemoryQuery& q) { q.account_id = "acc"; }), full_only},
      {"recipient", with([](job::MemoryQuery& q) { q.recipient = "to"; }), full_only},
      {"thread", with([](job::MemoryQuery& q) { q.thread_id = "th"; }), full_only},
      {"artifact", with([](job::MemoryQuery& q) { q.source_artifact_id = "art"; }), full_only},
      {"active", with([](job::MemoryQuery& q) { q.status = job::MemoryStatus::Active; }), full_only},
      {"archived", with([](job::MemoryQuery& q) { q.status = job::MemoryStatus::Archived; }),
       std::vector<std::string>{"bare:1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(only(c.query), c.expected) << c.name;
  EXPECT_EQ(ids(service.list()), (std::vector<std::string>{"full"}));
  // A list follows store order, here the order of insertion, whereas the ranked search puts "bare"
  // first. The default list above leaves the archived record out.
  EXPECT_EQ(ids(service.list(job::MemoryQuery{})), (std::vector<std::string>{"full", "bare"}));
}

TEST_F(MemoryServiceTest, RememberReplacesInPlaceAndArchiveKeepsCreation) {
  remember(note("one"), "a", 100);
  remember(note("two"), "b", 110);
  EXPECT_TRUE(block_on(service.archive("a", 150)));
  job::MemoryRecord archived = *service.get("a");
  EXPECT_EQ(archived.status, job::MemoryStatus::Archived);
  EXPECT_EQ(archived.created_at, 100);
  EXPECT_EQ(archived.updated_at, 150);
  EXPECT_EQ(archived.archived_at, 150);

  // Comparing the whole file shows that archiving an unknown id changes nothing on disk, which the
  // returned false alone would not prove.
  const std::string before = testsupport::read_file(store.memories_file());
  EXPECT_FALSE(block_on(service.archive("unknown", 160)));
  EXPECT_EQ(testsupport::read_file(store.memories_file()), before);

  // Saving under an archived id starts the record afresh: it is active, has a new creation time
  // and no longer has an archive time.
  job::MemoryRecord again = remember(note("three", "T"), "a", 170);
  EXPECT_EQ(again.status, job::MemoryStatus::Active);
  EXPECT_EQ(again.created_at, 170);
  EXPECT_EQ(again.updated_at, 170);
  EXPECT_FALSE(again.archived_at);

  // A second store on the same directory reads what was actually written. "a" keeps its place
  // before "b" although it was saved last, and the loaded record equals the returned one in full.
  job::SystemStore reloaded(dir.path());
  block_on(reloaded.load());
  EXPECT_EQ(ids(reloaded.list_memories()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*reloaded.get_memory("a"), again);
}

}  // namespace
