#include "scrivel/journal/entries.hpp"

#include <gtest/gtest.h>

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

}  // namespace
