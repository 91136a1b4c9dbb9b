#include "scrivel/runtime/turn_endpoint.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace json = platform::json;
using namespace scrivel;

namespace {

TEST(RuntimeTurnEndpoint, QueryBookRootWinsUnlessEmpty) {
  struct Case {
    const char* query;
    const char* body;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{"/q", R"({"book_root":"/b"})", "/q"},
                                         {"", R"({"book_root":"/b"})", "/b"},
                                         {"/q", R"({})", "/q"},
                                         {"", R"({"book_root":5})", ""},
                                         {"", R"("not an object")", ""}})
    EXPECT_EQ(turn_request_book_root(c.query, json::parse(c.body)), c.want) << c.body;
}

TEST(RuntimeTurnEndpoint, MissingRootRefusalNamesTheSession) {
  auto error = turn_missing_root_error("s%201");
  EXPECT_EQ(error.status(), 400);
  EXPECT_EQ(error.reason(), "Bad Request");
  EXPECT_EQ(json::parse(error.body()),
            json::parse(R"({"error":{"code":-1,"message":"Scrivel runtime turn requires book_root query or )"
                        R"(JSON field","metadata":{"session_id":"s%201"}}})"));
}

TEST(RuntimeTurnEndpoint, OnlyJsonTrueIsAccepted) {
  for (const char* record : {R"({"accepted":false})", R"({})", R"({"accepted":"true"})", R"({"accepted":1})"})
    EXPECT_FALSE(turn_record_accepted(json::parse(record))) << record;
  EXPECT_TRUE(turn_record_accepted(json::parse(R"({"accepted":true})")));
}

}  // namespace
