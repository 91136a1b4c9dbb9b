// The route matcher: literal segments, one-segment captures (empty too) and a last capture of the rest.
#include "gateway/server/core/routes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/server/core/gateway.hpp"

namespace {

using namespace gateway::server;

// One row of the matcher table. The id and rest values are compared only when matches is true, so
// rows that expect no match leave them empty.
struct Case {
  std::string_view pattern;
  std::string_view path;
  bool matches;
  std::string_view id;                 // the "id" capture when it matches
  std::vector<std::string> rest = {};  // the rest capture when it matches
};

// The verdict depends on segment counts as well as text: "/v1/jobs/" splits into "", "v1", "jobs",
// "", so {id} captures an empty segment, while "/v1/jobs" is one segment short and fails. In the
// same way "/ui" leaves rest empty, but "/ui/" gives it one empty string.
TEST(RouteMatch, SegmentsFitThePatternOrNot) {
  const std::vector<Case> cases = {
      {"/", "/", true, ""},
      {"/", "/health", false, ""},
      {"/health", "/health", true, ""},
      {"/health", "/health/", false, ""},
      {"/v1/jobs/{id}", "/v1/jobs/daily", true, "daily"},
      {"/v1/jobs/{id}", "/v1/jobs/", true, ""},
      {"/v1/jobs/{id}", "/v1/jobs", false, ""},
      {"/v1/jobs/{id}", "/v1/jobs/daily/run", false, ""},
      {"/v1/jobs/{id}/update", "/v1/jobs/daily/update", true, "daily"},
      {"/v1/jobs/{id}/update", "/v1/jobs/daily/run", false, ""},
      {"/ui/{*file}", "/ui", true, "", {}},
      {"/ui/{*file}", "/ui/", true, "", {""}},
      {"/ui/{*file}", "/ui/assets/app.js", true, "", {"assets", "app.js"}},
      {"/ui/{*file}", "/uix", false, ""},
      {"/v1/runs/{*rest}", "/v1/runs/a/b", true, "", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " against " + std::string(c.path));
    const auto match = match_route(c.pattern, split_path_segments(c.path));
    // A wrong verdict ends the whole test here, so the rows after it are not tried.
    ASSERT_EQ(match.has_value(), c.matches);
    if (!match) continue;
    // A pattern without {id} reads as an empty view, which is why those rows expect "".
    EXPECT_EQ((*match)["id"], c.id);
    EXPECT_EQ(match->rest, c.rest);
  }
}

// GetOrPost still refuses Delete, and Any is tried with Put, which has no RouteMethods value of
// its own.
TEST(RouteMatch, MethodsOfARoute) {
  using internal::httpx::Method;
  EXPECT_TRUE(route_answers(RouteMethods::Get, Method::Get));
  EXPECT_FALSE(route_answers(RouteMethods::Get, Method::Post));
  EXPECT_TRUE(route_answers(RouteMethods::GetOrPost, Method::Post));
  EXPECT_FALSE(route_answers(RouteMethods::GetOrPost, Method::Delete));
  EXPECT_TRUE(route_answers(RouteMethods::Delete, Method::Delete));
  EXPECT_TRUE(route_answers(RouteMethods::Any, Method::Put));
}

}  // namespace
