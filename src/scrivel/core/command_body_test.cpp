/*
 * Pins the published field lists, endpoint order and option documents, so an accidental change to
 * what clients are told shows up as a failing count, position or string.
 */
#include "scrivel/core/command_body.hpp"

#include <gtest/gtest.h>

using namespace scrivel::core;
namespace json = platform::json;

namespace {

TEST(ScrivelCommandBody, Fields) {
  EXPECT_EQ(native_command_body_supported_fields().size(), 17u);
  EXPECT_EQ(native_command_body_required_fields(),
            (std::vector<std::string>{"protocol", "session_id", "book_root", "packet"}));
  // The required list is not derived from the supported one, so this loop is what keeps it a
  // subset.
  for (const auto& field : native_command_body_required_fields())
    EXPECT_TRUE(native_command_body_field_is_supported(field)) << field;
  struct Case {
    std::string_view name;
    bool supported;
  };
  // The negative cases cover wrong case, a partial name, an empty name and a trailing space, since
  // matching is exact.
  const Case cases[] = {{"owner", true},   {"web_search", true}, {"deferred_steering", true},
                        {"Owner", false},  {"session", false},   {"", false},
                        {"packet ", false}};
  for (const auto& c : cases)
    EXPECT_EQ(native_command_body_field_is_supported(c.name), c.supported) << c.name;
  EXPECT_EQ(native_capability_required_tools().front(), "read");
  EXPECT_EQ(native_capability_required_tools().size(), 10u);
}

TEST(ScrivelCommandBody, Endpoints) {
  auto endpoints = native_capability_required_endpoints();
  ASSERT_EQ(endpoints.size(), 17u);
  EXPECT_EQ(endpoints.front(), "/v1/code/capabilities");
  EXPECT_EQ(endpoints.back(), "/v1/code/sessions/<id>/package-result?book_root=<path>");
  EXPECT_EQ(endpoints[4], "/v1/code/sessions/<id>/commands");
  // Positions 4 to 6 are commands, turns and lifecycle, which carry no book_root; from 7 on each
  // template must have it as its first query parameter.
  for (std::size_t i = 4; i < 7; ++i)
    EXPECT_EQ(endpoints[i].find("book_root"), std::string::npos) << endpoints[i];
  for (std::size_t i = 7; i < endpoints.size(); ++i)
    EXPECT_NE(endpoints[i].find("?book_root=<path>"), std::string::npos) << endpoints[i];
}

TEST(ScrivelCommandBody, OptionDocuments) {
  // Comparing the serialised text checks member order as well as values.
  EXPECT_EQ(json::write(native_capability_stream_options().at("poll_ms")),
            R"({"default":100,"min":25,"max":2000,"purpose":"Polling interval while wait_ms is active."})");
  auto loop = native_capability_runtime_loop_options();
  EXPECT_EQ(loop.at("poll_ms").at("default"), json::value(250));
  EXPECT_EQ(json::write(loop.at("live_wait_ms").at("max")), "30000");
  // Keys are collected in iteration order, so the test fails if the members are assigned in
  // another order.
  std::vector<std::string> keys;
  for (const auto& member : loop) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"live_wait_ms", "poll_ms", "idle_semantics"}));
}

}  // namespace
