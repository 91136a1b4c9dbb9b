#include "job/metadata.hpp"

#include <gtest/gtest.h>

#include "platform/json/value.hpp"

namespace {

using platform::json::parse;

TEST(JobMetadata, NonObjectsGiveTheAbsentResult) {
  for (const char* text : {"[1]", "\"x\"", "5", "null"}) {
    auto v = parse(text);
    EXPECT_FALSE(job::metadata_with_step_metadata(v, "k")) << text;
    EXPECT_FALSE(job::metadata_json_value(v, "k")) << text;
    EXPECT_FALSE(job::metadata_has_key(v, "k")) << text;
    EXPECT_FALSE(job::metadata_string(v, "k")) << text;
    EXPECT_EQ(job::metadata_string_or(v, "k", "fb"), "fb") << text;
    EXPECT_TRUE(job::metadata_string_array(v, "k").empty()) << text;
    EXPECT_TRUE(job::metadata_bool(v, "k", true)) << text;
    EXPECT_FALSE(job::metadata_bool_or_false(v, "k")) << text;
    EXPECT_FALSE(job::metadata_int_value(v, "k")) << text;
  }
}

TEST(JobMetadata, NumberRule) {
  struct Case {
    const char* json;
    std::optional<std::int32_t> expected;
  };
  for (const Case& c : std::vector<Case>{{"1500.9", 1500},
                                         {"-0.5", 0},
                                         {"-2.9", -2},
                                         {"1e12", 2147483647},
                                         {"-1e12", -2147483647 - 1},
                                         {"18446744073709551615", 2147483647},
                                         {"\"1500\"", std::nullopt},
                                         {"true", std::nullopt}}) {
    auto v = parse(std::string(R"({"timeout_ms":)") + c.json + "}");
    EXPECT_EQ(job::metadata_int(v, "timeout_ms"), c.expected) << c.json;
    EXPECT_EQ(job::metadata_int_value(v, "timeout_ms"), c.expected) << c.json;
  }
}

TEST(JobMetadata, DescendingLookupThroughStepMetadataThenMetadata) {
  auto nested = parse(R"({"step_metadata":{"timeout_ms":10}})");
  EXPECT_EQ(job::metadata_int_value(nested, "timeout_ms"), 10);
  EXPECT_EQ(job::metadata_int_with_step_metadata_option(nested, "timeout_ms"), 10);
  EXPECT_EQ(job::metadata_int(nested, "timeout_ms"), std::nullopt);
  // The sibling "metadata" is not consulted when "step_metadata" exists.
  EXPECT_FALSE(job::metadata_int_value(parse(R"({"step_metadata":{},"metadata":{"k":1}})"), "k"));
  // A present null stops the descent.
  EXPECT_FALSE(job::metadata_int_value(parse(R"({"k":null,"step_metadata":{"k":1}})"), "k"));
  EXPECT_TRUE(job::metadata_with_step_metadata(parse(R"({"k":null})"), "k")->is_null());
  EXPECT_EQ(job::metadata_bool_value(parse(R"({"metadata":{"metadata":{"k":true}}})"), "k"), true);
  EXPECT_TRUE(
      job::metadata_bool_with_step_metadata(parse(R"({"metadata":{"metadata":{"k":true}}})"), "k", false));
  EXPECT_FALSE(job::metadata_bool_with_step_metadata_option(
      parse(R"({"step_metadata":5,"metadata":{"k":true}})"), "k"));
}

TEST(JobMetadata, StringsAndLists) {
  auto v =
      parse(R"({"s":"\t  x\n","blank":"   ","nbsp":"\u00a0x\u00a0","list":["a",1,"",null," b "],"e":""})");
  EXPECT_EQ(job::metadata_string_value(v, "s"), "x");
  EXPECT_EQ(job::metadata_string_value(v, "blank"), std::nullopt);
  EXPECT_EQ(job::metadata_string_value(v, "nbsp"), "\u00a0x\u00a0");
  EXPECT_EQ(job::metadata_string(v, "s"), "\t  x\n");
  EXPECT_EQ(job::metadata_string(v, "e"), "");
  EXPECT_EQ(job::metadata_string_array(v, "list"), (std::vector<std::string>{"a", "", " b "}));
  EXPECT_EQ(job::metadata_string_array_value(v, "list"), (std::vector<std::string>{"a", "b"}));
}

TEST(JobMetadata, BooleansAndKeys) {
  auto v = parse(R"({"t":"true","one":1,"n":null,"f":false})");
  EXPECT_TRUE(job::metadata_bool(v, "t", true));
  EXPECT_FALSE(job::metadata_bool(v, "t", false));
  EXPECT_FALSE(job::metadata_bool_or_false(v, "one"));
  EXPECT_FALSE(job::metadata_bool(v, "f", true));
  EXPECT_TRUE(job::metadata_has_key(v, "n"));
  EXPECT_TRUE(job::metadata_json_value(v, "n")->is_null());
  EXPECT_TRUE(job::execution_metadata_value(v, "n")->is_null());
}

TEST(JobMetadata, ElapsedRunTimeAcrossTheWrap) {
  job::JobRun run;
  EXPECT_EQ(job::run_elapsed_ms(run, 100), 0);
  run.started_at = 2147483647;
  EXPECT_EQ(job::run_elapsed_ms(run, -2147483647 - 1), 1);
  run.started_at = 1000;
  EXPECT_EQ(job::run_elapsed_ms(run, 1500), 500);
}

}  // namespace
