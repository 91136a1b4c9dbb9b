/*
 * Pins down the text helpers of provider tasks through small literal inputs: object extraction,
 * payload errors, field readers, plan summaries and result ids. The expected messages, titles and
 * ids are compared as exact text, apart from the parser's own wording, so a change to one of those
 * strings has to be made here too.
 */
#include "job/provider_task/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace {

using platform::json::parse;

// The second case puts braces and escaped quotes inside a string value, so it passes only when the
// scan tracks both strings and escapes; the fifth has a brace that is never closed.
TEST(ProviderTaskText, FirstJsonObjectExtraction) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"  {\"a\":1} trailing", "{\"a\":1} trailing"},
      {"log line\n{\"detail\":\"a {b} \\\"}\\\" c\",\"x\":{\"y\":2}} after",
       R"({"detail":"a {b} \"}\" c","x":{"y":2}})"},
      {"explain\n```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"no object here", std::nullopt},
      {"prefix {\"never\": \"closes\"", std::nullopt},
      {" \t\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(job::extract_first_json_object(c.text), c.want) << c.text;
}

TEST(ProviderTaskText, PayloadMessagesAndLimits) {
  // Index 0 of the variant is the parsed value and index 1 the error message.
  auto blank = job::parse_provider_task_payload(" \n", "tasks");
  ASSERT_EQ(blank.index(), 1U);
  EXPECT_EQ(std::get<1>(blank), "Provider task tasks returned empty stdout");

  auto logged = job::parse_provider_task_payload("loading\nready\n{\"goal\":\"g\"}\n", "tasks");
  ASSERT_EQ(logged.index(), 0U);
  EXPECT_EQ(std::get<0>(logged).at("goal").as_string(), "g");

  // Text that begins with a brace is handed over whole, so the words after the object make the
  // parse fail. Just the prefix is checked, because the rest is the parser's own message.
  auto trailing = job::parse_provider_task_payload("{\"a\":1} and more", "context");
  ASSERT_EQ(trailing.index(), 1U);
  EXPECT_TRUE(std::get<1>(trailing).starts_with("Provider task context returned invalid JSON: "))
      << std::get<1>(trailing);

  // The 1025 arrays plus the object around them nest 1026 deep, past the limit of 1024. The same
  // input must give a message from one function and none from the other.
  std::string deep = std::string(1025, '[') + std::string(1025, ']');
  auto too_deep = job::parse_provider_task_payload("{\"a\":" + deep + "}", "persist");
  ASSERT_EQ(too_deep.index(), 1U);
  EXPECT_FALSE(job::provider_task_embedded_json("{\"a\":" + deep + "}").has_value());
  EXPECT_TRUE(job::provider_task_embedded_json("text {\"a\":[1]}").has_value());
}

TEST(ProviderTaskText, FieldReadersAndLists) {
  // One object covers the edge cases: a padded string, a blank one, a string that spells true, and
  // a list with a blank, a number and a repeated entry.
  auto v = parse(R"({"s":"  x ","blank":"  ","t":"true","b":false,"list":[" a ","",3,"b","a"]})");
  EXPECT_EQ(job::provider_task_json_string_field(v, "s"), "x");
  EXPECT_EQ(job::provider_task_json_string_field(v, "blank"), std::nullopt);
  EXPECT_EQ(job::provider_task_json_bool_field(v, "t"), std::nullopt);
  EXPECT_EQ(job::provider_task_json_bool_field(v, "b"), false);
  EXPECT_EQ(job::provider_task_json_string_array_field(v, "list"), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(job::provider_metadata_string_array(parse(R"({"p":[""," ",1," site "]})"), "p"),
            std::vector<std::string>{"site"});
  EXPECT_EQ(job::join_bullets({}), "- none");
  EXPECT_EQ(job::join_bullets({"a", "b"}), "- a\n- b");
}

TEST(ProviderTaskText, PlanSummary) {
  // The entry {"x":1} has no title and is skipped without being counted, so C is still the third
  // title and D and E are left out.
  EXPECT_EQ(
      job::plan_summary_from_json(parse(
          R"({"plan":[{"title":"A"},{"step":"B"},{"x":1},{"title":"C"},{"title":"D"},{"title":"E"}]})")),
      "Completed provider task using plan steps: A, B, C.");
  EXPECT_EQ(job::plan_summary_from_json(parse(R"({"plan":[],"steps":[{"title":"S"}]})")),
            "Completed provider task using plan steps: S.");
  // A blank title counts as none, and there is no "steps" list to fall back on.
  EXPECT_EQ(job::plan_summary_from_json(parse(R"({"plan":[{"title":" "}]})")), std::nullopt);
}

TEST(ProviderTaskText, CanonicalTitlesAndResultTaskIds) {
  EXPECT_EQ(job::provider_task_canonical_title(" Review "), "Review pending book updates");
  EXPECT_EQ(job::provider_task_canonical_title(" review_finalize\t"), "Finalize bootstrap review");
  EXPECT_EQ(job::provider_task_canonical_title("reviews"), std::nullopt);
  // A fixed number guards the hash itself: the ids of long tasks are built from it and would
  // change with it.
  EXPECT_EQ(job::hash_text("abc"), "771846975");

  job::ProviderTaskSpec spec{.id = std::string(80, 'x'), .kind = "review"};
  EXPECT_EQ(job::provider_task_result_task_id(spec), std::string(80, 'x'));
  // Trimming leaves 81 units, one over the limit, so the shortened form is used.
  spec.id = "  " + std::string(81, 'x');
  std::string title = "Review pending book updates";
  // The file segment of the title already ends in the title's own hash, which is why two hashes
  // stand in the expected id.
  EXPECT_EQ(job::provider_task_result_task_id(spec), "provider-review-pending-book-updates-" +
                                                         job::hash_text(title) + "-" +
                                                         job::hash_text(std::string(81, 'x')));
}

}  // namespace
