/*
 * Checks the unified diff functions with fixed tables and one randomized comparison. The parsing
 * tests feed in diff text and look at the file entries and hunks that come out, while the
 * application tests build their hunks by hand, so a parsing error does not show up there. The last
 * test generates contents and hunks and holds each outcome against what plain_apply gives for the
 * same input.
 */
#include "scrivel/tools/diff.hpp"

#include <gtest/gtest.h>

#include <string>

#include "scrivel/tools/plain_apply_testing.hpp"

namespace json = platform::json;
using namespace std::string_literals;
using namespace scrivel;

namespace {

// A path with a space is cut short: "a/my file.txt" ends at the space, then loses "a/", leaving
// "my". Only one prefix goes, so "a/b/x" keeps its "b/". A leading quote hides the prefix, so a
// quoted path comes back unchanged.
TEST(ScrivelDiffPath, CleaningRules) {
  struct Row {
    std::string raw, clean;
  };
  for (const auto& row : std::vector<Row>{
           {" b/docs/guide.md\r\n", "docs/guide.md"},
           {"a/x.txt\t2024-01-01 10:00:00", "x.txt"},
           {"a/my file.txt", "my"},
           {"a/b/x", "b/x"},
           {"/dev/null", "/dev/null"},
           {"\"a/q.txt\"", "\"a/q.txt\""},
           {"   ", ""},
       })
    EXPECT_EQ(tool_patch_clean_diff_path(row.raw), row.clean) << row.raw;
  EXPECT_EQ(tool_patch_file_target("b/docs/guide.md#hunk-2"), "docs/guide.md");
  EXPECT_EQ(tool_patch_file_path("a.txt", "/dev/null"), "a.txt");
  EXPECT_EQ(tool_patch_file_path("/dev/null", ""), "");
}

// An entry runs up to the next "--- " line, so the "diff --git" and mode lines ahead of y's header
// land at the tail of x's diff. Of the four "--- " lines the last has /dev/null on both sides and
// is dropped, leaving three entries. y has two "+++ " lines, and the first one counts.
TEST(ScrivelDiffFiles, EntriesPerOldHeader) {
  const std::string diff =
      "diff --git a/x b/x\n"
      "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-1\n+2\n"
      "diff --git a/y b/y\nnew file mode 100644\n"
      "--- /dev/null\n+++ b/dir/y\n+++ b/ignored\n@@\n+new\n"
      "--- a/gone\n+++ /dev/null\n@@\n-old\n"
      "--- /dev/null\n+++ /dev/null\n@@\n";
  auto files = tool_patch_files_from_unified_diff(diff);
  ASSERT_EQ(files.size(), 3U);
  EXPECT_EQ(files[0].at("path"), "x");
  EXPECT_EQ(files[0].at("diff"),
            "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-1\n+2\ndiff --git a/y b/y\nnew file mode 100644\n");
  EXPECT_EQ(files[1].at("path"), "dir/y");
  EXPECT_EQ(files[1].at("old_path"), "/dev/null");
  EXPECT_EQ(files[1].at("new_path"), "dir/y");
  EXPECT_EQ(files[2].at("path"), "gone");
  EXPECT_EQ(files[2].at("new_path"), "/dev/null");
  // Fixes the order of the keys as well as their names.
  std::vector<std::string> keys;
  for (const auto& m : files[0].as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "old_path", "new_path", "diff"}));
  EXPECT_TRUE(tool_patch_files_from_unified_diff("@@\n-a\n+b\n").empty());
  // The empty last line of a text ending in "\n" stays in the last entry.
  EXPECT_EQ(tool_patch_files_from_unified_diff("--- a/z\n+++ b/z\n")[0].at("diff"), "--- a/z\n+++ b/z\n\n");
}

