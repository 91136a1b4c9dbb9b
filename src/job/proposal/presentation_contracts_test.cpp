/*
 * Checks the presentation records from both sides: reading them out of free-form model text, and
 * decoding or writing them as plain JSON. Small builders supply one valid page, deck and package,
 * and the tables vary a single aspect of them per row. The text readers are expected to answer
 * with an empty optional where from_json throws, so the exact error messages are tested through
 * from_json only. The last test bounds the CPU time spent on a long text full of closing braces.
 */
#include "job/proposal/presentation_contracts.hpp"

#include <gtest/gtest.h>

#include "platform/json/value.hpp"
#include "support/pace.hpp"

namespace {

using platform::json::parse;
using platform::json::write;

// The page number is 3.9 on purpose: wherever this page is read the result must be 3, which shows
// the cut toward zero instead of rounding to 4.
constexpr std::string_view kPage =
    R"({"page_number":3.9,"page_type":"kpi","headline":"H","purpose":"p","key_message":"k",)"
    R"("body_points":["a","b"],"evidence":[],"visual_type":"KPI strip","layout_instruction":"grid",)"
    R"("look_and_feel":"calm"})";

// extra_members is pasted in directly before "pages", so a non-empty value must end with its own
// comma, as in "audience":null, with the comma included.
std::string deck(std::string_view extra_members, std::string_view pages = kPage) {
  return R"({"title":" Q3 ","objective":"inform",)" + std::string(extra_members) + R"("pages":[)" +
         std::string(pages) + "]}";
}

// Keys stand in write order and without spaces, because the round trip test compares the written
// package with this very text.
constexpr std::string_view kPackage =
    R"({"source_plan_contract":"something else","output_kind":"vendor handoff package",)"
    R"("produced_artifacts":[{"role":"deck","path":"../out/deck.pptx"}],"handoff_summary":"s","notes":[]})";

TEST(PresentationContracts, DeckSpecIsReadOutOfFreeFormAnswers) {
  struct Case {
    std::string answer;
    bool found;
  };
  // Rows marked true must all yield the same deck, since the loop checks one set of values. In the
  // row with two decks only the second has an audience, so the absent audience shows that the
  // first was taken.
  const Case cases[] = {
      {"Here is the deck:\n```json\n" + deck("") + "\n```\nLet me know.", true},
      {deck("") + " Note: braces like } close nothing.", true},
      {deck("") + "\n" + deck(R"("audience":"board",)"), true},  // a second object is ignored
      {"[" + deck("") + "]", true},
      {"A deck {as promised}: " + deck(""), false},  // the first "{" belongs to the prose
      {deck(R"("audience":null,)"), false},
      {deck("", R"({"page_number":"3","page_type":"kpi"})"), false},
      {R"({"title":"t","objective":"o"})", false},
      {deck("", R"({"page_number":2147483648,"page_type":"x"})"), false},
      {"", false},
      {"  \n\t", false},
      {"no json at all", false},
      {"{\"title\":\"\xF0\x9F\x98\x80\" unfinished", false},
  };
  for (const auto& c : cases) {
    auto spec = job::parse_presentation_deck_spec_text(c.answer);
    EXPECT_EQ(spec.has_value(), c.found) << c.answer;
    // A refused answer has no record to look into.
    if (!spec) continue;
    EXPECT_EQ(spec->title, " Q3 ");  // texts stay as read
    EXPECT_EQ(spec->audience, std::nullopt);
    // Has to stop the test on failure, as the next line indexes pages[0].
    ASSERT_EQ(spec->pages.size(), 1u);
    EXPECT_EQ(spec->pages[0].page_number, 3);
  }
  // The key pages is required, but its list may be empty.
  auto empty = job::parse_presentation_deck_spec_text(R"({"title":"t","objective":"o","pages":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->pages.empty());
}

TEST(PresentationContracts, RecordsRoundTripWithoutUnknownKeys) {
  // The input differs from the written form in three ways: "extra" is unknown and gets dropped,
  // render_handoff stands before pages and moves behind it, and 3.9 becomes 3.
  auto spec = job::PresentationDeckSpec::from_json(parse(deck(
      R"("audience":"board","vendor_notes":"v","extra":1,"render_handoff":{"theme":"dark","asset_requests":["logo"]},)")));
  const std::string written = write(spec.to_json());
  EXPECT_EQ(written,
            R"({"title":" Q3 ","audience":"board","objective":"inform","vendor_notes":"v","pages":[)"
            R"({"page_number":3,"page_type":"kpi","headline":"H","purpose":"p","key_message":"k",)"
            R"("body_points":["a","b"],"evidence":[],"visual_type":"KPI strip","layout_instruction":"grid",)"
            R"("look_and_feel":"calm"}],"render_handoff":{"theme":"dark","asset_requests":["logo"]}})");
  // Only the first reading loses anything; what was written reads back to an equal record.
  EXPECT_EQ(job::PresentationDeckSpec::from_json(parse(written)), spec);

  auto package = job::parse_presentation_render_package_text("```json\n" + std::string(kPackage) + "\n```");
  ASSERT_TRUE(package);
  EXPECT_EQ(package->source_plan_contract, "something else");  // not compared with the deck contract
  EXPECT_EQ(package->produced_artifacts.at(0).path, "../out/deck.pptx");
  EXPECT_EQ(write(package->to_json()), kPackage);
  EXPECT_EQ(job::PresentationRenderPackage::from_json(package->to_json()), *package);
}

TEST(PresentationContracts, DecodingErrors) {
  struct Case {
    std::string json;
    std::string message;
  };
  // Each row reaches one error, and the first faulty member in field order decides it. The page
  // {"page_number":1e10} also lacks page_type, yet reports the overflow, because page_number is
  // read first and 1e10 is above 2147483647.
  const Case cases[] = {
      {"[]", "Expected object to deserialize PresentationDeckSpec"},
      {R"({"objective":"o","pages":[]})", "Missing field title"},
      {R"({"title":"t","pages":[]})", "Missing field objective"},
      {R"({"title":"t","objective":"o"})", "Missing field pages"},
      {R"({"title":1,"objective":"o","pages":[]})", "String::from_json: expected string"},
      {deck("", R"({"page_number":1e10})"), "Int::from_json: overflow"},
      {deck("", "7"), "Expected object to deserialize PresentationPageSpec"},
      {deck(R"("render_handoff":{},)"), "Missing field asset_requests"},
  };
  for (const auto& c : cases) {
    try {
      (void)job::PresentationDeckSpec::from_json(parse(c.json));
      // Without this a row that decodes without an error would pass unnoticed.
      ADD_FAILURE() << c.json;
    } catch (const platform::json::DecodeError& e) {
      EXPECT_EQ(e.message(), c.message) << c.json;
    }
  }
}

TEST(PresentationContracts, LongAnswerWithoutAnObjectFinishesPromptly) {
  // Every "}" is a candidate end; one streaming parse still decides the answer.
  std::string answer = "{" + std::string(1 << 20, 'x');
  // Fills the odd positions 1 to 1048575, which makes 524288 closing braces.
  for (std::size_t i = 1; i < answer.size(); i += 2) answer[i] = '}';
  // CPU time of this thread, not wall time, so waiting for a busy machine does not count against
  // the bound.
  const double start = testsupport::thread_cpu_ms();
  EXPECT_FALSE(job::parse_presentation_deck_spec_text(answer));
  EXPECT_FALSE(job::parse_presentation_render_package_text(answer));
  // About 10 ms of CPU time, half a second in the sanitizer build; a parse per candidate end would take
  // minutes. The bound lies between, where neither a loaded machine nor that build reaches it.
  EXPECT_LT(testsupport::thread_cpu_ms() - start, 10000) << "ms of CPU time";
}

}  // namespace
