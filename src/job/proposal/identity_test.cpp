/*
 * Pins the time display, the parts of an id, the title limit and the metadata merge to exact
 * texts. Most time checks pass a fixed current time; the functions that read the clock are checked
 * only by length, ending or year.
 */
#include "job/proposal/identity.hpp"

#include <gtest/gtest.h>

#include "platform/json/value.hpp"

namespace {

// 2024-12-19T00:24:50.123Z, stored as its low 32 bits.
constexpr std::int64_t kNow = 1734567890123;
const job::JobTime kStored = job::job_time_from_epoch_ms(kNow);

TEST(JobTimeDisplay, FormatsInUtcPlusEight) {
  EXPECT_EQ(job::formatted_timestamp_at(kStored, kNow), "2024-12-19T08:24:50 +08:00");
  // Stored a day earlier and read back near now.
  EXPECT_EQ(job::formatted_timestamp_at(job::job_time_from_epoch_ms(kNow - 86400000), kNow),
            "2024-12-18T08:24:50 +08:00");
  // The zone is eight hours ahead, so the epoch shows as eight in the morning.
  EXPECT_EQ(job::formatted_timestamp_at(0, 0), "1970-01-01T08:00:00 +08:00");
  // One second before the epoch: -1 + 28800 leaves 28799 seconds, which is 07:59:59.
  EXPECT_EQ(job::formatted_timestamp_at(-1000, 0), "1970-01-01T07:59:59 +08:00");
  EXPECT_EQ(job::formatted_timestamp_at(-1, 0), "1970-01-01T08:00:00 +08:00");  // milliseconds dropped
  // A century year divisible by 400 keeps its leap day.
  EXPECT_EQ(job::formatted_timestamp_at(job::job_time_from_epoch_ms(951782400000), 951782400000),
            "2000-02-29T08:00:00 +08:00");
  EXPECT_EQ(job::compact_timestamp_at(kStored, kNow), "20241219-082450");
  const job::JobTime now = job::job_time_from_epoch_ms(job::epoch_ms_now());
  EXPECT_EQ(job::formatted_timestamp_or_fallback(now).size(),
            std::string("2024-12-19T08:24:50 +08:00").size());
  job::JobDefinition definition;
  definition.created_at = now;
  EXPECT_TRUE(job::definition_created_at_label(definition).ends_with(" +08:00"));
  EXPECT_EQ(job::format_job_timestamp(now).substr(0, 4),
            job::formatted_timestamp_or_fallback(now).substr(0, 4));
}

TEST(ProposalIds, SlugSuffixAndId) {
  struct Case {
    std::string text;
    std::string slug;
  };
  // The first text stops after five words. The third is cut inside its third word, at 11 + 1 + 12
  // + 1 + 7 = 32 characters. Text without ASCII letters or digits gives "job", as empty text does.
  const std::vector<Case> cases = {
      {"Build a weekly sales report for Q3", "build-a-weekly-sales-report"},
      {"  Hello,   World!  ", "hello-world"},
      {"Investigate intermittent authentication failures in production", "investigate-intermittent-authent"},
      {"\xE5\x87\x86\xE5\xA4\x87\xE6\x8A\xA5\xE5\x91\x8A", "job"},
      {"", "job"},
      {"a\tb c", "a-b-c"},
  };
  for (const auto& c : cases) EXPECT_EQ(job::slugify_id_segment(c.text, 5, 32), c.slug) << c.text;
  // The hyphen is skipped and does not count towards the six.
  EXPECT_EQ(job::short_id_suffix("3F2A-9C1D", 6), "3f2a9c");
  EXPECT_EQ(job::short_id_suffix("--\xE2\x82\xAC", 6), "job");
  EXPECT_EQ(
      job::human_readable_proposal_id_at("Build a weekly sales report for Q3", kStored, "3F2A9C1D", kNow),
      "20241219-082450-build-a-weekly-sales-report-3f2a9c");
}

TEST(ProposalIds, CompactTitle) {
  // Blanks at the ends are trimmed before measuring, so these 72 characters stay whole, while 73
  // are shortened.
  EXPECT_EQ(job::compact_title(" \t" + std::string(72, 'a') + "\n"), std::string(72, 'a'));
  EXPECT_EQ(job::compact_title(std::string(73, 'a')), std::string(69, 'a') + "...");
  // A character outside the BMP at units 69 and 70 is never split.
  std::string title = job::compact_title(std::string(68, 'a') + "\xF0\x9F\x98\x80" + std::string(10, 'b'));
  // A cut at 69 would fall inside the pair, so the whole character goes and the title has 71
  // units.
  EXPECT_EQ(title, std::string(68, 'a') + "...");
}

TEST(MergeJsonMetadata, ShallowInPlace) {
  using platform::json::parse;
  using platform::json::write;
  // `b` is replaced whole, so `x` is gone, yet it keeps its place before `c`.
  EXPECT_EQ(
      write(job::merge_json_metadata(parse(R"({"a":1,"b":{"x":1},"c":3})"), parse(R"({"b":{"y":2},"d":4})"))),
      R"({"a":1,"b":{"y":2},"c":3,"d":4})");
  // A side that is not an object adds nothing, whichever side it is.
  EXPECT_EQ(write(job::merge_json_metadata(parse("[1]"), parse(R"({"a":1})"))), R"({"a":1})");
  EXPECT_EQ(write(job::merge_json_metadata(parse(R"({"a":1})"), parse("null"))), R"({"a":1})");
}

}  // namespace