TEST(ScrivelDiffPath, FromDiffPrefersNewSide) {
  EXPECT_EQ(tool_patch_path_from_diff("--- a/old\n+++ /dev/null\n"), "old");
  EXPECT_EQ(tool_patch_path_from_diff("--- /dev/null\n+++ b/new\n"), "new");
  EXPECT_EQ(tool_patch_path_from_diff("@@\n-x\n"), "");
}

// Context lines go into both texts, each line losing its first character but keeping its line end,
// "\r" included. Lines beginning with "---" or "+++" are left out even inside a hunk, so "---x"
// removes nothing. An "@@" directly followed by another gives no hunk, and lines ahead of the
// first "@@" are dropped.
TEST(ScrivelDiffHunks, LinesByTheirFirstCharacter) {
  struct Row {
    std::string diff;
    std::vector<std::pair<std::string, std::string>> hunks;  // old_text, new_text
  };
  for (const auto& row : std::vector<Row>{
           {"--- a/x\n+++ b/x\n@@ -9,9 +9,9 @@\n a\n-b\n+c\n d\n", {{"a\nb\nd\n", "a\nc\nd\n"}}},
           {"@@\n-a\n@@\n@@\n+b\n", {{"a\n", ""}, {"", "b\n"}}},
           {"@@\n a\r\n-b\r\n+c\r\n", {{"a\r\nb\r\n", "a\r\nc\r\n"}}},
           {"@@\n-a\n\\ No newline at end of file\n+b\n\n", {{"a\n", "b\n"}}},
           {"@@\n---x\n+++y\nindex 1..2\n a\n", {{"a\n", "a\n"}}},
           {"-before\n+header\n", {}},
       }) {
    auto hunks = tool_patch_chunks_from_unified_diff(row.diff);
    ASSERT_EQ(hunks.size(), row.hunks.size()) << row.diff;
    for (std::size_t i = 0; i < hunks.size(); ++i) {
      EXPECT_EQ(hunks[i].at("old_text"), row.hunks[i].first.c_str()) << row.diff;
      EXPECT_EQ(hunks[i].at("new_text"), row.hunks[i].second.c_str()) << row.diff;
    }
  }
  // The context line counts on both sides: a and b make 2 old lines; a, c and d make 3 new ones.
  auto one = tool_patch_chunks_from_unified_diff("@@\n a\n-b\n+c\n+d\n");
  EXPECT_EQ(one[0].at("old_line_count"), 2);
  EXPECT_EQ(one[0].at("new_line_count"), 3);
}

json::array hunks_of(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  json::array out;
  for (const auto& [o, n] : pairs) out.emplace_back(json::object{{"old_text", o}, {"new_text", n}});
  return out;
}

