/*
 * Feeds small JSON records to the session listing functions and pins the titles, row fields,
 * times, sort order and refusals that come back. No daemon or stored session is involved: each
 * test builds its input inline. The one outside dependency is a /proc path that lends a current
 * file time.
 */
#include "scrivel/session/listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace json = platform::json;
using namespace scrivel;

namespace {

// Appends the unit whole, so a multi-byte character is never split; a count of zero or less gives
// an empty string.
std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(ScrivelListingTitles, CutsAndFallbacks) {
  auto hundred = repeat("a", 100);
  auto eighty = repeat("b", 80);
  auto wide = repeat("\xF0\x9F\x98\x80", 81);  // 81 characters outside the basic multilingual plane
  struct Case {
    std::string record;
    std::string title;
    std::string compact;
  };
  // The cut counts characters, not bytes: 81 four-byte characters lose one and gain the dots,
  // while 80 characters stay whole. The compact title is not cut, and it is empty where the title
  // falls back to an id or a last command. A blank first prompt ends the search with an empty
  // title, but an empty last_text is passed over for the last command.
  const Case cases[] = {
      {R"({"custom_title":")" + hundred + R"("})", repeat("a", 80) + "...", hundred},
      {R"({"custom_title":"First line  \nsecond"})", "First line  ", "First line"},
      {R"({"custom_title":")" + eighty + R"(\nmore"})", eighty, eighty},
      {R"({"custom_title":")" + wide + R"("})", repeat("\xF0\x9F\x98\x80", 80) + "...", wide},
      {R"({"session_id":"s9"})", "s9", ""},
      {"{}", "Untitled Scrivel Session", ""},
      {R"({"session_id":"s","snapshot":{"first_user_prompt":"   "}})", "", ""},
      {R"({"snapshot":{"last_text":"","last_command":{"text":"Last"}}})", "Last", ""},
      {R"({"last_command_id":"c7"})", "c7", ""},
      {R"({"snapshot":{"custom_title":"  "},"binding":{"custom_title":" From binding "}})", "From binding",
       "From binding"},
      {R"({"snapshot":{"transcript":[{"role":"assistant","content":"no"},{"role":"user","content":""},
                                     {"role":"user","content":"Yes"}]}})",
       "Yes", "Yes"},
      {R"({"binding":{"scrivel_conversation":{"turns":[{"user":{"content":"From turn"}}]}}})", "From turn",
       "From turn"},
  };
  for (const auto& c : cases) {
    // All cases share the two checks below, so the trace is what tells which record failed.
    SCOPED_TRACE(c.record);
    auto record = json::parse(c.record);
    EXPECT_EQ(session_listing_title(record), c.title);
    EXPECT_EQ(compact_session_listing_title(record), c.compact);
  }
}

TEST(ScrivelListingRows, EmptyRecordAndWorkspaceNames) {
  auto row = session_listing_row(json::object{});
  // An empty record still yields a full row: unknown times are null rather than 0, and the id is
  // an empty string.
  EXPECT_EQ(row.size(), 26u);
  EXPECT_EQ(row.at("title"), json::value("Untitled Scrivel Session"));
  EXPECT_EQ(row.at("id"), json::value(""));
  EXPECT_EQ(row.at("updated_at"), json::value(nullptr));
  EXPECT_EQ(row.at("updated_at_ms"), json::value(nullptr));
  EXPECT_EQ(row.at("status"), json::value("unknown"));
  EXPECT_EQ(row.at("source"), json::value("tarnwick"));
  // The name is the last path segment with a trailing slash ignored; the bare root keeps its
  // slash.
  for (auto [root, name] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"", ""}, {"/", "/"}, {"/s/books/b1", "b1"}, {"/s/books/b1/", "b1"}})
    EXPECT_EQ(session_listing_workspace_name(root), name) << root;
}

TEST(ScrivelListingRows, TimesAndOrder) {
  // The recorded time stays as it was; the listing time is the later of it and the files' times.
  auto record =
      json::parse(R"({"snapshot":{"last_updated":"250"},"storage":{"journal_jsonl":"/proc/self/stat"}})");
  EXPECT_EQ(session_listing_updated_at(record), json::value("250"));
  auto millis = session_listing_updated_at_millis(record);
  ASSERT_TRUE(millis);
  // The file time of the /proc entry is about now, far above the recorded 250, so the later one
  // wins.
  EXPECT_GT(*millis, 250);
  EXPECT_EQ(session_listing_updated_at_millis(json::parse(R"({"last_updated":"x"})")), std::nullopt);

  std::vector<json::value> rows{json::parse(R"({"id":"a","title":"Zeta","updated_at_ms":null})"),
                                json::parse(R"({"id":"b","title":"T","updated_at_ms":200})"),
                                json::parse(R"({"id":"c","title":"Alphabet"})"),
                                json::parse(R"({"id":"d","title":"T","updated_at_ms":300})")};
  std::sort(rows.begin(), rows.end(), [](const json::value& a, const json::value& b) {
    return compare_session_listing_rows(a, b) < 0;
  });
  std::string order;
  for (const auto& row : rows) order += row.at("id").as_string();
  // Newer times come first, so d (300) precedes b (200). Rows whose time is null or absent follow,
  // and there Zeta comes before Alphabet, so ties are not settled by plain alphabetical title.
  EXPECT_EQ(order, "dbac");
  // Equal labels must compare as 0, because std::sort needs a predicate that is false both ways
  // for equal elements.
  EXPECT_EQ(compare_session_listing_labels(json::parse(R"({"title":"T","id":"b"})"),
                                           json::parse(R"({"title":"T","id":"b"})")),
            0);
}

TEST(ScrivelListingRefusals, ScopeAndFormat) {
  EXPECT_FALSE(session_list_scope_error("active"));
  EXPECT_FALSE(session_list_scope_error("archived"));
  // An empty scope is refused rather than defaulted, unlike the empty format below. Comparing the
  // written text also pins the order of the keys.
  EXPECT_EQ(
      json::write(*session_list_scope_error("")),
      R"({"error":"unsupported Scrivel session scope","scope":"","allowed_scopes":["active","archived"]})");
  for (auto format : {"", "json", "listing"}) EXPECT_FALSE(session_list_format_error(format));
  EXPECT_TRUE(session_list_format_error("JSON"));
}

}  // namespace
