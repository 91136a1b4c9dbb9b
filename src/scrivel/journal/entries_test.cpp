#include "scrivel/journal/entries.hpp"

#include <gtest/gtest.h>

#include "scrivel/journal/journal.hpp"

namespace json = platform::json;
using namespace scrivel;

namespace {

// Views nested as text read byte for byte as json::write_pretty of the whole document: heads with and
// without members, nested objects, arrays, empty containers and strings with escaped line feeds.
TEST(JournalEntries, NestedPrettyTextsAreTheWholeDocumentsPrettyText) {
  const json::value values[] = {
      json::parse(R"({"a":1,"list":[1,{"x":[]}],"deep":{"k":{"v":"line\nfeed"}},"e":{}})"),
      json::parse(R"({})"),
      json::parse(R"([])"),
      json::parse(R"("text")"),
  };
  const json::object heads[] = {json::object{},
                                json::parse(R"({"kind":"k","n":[1,2],"o":{"p":null}})").as_object()};
  for (const auto& head : heads) {
    EXPECT_EQ(write_pretty_nesting(head, {}), json::write_pretty(head));
    for (const auto& a : values)
      for (const auto& b : values) {
        auto whole = head;
        whole["claim_state"] = a;
        whole["previous_claim_state"] = b;
        EXPECT_EQ(write_pretty_nesting(head, {{"claim_state", json::write_pretty(a)},
                                              {"previous_claim_state", json::write_pretty(b)}}),
                  json::write_pretty(whole))
            << json::write(whole);
      }
  }
}

// A view's list made from these items, one at a time.
ViewItems items_of(json::array items) {
  return [items = std::move(items), next = std::size_t{0}]() mutable -> std::optional<json::value> {
    if (next == items.size()) return std::nullopt;
    return items[next++];
  };
}

// A text cut into pieces of `size` bytes, cuts falling anywhere (inside strings, between a line feed and
// its indent).
PrettyPieces cut(const std::string& text, std::size_t size) {
  PrettyPieces pieces;
  for (std::size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
  return pieces;
}

// An answer made piece by piece, a view nested item by item and a text nested in pieces, reads byte for
// byte as json::write_pretty of the whole document; so does a view written alone.
TEST(JournalEntries, ViewsAndPiecesNestedAsTheyAreMadeAreTheWholeDocumentsPrettyText) {
  const auto document =
      json::parse(R"({"kind":"v","items":[],"n":2,"more":[],"tail":{"t":"a\nb","e":[]}})").as_object();
  const json::array item_lists[] = {
      json::array{},
      json::parse(R"([1])").as_array(),
      json::parse(R"([{"x":[1,{}],"s":"line\nfeed"},"s",[],{}])").as_array(),
  };
  const json::value previous = json::parse(R"({"p":[1,{"q":"r\ns"}],"z":{}})");
  const json::object heads[] = {json::object{}, json::parse(R"({"kind":"k","n":[1,2]})").as_object()};
  for (const auto& head : heads)
    for (const auto& items : item_lists)
      for (const auto& more : item_lists)
        for (std::size_t size : {1, 5, 4096}) {
          auto expected = document;
          expected["items"] = items;
          expected["more"] = more;
          auto view = [&] {
            return PrettyView(document, {{"items", items_of(items)}, {"more", items_of(more)}});
          };
          EXPECT_EQ(write_pretty_view(document, {{"items", items_of(items)}, {"more", items_of(more)}}),
                    json::write_pretty(expected));
          EXPECT_EQ(pretty_pieces(view()), PrettyPieces{json::write_pretty(expected)});
          std::vector<std::pair<std::string, PrettyNesting::Member>> nested;
          nested.emplace_back("claim_state", view());
          nested.emplace_back("previous_claim_state", cut(json::write_pretty(previous), size));
          PrettyNesting nesting(head, std::move(nested));
          std::string text;
          while (nesting.next(text)) {
          }
          auto whole = head;
          whole["claim_state"] = expected;
          whole["previous_claim_state"] = previous;
          EXPECT_EQ(text, json::write_pretty(whole)) << json::write(whole) << " in pieces of " << size;
        }
}

// Journal lines are outside input, read as they stand: a member of another kind reads as nothing, and a
// sequence past 32 bits is no sequence (never cut to a small one).
TEST(JournalEntries, LinesAndPayloadsReadAsTheyStand) {
  const auto records = json::parse(R"([
    {"record_kind":"command","sequence":1,"payload":{"command_id":"a","journal_sequence":9,"x":1}},
    {"record_kind":"command","sequence":4294967297,"payload":[]},
    {"record_kind":"runtime-receipt","sequence":"3","payload":{"command_id":"a","status":7}},
    {"record_kind":"runtime-receipt","sequence":4,"payload":{"command_id":["b"],"status":"runtime-claimed"}},
    {"record_kind":7,"sequence":5,"payload":{"command_id":"c"}},
    "text",
    {"record_kind":"command","sequence":6,"payload":{"command":{"packet":{"command_id":"d"}}}},
    {"record_kind":"event","sequence":2.9,"payload":{}}
  ])")
                           .as_array();
  EXPECT_EQ(json::write(journal_entries(records, "command")),
            R"([{"command_id":"a","journal_sequence":1,"x":1},{"journal_sequence":0},)"
            R"({"command":{"packet":{"command_id":"d"}},"journal_sequence":6}])");
  EXPECT_EQ(json::write(journal_entries(records, "runtime-receipt")),
            R"([{"command_id":"a","status":7,"journal_sequence":0},)"
            R"({"command_id":["b"],"status":"runtime-claimed","journal_sequence":4}])");
  EXPECT_EQ(journal_record_count(records, "command"), 3);
  EXPECT_EQ(journal_last_sequence(records), 2);

  auto views = CommandReceiptViews::of_records(records);
  ASSERT_EQ(views.commands.size(), 3U);
  EXPECT_EQ(views.commands[1].sequence, 0);
  EXPECT_EQ(command_entry_id_view(*views.commands[0].payload), "a");
  EXPECT_EQ(command_entry_id_view(*views.commands[1].payload), "");
  EXPECT_EQ(command_entry_id_view(*views.commands[2].payload), "d");
  EXPECT_EQ(views.receipt_count, 2U);
  ASSERT_EQ(views.latest.size(), 1U);  // a receipt without a text command id names no command
  EXPECT_EQ(views.latest.at("a").sequence, 0);
}

}  // namespace