// A hunk whose two texts are equal needs no match, so "nowhere" succeeds with 0 applied. Each hunk
// works on the outcome of the one before: a becomes b, then b becomes c. Matches are counted
// without overlap: "aa" occurs twice in "aaaa", which is refused, but once in "aaa", which gives
// "Xa".
TEST(ScrivelDiffApply, ByExactText) {
  struct Row {
    std::string content;
    json::array hunks;
    bool reverse;
    // The patched content on success, else the message; `applied` is compared on success only.
    std::string patched_or_message;
    std::int64_t applied;
  };
  for (const auto& row : std::vector<Row>{
           {"a\nb\nc\n", hunks_of({{"b\n", "B\n"}}), false, "a\nB\nc\n", 1},
           {"a\nB\nc\n", hunks_of({{"b\n", "B\n"}}), true, "a\nb\nc\n", 1},
           {"x\n", hunks_of({{"nowhere\n", "nowhere\n"}}), false, "x\n", 0},
           {"", hunks_of({{"", "new\n"}}), false, "new\n", 1},
           {"a\n", hunks_of({{"a\n", "b\n"}, {"b\n", "c\n"}}), false, "c\n", 2},
           {"xab\n", hunks_of({{"ab\n", "AB\n"}}), false, "xAB\n", 1},
           {"new\n", hunks_of({{"", "new\n"}}), true, "", 1},
           {"aaaa", hunks_of({{"aa", "X"}}), false,
            "unified diff hunk matched 2 times in f#hunk-1; refusing ambiguous patch", 0},
           {"aaa", hunks_of({{"aa", "X"}}), false, "Xa", 1},
           {"a\n", hunks_of({{"z\n", "y\n"}}), false, "unified diff hunk did not match f#hunk-1", 0},
           {"a\n", hunks_of({{"", "b\n"}}), false, "creation hunk can only apply to an empty or missing file",
            0},
       }) {
    auto out = tool_apply_unified_chunks_to_content("apply_patch", "f#hunk-1", "/b/f", row.content, row.hunks,
                                                    row.reverse);
    if (out.at("ok").as_bool()) {
      EXPECT_EQ(out.at("patched"), row.patched_or_message.c_str()) << row.content;
      EXPECT_EQ(out.at("applied_hunk_count"), row.applied) << row.content;
    } else {
      EXPECT_EQ(out.at("message"), row.patched_or_message.c_str()) << row.content;
      EXPECT_EQ(out.at("output"), "");
      EXPECT_EQ(out.at("metadata").at("path"), "f#hunk-1");
    }
  }
  auto failed = tool_apply_unified_chunks_to_content("apply_patch", "f", "/b/f", "a\n",
                                                     hunks_of({{"z\n", "y\n"}}), false);
  std::vector<std::string> keys;
  for (const auto& m : failed.at("metadata").as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "absolute_path", "hunk"}));
}

// A hunk_index below 1 is passed over, so -1 gives way to the "#hunk-4" in path. A hunk id ends
// the search even when it holds no number: "hunk-abc" gives 0, not the 4 from path. Negative
// numbers in texts come back as they are, while 99999999999 does not fit 32 bits and gives 0.
TEST(ScrivelDiffSelect, HunkIndexRules) {
  struct Row {
    json::object arguments;
    std::int32_t index;
  };
  for (const auto& row : std::vector<Row>{
           {{}, 0},
           {{{"hunk_index", 2}}, 2},
           {{{"hunk_index", 0}, {"selected_hunk_index", 3}}, 3},
           {{{"hunk_index", -1}, {"path", "x#hunk-4"}}, 4},
           {{{"hunk_id", "hunk-2"}}, 2},
           {{{"hunk_id", "2"}}, 2},
           {{{"hunk_id", "hunk-abc"}, {"path", "x#hunk-4"}}, 0},
           {{{"hunk_id", "hunk--3"}}, -3},
           {{{"selected_hunk_id", "hunk-5"}}, 5},
           {{{"path", "x"}, {"context_path", "y#hunk-3#z"}}, 3},
           {{{"target", "x#hunk--2"}}, -2},
           {{{"hunk_id", "hunk-99999999999"}}, 0},
           {{{"hunk_id", "+-3"}}, 0},
       })
    EXPECT_EQ(tool_patch_selected_hunk_index(row.arguments), row.index) << json::write(row.arguments);
  EXPECT_EQ(tool_patch_hunk_target("a.md", 2), "a.md#hunk-2");
  EXPECT_EQ(tool_patch_hunk_target("a.md", -1), "a.md");
}

// Numbering starts at 1, so 2 picks the hunk at array position 1, and 4 is the first number past
// the three hunks.
TEST(ScrivelDiffSelect, ChoiceOutsideTheHunks) {
  auto hunks = hunks_of({{"a", "b"}, {"c", "d"}, {"e", "f"}});
  EXPECT_EQ(tool_patch_choose_hunks("apply_patch", "f.md", "/b/f.md", hunks, 0).hunks.size(), 3U);
  auto second = tool_patch_choose_hunks("apply_patch", "f.md", "/b/f.md", hunks, 2);
  ASSERT_EQ(second.hunks.size(), 1U);
  EXPECT_EQ(second.hunks[0].at("old_text"), "c");
  auto outside = tool_patch_choose_hunks("apply_patch", "f.md", "/b/f.md", hunks, 4);
  EXPECT_EQ(outside.failure.at("message"), "selected hunk 4 is outside f.md's 3 hunk(s)");
  EXPECT_EQ(outside.failure.at("metadata").at("path"), "f.md#hunk-4");
  EXPECT_EQ(outside.failure.at("metadata").at("available_hunk_count"), 3);
}

