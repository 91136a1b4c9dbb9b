/*
 * Checks how a planner reply becomes a payload, how coarse plans are recognised, and how a payload
 * turns into a new or revised proposal. Nearly all inputs go through maybe_parse_payload, so the
 * later tests rest on the parsing that the first one covers. One test bounds CPU time instead of
 * wall time, to keep the parser to a single pass over long replies.
 */
#include "job/planner/reply.hpp"

#include <gtest/gtest.h>

#include "platform/json/value.hpp"
#include "support/pace.hpp"

namespace {

using platform::json::write;

constexpr std::string_view kPlan =
    R"({"title":"Report","steps":[{"title":"a","prompt":"p"},{"title":"b","prompt":"q"}]})";

// Writes the payload back to JSON text so that the cases can be compared as plain strings.
std::optional<std::string> plan_text(std::string_view reply) {
  auto payload = job::maybe_parse_payload(reply);
  if (!payload) return std::nullopt;
  return write(payload->to_json());
}

TEST(PlannerReply, FindsThePlanInFreeFormReplies) {
  // Taken from a parsed payload and not from kPlan itself, so the key order and fields that
  // to_json writes don't matter.
  const std::string expected = write(job::maybe_parse_payload(kPlan)->to_json());
  struct Case {
    std::string reply;
    std::optional<std::string> plan;
  };
  // The first "{" decides: "{braces}" fails there although a valid plan follows, and 2000 "[" are
  // skipped as prose before "{}". The run of 1100 "{" never forms an object.
  const std::vector<Case> cases = {
      {"```json\n" + std::string(kPlan) + "\n```", expected},
      {"  " + std::string(kPlan) + " Hope this helps } really }", expected},
      {"[" + std::string(kPlan) + "]", expected},
      {"Here is the plan:\n" + std::string(kPlan), expected},
      {"I will use {braces} then " + std::string(kPlan), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"no json at all", std::nullopt},
      {R"({"steps":"not an array"})", std::nullopt},
      {std::string(2000, '[') + "{}", "{}"},
      {std::string(1100, '{'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_text(c.reply), c.plan) << c.reply.substr(0, 80);
}

TEST(PlannerReply, LongReplyWithoutJsonFinishesPromptly) {
  std::string reply = R"({"title":")" + std::string(1 << 20, 'x');
  // Index 12 lies inside the title string, which never ends. The loop puts about 150,000 closing
  // braces in it, each a tempting but false end of the object.
  for (std::size_t i = 12; i < reply.size(); i += 7) reply[i] = '}';
  const double started = testsupport::thread_cpu_ms();
  EXPECT_EQ(job::maybe_parse_payload(reply), std::nullopt);
  // Here a plan does exist, between long prose and half a million stray closing braces, and must
  // still be found.
  std::string prose = std::string(500000, 'p') + std::string(kPlan) + std::string(500000, '}');
  EXPECT_NE(job::maybe_parse_payload(prose), std::nullopt);
  // About 10 ms of CPU time, half a second in the sanitizer build; a parse per candidate end would take
  // minutes. The bound lies between, where neither a loaded machine nor that build reaches it.
  EXPECT_LT(testsupport::thread_cpu_ms() - started, 10000) << "ms of CPU time";
}

TEST(PlannerReply, UnderDecomposition) {
  // Dereferences without a check, so the JSON given here has to read as a payload.
  auto payload = [](std::string_view json) { return *job::maybe_parse_payload(json); };
  EXPECT_TRUE(job::request_prefers_multi_step_plan("two Businesses"));
  EXPECT_TRUE(job::request_prefers_multi_step_plan("ask the reporter"));
  EXPECT_FALSE(job::request_prefers_multi_step_plan("\xE5\x87\x86\xE5\xA4\x87"));

  auto generic =
      payload(R"({"steps":[{"id":"step_1","title":"Execute","prompt":"Perform the requested job."}]})");
  auto fetch =
      payload(R"({"steps":[{"id":"fetch","title":"Execute","prompt":"Perform the requested job."}]})");
  auto no_id = payload(R"({"steps":[{"title":"Execute","prompt":"Perform the requested job."}]})");
  EXPECT_TRUE(job::is_generic_single_execute_plan(generic));
  EXPECT_FALSE(job::is_generic_single_execute_plan(fetch));
  // Without an id the step is not generic, though its title and prompt match.
  EXPECT_FALSE(job::is_generic_single_execute_plan(no_id));
  // The title "Execute" alone condemns this plan; the next line passes the same plan because the
  // request names no term that asks for several steps.
  EXPECT_TRUE(job::is_under_decomposed_plan(fetch, "a financial report"));
  EXPECT_FALSE(job::is_under_decomposed_plan(fetch, "tidy my notes"));
  // A payload without steps is judged by the default step that normalising supplies.
  EXPECT_TRUE(job::is_under_decomposed_plan(payload("{}"), "a report"));
  EXPECT_TRUE(
      job::is_under_decomposed_plan(payload(R"({"steps":[{"title":"Analysis","prompt":"x"}]})"), "report"));
  EXPECT_FALSE(
      job::is_under_decomposed_plan(payload(R"({"steps":[{"title":"Gather","prompt":"x"}]})"), "report"));
  EXPECT_FALSE(job::is_under_decomposed_plan(payload(kPlan), "report"));
}

TEST(PlannerReply, ProposalAndDiagnostic) {
  auto payload = *job::maybe_parse_payload(R"({"title":")" + std::string(80, 't') +
                                           R"(","summary":"  s  ","steps":[{"title":"a","prompt":"p"}]})");
  auto p = job::proposal_payload_to_proposal("p1", "watch it", payload, 9, "c", "a", "r", "t");
  // 69 letters and three dots make 72 characters.
  EXPECT_EQ(p.title, std::string(69, 't') + "...");
  EXPECT_EQ(p.summary, "s");
  // The payload has no tags, so those of the fresh draft remain.
  EXPECT_EQ(p.tags, (std::vector<std::string>{"job", "monitoring"}));
  EXPECT_EQ(p.created_at, 9);
  EXPECT_EQ(p.updated_at, 9);
  EXPECT_EQ(p.thread_id, "t");
  EXPECT_EQ(p.steps.at(0).id, "step_1");

  // A confirmed base shows what a revision keeps (id, created_at) and what it resets (status,
  // updated_at, steps).
  auto base = p;
  base.status = job::JobProposalStatus::Confirmed;
  base.created_at = 1;
  auto revised =
      job::proposal_payload_to_proposal("other", "watch it", job::ProposalPlanPayload{}, 20, std::nullopt,
                                        std::nullopt, std::nullopt, std::nullopt, base);
  EXPECT_EQ(revised.id, "p1");
  EXPECT_EQ(revised.status, job::JobProposalStatus::Draft);
  EXPECT_EQ(revised.created_at, 1);
  EXPECT_EQ(revised.updated_at, 20);
  EXPECT_EQ(revised.steps.at(0).id, "execute");

  EXPECT_EQ(job::proposal_with_planner_diagnostic(p, job::kPlannerNotJson, "  ").summary,
            "Planner fallback used: model output was not valid proposal JSON.");
  // The 300 letters are cut to 240 units: 237 letters and three dots.
  EXPECT_EQ(
      job::proposal_with_planner_diagnostic(p, job::kPlannerExecutorFailed, std::string(300, 'e')).summary,
      "Planner fallback used: analysis executor failed. Planner output preview: " + std::string(237, 'e') +
          "...");
}

}  // namespace
