/*
 * Fixes the exact texts of the memory replies and prompt blocks, and the merging of hit lists.
 * Small builders fill in the fields the renderers read, so a test states just what matters to it.
 */
#include "job/memory/replies.hpp"

#include <gtest/gtest.h>

namespace {

// Tags and scope stay empty, so a prompt line for such a hit ends after its title or kind.
job::MemorySearchHit hit(std::string id, std::optional<std::string> title = std::nullopt) {
  job::MemorySearchHit h;
  h.memory_id = std::move(id);
  h.kind = "note";
  h.title = std::move(title);
  h.score = 1;
  h.snippet = "snip";
  return h;
}

job::MemoryRecord record(std::string id, std::optional<std::string> title, std::string content = "c") {
  job::MemoryRecord r;
  r.id = std::move(id);
  r.kind = "note";
  r.title = std::move(title);
  r.content = std::move(content);
  return r;
}

// Reduces hits to their ids so that order and selection can be compared in one line.
std::vector<std::string> ids(const std::vector<job::MemorySearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.memory_id);
  return out;
}

TEST(MemoryReplies, ChatReplyTexts) {
  // The fallback for a missing title differs by text: the id here and in search replies, the kind
  // in the list of memories.
  EXPECT_EQ(job::render_memory_saved_reply(record("m1", std::nullopt)),
            "Saved memory `m1`.\nKind: note\nTitle: m1");
  EXPECT_EQ(job::render_memory_saved_reply(record("m1", "T")), "Saved memory `m1`.\nKind: note\nTitle: T");
  EXPECT_EQ(job::render_memories_reply({}), "No active memories for this chat scope.");
  EXPECT_EQ(job::render_memories_reply({record("m1", std::nullopt), record("m2", "Two")}),
            "Memories:\n- `m1` note [note]\n- `m2` Two [note]");
  EXPECT_EQ(job::render_memory_search_reply("q x", {}), "No matching memories found for: q x");
  EXPECT_EQ(job::render_memory_search_reply("q", {hit("m1"), hit("m2", "Two")}),
            "Memory matches for: q\n[1] m1: snip\n[2] Two: snip");
}

TEST(MemoryReplies, MergedHitsKeepFirstOccurrencesUnderTheLimit) {
  const std::vector<job::MemorySearchHit> first{hit("m1"), hit("m2"), hit("m3")};
  const std::vector<job::MemorySearchHit> second{hit("m2"), hit("m4"), hit("m5")};
  using Ids = std::vector<std::string>;
  // The second m2 is skipped without using up the limit, so m4 takes the fourth place and m5 is
  // cut off.
  EXPECT_EQ(ids(job::unique_memory_hits(first, second, 4)), (Ids{"m1", "m2", "m3", "m4"}));
  EXPECT_EQ(ids(job::unique_memory_hits(first, second, 2)), (Ids{"m1", "m2"}));
  EXPECT_EQ(ids(job::unique_memory_hits(first, second, 0)), Ids{});
  // A repeat inside the first list is dropped as well, not just one between the lists.
  EXPECT_EQ(ids(job::unique_memory_hits({hit("a"), hit("a")}, {hit("b")}, 9)), (Ids{"a", "b"}));
}

TEST(MemoryReplies, PromptBlocksOfHitsAndOfRecords) {
  job::MemorySearchHit tagged = hit("m1", "Title");
  tagged.tags = {"a", "b"};
  tagged.scope = {"x", "y"};
  job::MemorySearchHit bare = hit("m2");
  // The expected text ends with the two spaces of indent that remain for an empty snippet.
  bare.snippet = "";
  EXPECT_EQ(job::render_memory_hits_prompt({tagged, bare}, "Relevant long-term memory"),
            "Relevant long-term memory:\n- [m1] Title tags=a,b scope=x/y\n  snip\n- [m2] note\n  ");
  EXPECT_EQ(job::render_memory_hits_prompt({}, "H"), "");
  EXPECT_EQ(job::render_memory_records_prompt({}, "H"), "");
  // The content is 2 blanks and 198 letters. The snippet is cut to 180 units first, giving 2
  // blanks and 178 letters, and then loses the blanks. Trimming first would leave 180 letters.
  const std::string long_content = "  " + std::string(198, 'c');
  EXPECT_EQ(job::render_memory_records_prompt({record("r", std::nullopt, long_content)}, "H"),
            "H:\n- [r] note\n  " + std::string(178, 'c'));
}

}  // namespace