TEST(ScrivelDiffParse, HostileInputsStayLinear) {
  // The s suffix keeps the whole literal. Built from a plain char pointer, the string would end at
  // the first NUL, before the "@@", and hold no hunk.
  const std::string nul = "--- a/x\0y\n+++ b/x\n@@\n-\0\n+\1\n"s;
  EXPECT_EQ(tool_patch_files_from_unified_diff(nul).size(), 1U);
  EXPECT_EQ(tool_patch_chunks_from_unified_diff(nul).size(), 1U);
  std::string many;
  // Neither number fits 32 bits and the longer one does not fit 64 either, yet each section must
  // still give its hunk.
  for (int i = 0; i < 200000; ++i) many += "@@ -1,4294967296 +1,99999999999999999999 @@\n-x\n";
  EXPECT_EQ(tool_patch_chunks_from_unified_diff(many).size(), 200000U);
}

}  // namespace

namespace {

TEST(ScrivelDiffApply, SameAsPlainTextSearch) {
  // Small alphabets make repeated, overlapping and mid-line matches common.
  std::uint32_t seed = 12345;
  // Gives 0 to bound - 1, so bound must not be 0. The upper half of the seed is used because the
  // low bits of such a generator repeat in short cycles.
  auto next = [&](std::uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % bound;
  };
  // A count of 0 gives an empty text whatever final_newline says; as old text that makes a
  // creation hunk.
  auto random_lines = [&](std::uint32_t count, bool final_newline) {
    static const char* kPieces[] = {"a", "b", "ab", "", "ba", "a b"};
    std::string out;
    for (std::uint32_t i = 0; i < count; ++i) {
      out += kPieces[next(6)];
      if (i + 1 < count || final_newline) out += '\n';
    }
    return out;
  };
  // Contents have 0 to 11 lines, and about three in four are asked to end in a newline. Each round
  // applies 0 to 3 hunks.
  for (int round = 0; round < 4000; ++round) {
    auto content = random_lines(next(12), next(4) != 0);
    json::array hunks;
    for (std::uint32_t h = next(4); h > 0; --h) {
      // Mostly texts of whole lines, as the parser makes them; now and then one that does not end a line.
      auto old_text = random_lines(next(4), next(8) != 0);
      auto new_text = random_lines(next(4), next(8) != 0);
      hunks.emplace_back(json::object{{"old_text", old_text}, {"new_text", new_text}});
    }
    auto expected = scrivel::testing::plain_apply(content, hunks);
    auto actual = tool_apply_unified_chunks_to_content("apply_patch", "f", "/f", content, hunks, false);
    ASSERT_EQ(actual.at("ok"), expected.at("ok"))
        << json::write(hunks) << " on " << json::write(json::value(content));
    if (expected.at("ok").as_bool()) {
      ASSERT_EQ(actual.at("patched"), expected.at("patched"))
          << json::write(hunks) << " on " << json::write(json::value(content));
    } else if (expected.contains("count")) {
      // A count of 0 stands for no match and a higher one for an ambiguous match. Failures without
      // a count are compared by the ok flag alone.
      auto message = std::string(actual.at("message").as_string());
      auto count = expected.at("count").as_uint64();
      ASSERT_EQ(message, count == 0 ? std::string("unified diff hunk did not match f")
                                    : "unified diff hunk matched " + std::to_string(count) +
                                          " times in f; refusing ambiguous patch")
          << json::write(hunks) << " on " << json::write(json::value(content));
    }
  }
}

}  // namespace
