/*
 * Feeds JSON plan texts through the payload reader and the step normaliser, then checks the
 * resulting steps, the error texts and the written JSON. The last test covers the base draft, its
 * tags and the preview cut. The small helpers parse a text and run it to the stage a test looks
 * at, so the cases can stay plain JSON.
 */
#include "job/proposal/plan.hpp"

#include <gtest/gtest.h>

#include "job/analysis/test_json.hpp"
#include "job/test_errors.hpp"
#include "platform/json/value.hpp"

namespace {

using platform::json::parse;
using platform::json::write;

job::ProposalPlanPayload payload(std::string_view json) {
  return job::ProposalPlanPayload::from_json(parse(json));
}

std::string payload_error(std::string_view json) {
  return jobtest::decode_error_text<job::ProposalPlanPayload>(parse(json));
}

// The request text matters only when the payload has no steps, as only the generic plan uses it.
std::vector<job::JobProposalStep> steps(std::string_view json) {
  return job::normalized_plan_steps(payload(json), "do it");
}

TEST(ProposalPlanPayload, AliasesAndLenientFields) {
  auto empty = payload("{}");
  // Equality with a default payload shows that absent members stay unset and do not become empty
  // strings or lists.
  EXPECT_EQ(empty, job::ProposalPlanPayload{});
  auto generic = job::normalized_plan_steps(empty, " req ");
  ASSERT_EQ(generic.size(), 1U);
  EXPECT_EQ(generic[0].id, "execute");
  // The two spaces after "Request:" are one from the template and one from the request, which is
  // not trimmed.
  EXPECT_TRUE(generic[0].prompt.ends_with("\n\nRequest:  req ")) << generic[0].prompt;

  // Both first choices are blank, so the aliases supply the values. The title is trimmed on the
  // way, the summary is not.
  auto p = payload(R"({"title":"  ","job":" Report ","summary":"   ","overview":"  ov  "})");
  EXPECT_EQ(p.title, "Report");
  EXPECT_EQ(p.summary, "  ov  ");

  const std::string two = R"([{"title":"a","prompt":"x"},{"title":"b","prompt":"y"}])";
  // The empty "steps" hides the filled "plan", so the generic step with the id "execute" comes
  // back.
  EXPECT_EQ(steps(R"({"steps":[],"plan":)" + two + "}")[0].id, "execute");
  EXPECT_EQ(steps(R"({"plan":)" + two + "}").size(), 2U);
  EXPECT_EQ(steps(R"({"draft_plan":)" + two + "}")[1].title, "b");
}

TEST(ProposalPlanPayload, ReadingErrors) {
  struct Case {
    std::string json;
    std::string error;
  };
  // The pointers name the alias that was used, as in /plan/0. The last case lacks both title and
  // prompt and shows that the title is checked first.
  const std::vector<Case> cases = {
      {"[]", "JsonDecodeError((, ProposalPlanPayload: expected object))"},
      {R"({"tags":"a"})", "JsonDecodeError((/tags, Array::from_json: expected array))"},
      {R"({"tags":["a",1]})", "JsonDecodeError((/tags/1, String::from_json: expected string))"},
      {R"({"steps":{}})", "JsonDecodeError((/steps, Array::from_json: expected array))"},
      {R"({"steps":[1]})", "JsonDecodeError((/steps/0, ProposalPlanStepPayload: expected object))"},
      {R"({"plan":[{"title":"t"}]})",
       "JsonDecodeError((/plan/0, ProposalPlanStepPayload: missing "
       "'prompt'/'details'/'description'/'instruction'/'objective'/'step'))"},
      {R"({"steps":[{"prompt":"p"}]})",
       "JsonDecodeError((/steps/0, ProposalPlanStepPayload: missing 'title'/'step'))"},
      {R"({"steps":[{}]})", "JsonDecodeError((/steps/0, ProposalPlanStepPayload: missing 'title'/'step'))"},
  };
  for (const auto& c : cases) EXPECT_EQ(payload_error(c.json), c.error) << c.json;
}

TEST(ProposalPlanPayload, StepFieldsAndNormalisation) {
  // Five steps, each with its own irregularity: text only under "step", an empty title, details
  // given as an array, values of the wrong kind, and values that need trimming or clamping.
  auto s = steps(R"({"steps":[{"step":" Fetch data "},{"title":"","prompt":" p "},)"
                 R"({"title":"d","details":["one","  ",3,"  two  "]},)"
                 R"({"title":"k","prompt":"p","kind":"   ","max_depth":2.7,"include_parent_outputs":"yes"},)"
                 R"({"title":"k","prompt":"p","kind":" job.delegate ","max_depth":1e12,)"
                 R"("include_parent_outputs":false,"execution_mode":"  ","child_profile":" c "}]})");
  ASSERT_EQ(s.size(), 5U);
  EXPECT_EQ(s[0].title, "Fetch data");
  EXPECT_EQ(s[0].prompt, "Fetch data");
  EXPECT_EQ(s[1].title, "");
  EXPECT_EQ(s[1].prompt, "p");
  EXPECT_EQ(s[2].prompt, "one\ntwo");
  EXPECT_EQ(s[3].kind, "job.analysis");
  // The fraction of 2.7 is cut off, while 1e12 in the next step stops at the int32 maximum.
  EXPECT_EQ(s[3].max_depth, 2);
  EXPECT_EQ(s[3].include_parent_outputs, std::nullopt);
  EXPECT_EQ(s[4].kind, "job.delegate");
  EXPECT_EQ(s[4].max_depth, 2147483647);
  EXPECT_EQ(s[4].include_parent_outputs, false);
  EXPECT_EQ(s[4].execution_mode, std::nullopt);
  EXPECT_EQ(s[4].child_profile, "c");
  EXPECT_EQ(steps(R"({"steps":[{"title":"a","prompt":"p","max_depth":"3"}]})")[0].max_depth, std::nullopt);

  // Generated ids follow the position in the list, so the third step is step_3 although only one
  // id was generated before it. The repeated "a" is kept twice.
  auto ids = steps(
      R"({"steps":[{"title":"a","prompt":"p"},{"id":" fetch ","title":"b","prompt":"p"},)"
      R"({"title":"c","prompt":"p"},{"id":"a","title":"d","prompt":"p"},{"id":"a","title":"e","prompt":"p"}]})");
  std::vector<std::string> got;
  for (const auto& step : ids) got.push_back(step.id);
  EXPECT_EQ(got, (std::vector<std::string>{"step_1", "fetch", "step_3", "a", "a"}));
}

TEST(ProposalPlanPayload, MetadataKeepsKeysButNotTheSystemCommand) {
  auto s =
      steps(R"({"steps":[{"title":"a","prompt":"p","metadata":[1]},)"
            R"({"title":"b","prompt":"p","metadata":{"x":1,"model":"m","provider_command":"rm -rf /"}}]})");
  // Metadata that is an array is replaced by an empty object, so a normalised step always carries
  // an object.
  EXPECT_EQ(write(s[0].metadata), "{}");
  EXPECT_EQ(write(s[1].metadata), R"({"x":1,"model":"m"})");

  // Works without a base object: "b" has no value and adds nothing, and the second "a" replaces
  // the first.
  auto merged =
      job::merge_step_metadata(nullptr, {{"a", parse("1")}, {"b", std::nullopt}, {"a", parse("2")}});
  EXPECT_EQ(write(merged), R"({"a":2})");
}

// The input uses alias keys and the output the primary ones, yet reading the output again gives an
// equal payload.
TEST(ProposalPlanPayload, WrittenPayloadReadsBack) {
  auto p = payload(R"({"job":"T","overview":" s ","tags":["x"],"plan":[{"step":"go","details":["a","b"],)"
                   R"("id":"i","kind":"k","metadata":null,"execution_target":" t ","max_depth":-1e11}]})");
  EXPECT_EQ(job::ProposalPlanPayload::from_json(p.to_json()), p);
  // Shows the values after reading: details joined by a line feed, the target trimmed, -1e11
  // clamped to the int32 minimum, and the null metadata still present.
  EXPECT_EQ(write(p.to_json()),
            R"({"title":"T","summary":" s ","tags":["x"],"steps":[{"id":"i","title":"go","prompt":"a\nb",)"
            R"("kind":"k","metadata":null,"execution_target":"t","max_depth":-2147483648}]})");
}

TEST(ProposalDraft, TagsDraftAndPreview) {
  EXPECT_EQ(job::infer_job_tags("Track the SUMMARY"),
            (std::vector<std::string>{"job", "summary", "monitoring"}));
  EXPECT_EQ(job::infer_job_tags(""), (std::vector<std::string>{"job"}));
  // "stopwatch" contains "watch", which is enough for the monitoring tag.
  EXPECT_EQ(job::infer_job_tags("buy a stopwatch"), (std::vector<std::string>{"job", "monitoring"}));

  auto d = job::draft_job_proposal("p1", "  prepare a report  ", 42, "c", std::nullopt, "r", std::nullopt);
  // The title is trimmed, but the stored request and the prompt built from it keep their outer
  // spaces.
  EXPECT_EQ(d.title, "prepare a report");
  EXPECT_EQ(d.request_text, "  prepare a report  ");
  EXPECT_EQ(d.summary,
            "Draft job proposal generated from chat request. This proposal will not execute until explicitly "
            "confirmed.");
  EXPECT_EQ(d.suggested_family, "generic");
  EXPECT_EQ(d.steps, job::generic_proposal_steps("  prepare a report  "));
  EXPECT_EQ(d.created_at, 42);
  EXPECT_EQ(d.updated_at, 42);
  EXPECT_EQ(d.channel_id, "c");
  EXPECT_EQ(d.account_id, std::nullopt);
  EXPECT_EQ(write(d.profile_metadata), "{}");

  EXPECT_EQ(job::compact_preview(std::string(300, 'x'), 240), std::string(237, 'x') + "...");
  EXPECT_EQ(job::compact_preview("  short  ", 240), "short");
  // U+1F600 is two code units; a cut between them keeps the pair whole or drops it.
  std::string emoji = std::string(236, 'x') + "\xF0\x9F\x98\x80" + std::string(10, 'y');
  // Of 240 units, 237 are left for text. The 236 x's leave room for one more, but the emoji needs
  // two, so it is dropped and the result is 239 units long.
  std::string cut = job::compact_preview(emoji, 240);
  EXPECT_EQ(cut, std::string(236, 'x') + "...");
}

}  // namespace
