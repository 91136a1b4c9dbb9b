/*
 * Checks the reply readings, the completion guard, the loose JSON walkers and the repair turn.
 * Most cases call the functions directly on literal JSON; the repair case runs the coroutine to
 * its end against a lambda that records each request and answers with a canned reply. The shared
 * spec and the complete sample reply carry different task ids, so an expectation on the id shows
 * whether the reply or the spec supplied it.
 */
#include "job/provider_task/result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/provider_task/text.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

using platform::block_on;
using platform::json::parse;

// Complete enough for the strict decode. Its id "model-id" differs from the spec's "t1".
constexpr std::string_view kResult =
    R"({"task_id":"model-id","summary":"Wrote the page","artifacts":["wiki/a.md"],"memory_candidates":[],)"
    R"("requires_review":false,"notify_vellmar":true})";

// Wraps a finished outcome in a task, so the executor lambda can stay a plain function; the
// outcome is a by-value parameter and lives in the coroutine frame.
platform::Task<job::AnalysisOutcome> ready(job::AnalysisOutcome outcome) { co_return outcome; }

// Review is required here, so a false in a normalised result must have come from the reply.
job::ProviderTaskSpec spec() {
  return {.id = "t1",
          .title = "Review",
          .kind = "review",
          .prompt = "p",
          .requires_review = true,
          .target_pages = {"wiki/reef.md"}};
}

TEST(ProviderTaskResult, StrictParse) {
  auto whole = job::parse_provider_task_result(kResult);
  ASSERT_TRUE(whole.ok()) << whole.text();
  EXPECT_EQ(whole.value().task_id, "model-id");
  auto fenced =
      job::parse_provider_task_result("Here it is:\n```json\n" + std::string(kResult) + "\n```\nDone.");
  ASSERT_TRUE(fenced.ok()) << fenced.text();
  // The same object that parses alone or inside a fence is refused when a bare word follows it.
  EXPECT_TRUE(job::parse_provider_task_result(std::string(kResult) + " trailing")
                  .text()
                  .starts_with("Provider task analysis returned invalid JSON: "));
  EXPECT_EQ(job::parse_provider_task_result("no braces at all").text(),
            "Provider task analysis must return a JSON object");
  // The path before the comma is empty because the missing field belongs to the top-level object.
  EXPECT_EQ(job::parse_provider_task_result(R"({"task_id":"t","summary":"s"})").text(),
            "Provider task analysis returned invalid ProviderTaskResult: JsonDecodeError((, Missing field "
            "requires_review))");
}

TEST(ProviderTaskResult, Normalisation) {
  // The prose before the brace is skipped, "message" stands in for the absent "summary", and its
  // outer blanks are trimmed.
  auto message =
      job::normalize_provider_task_result(spec(), R"(note {"message":" Did it ","requires_review":"true"})");
  ASSERT_TRUE(message.ok()) << message.text();
  EXPECT_EQ(message.value().summary, "Did it");
  EXPECT_EQ(message.value().task_id, "t1");
  EXPECT_TRUE(message.value().requires_review);
  EXPECT_FALSE(message.value().notify_vellmar);
  EXPECT_TRUE(message.value().artifacts.empty());

  // The first candidate is complete and the second lacks "durable"; both are lost while the
  // summary and the review flag survive.
  auto bad_candidate = job::normalize_provider_task_result(
      spec(), R"({"summary":"s","memory_candidates":[{"kind":"k","title":"t","detail":"d","durable":true},)"
              R"({"kind":"k","title":"t","detail":"d"}],"requires_review":false})");
  ASSERT_TRUE(bad_candidate.ok());
  EXPECT_TRUE(bad_candidate.value().memory_candidates.empty());
  EXPECT_FALSE(bad_candidate.value().requires_review);

  auto fallback = job::normalize_provider_task_result(spec(), "{}");
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback.value().summary, "Completed provider task Review.");
  EXPECT_EQ(job::normalize_provider_task_result(spec(), "plain words").text(),
            "Provider task analysis must return a JSON object");
}

// Feeds the guard the lenient reading of "{}", the shortest way to a bare completion claim.
TEST(ProviderTaskResult, PseudoSuccessGuard) {
  auto ctx = job::ProviderTaskWorkerContext{};
  auto fallback = job::normalize_provider_task_result(spec(), "{}").value();
  auto guarded = job::enforce_provider_task_result_semantics(spec(), ctx, fallback);
  EXPECT_EQ(
      guarded.summary,
      "Blocked provider task Review: provider returned generic completion text without durable artifacts or "
      "memory candidates.");
  ASSERT_EQ(guarded.memory_candidates.size(), 2U);
  // One target page and no context pages, so the text shows both the joined list and the wording
  // for an empty one.
  EXPECT_EQ(
      guarded.memory_candidates[0].detail,
      "Provider returned a generic completion for Review but produced no durable artifacts or memory "
      "candidates. Expected target pages: wiki/reef.md. Context pages: no context pages were provided.");
  EXPECT_EQ(guarded.memory_candidates[1].kind, "next_step");
  EXPECT_TRUE(guarded.requires_review);
  // The summary stays the same; a single artifact is what lets the result through unchanged.
  fallback.artifacts = {"wiki/reef.md"};
  EXPECT_EQ(job::enforce_provider_task_result_semantics(spec(), ctx, fallback).summary,
            "Completed provider task Review.");
}

TEST(ProviderTaskResult, FlagWalk) {
  // The true sits inside JSON text that follows a word within a string, while the outer key is
  // false. The walk has to go past that false and into the string.
  auto v =
      parse(R"({"a":[{"note":"text {\"b\":{\"c\":{\"requires_review\":true}}}"}],"requires_review":false})");
  EXPECT_TRUE(job::provider_task_json_flag(v, "requires_review"));
  EXPECT_FALSE(
      job::provider_task_json_flag(parse(R"({"requires_review":"true","x":[1,null]})"), "requires_review"));
}

TEST(ProviderTaskResult, CollectorsFromLooseJson) {
  // The same candidate appears three times, twice in the list and once inside a string, next to
  // one that does not decode, so one remains.
  auto v = parse(
      R"({"memory_candidates":[{"kind":"k","title":"t","detail":"d","durable":true},)"
      R"({"kind":"k","title":"t","detail":"d","durable":true},{"kind":"bad"}],)"
      R"("note":"see {\"memory_candidates\":[{\"kind\":\"k\",\"title\":\"t\",\"detail\":\"d\",\"durable\":true}]}",)"
      R"("log":["Wrote `wiki/a.md`\nand (raw/b.json).","wiki/a.md"],"wiki/key.md":1})");
  std::vector<job::ProviderTaskMemoryCandidate> memory;
  job::provider_task_collect_memory_from_json(v, memory);
  EXPECT_EQ(memory.size(), 1U);
  // Seeding the list shows that repeats are checked against what the caller already has:
  // "raw/b.json" keeps its first place and only "wiki/a.md" is added. The member name
  // "wiki/key.md" is not picked up.
  std::vector<std::string> artifacts{"raw/b.json"};
  job::provider_task_collect_artifacts_from_json(v, artifacts);
  EXPECT_EQ(artifacts, (std::vector<std::string>{"raw/b.json", "wiki/a.md"}));
}

TEST(ProviderTaskResult, RepairTurnAsksTheSameExecutorOnce) {
  testsupport::TempDir home;
  std::vector<job::AnalysisRequest> seen;
  // Lacks a task id and a review flag, so the strict reading refuses it and the lenient one fills
  // in "t1".
  std::string reply = R"(Sure. {"summary":"Fixed","artifacts":["wiki/reef.md"],"notify_vellmar":true})";
  // Captures by reference: `seen` collects the requests, and a later change to `reply` alters the
  // next answer.
  job::AnalysisRunner executor = [&](const job::AnalysisRequest& r) {
    seen.push_back(r);
    return ready(job::AnalysisExecution{.model = "m", .content = reply});
  };
  job::AnalysisRequest request;
  request.cwd = home.path();
  request.home = home.path();
  request.prompt = "original";
  request.execution_mode = "provider";
  request.execution_target = "wiki";
  request.preferred_skills = {"wiki"};
  request.web_search = true;
  auto repaired = block_on(job::repair_provider_task_result(
      request, spec(), job::AnalysisExecution{.model = "m", .content = "I did the task."}, executor));
  ASSERT_TRUE(repaired.ok()) << repaired.text();
  EXPECT_EQ(repaired.value().summary, "Fixed");
  EXPECT_EQ(repaired.value().task_id, "t1");
  EXPECT_TRUE(repaired.value().notify_vellmar);
  // The lenient reading works on the same answer, so the fallback costs no second call.
  ASSERT_EQ(seen.size(), 1U);
  const auto& r = seen[0];
  // Ending on the previous output also shows that no skills text was appended.
  EXPECT_TRUE(r.prompt.ends_with(
      "Task id: t1\nTask title: Review\nTask kind: review\n\nPrevious invalid output:\nI did the task."))
      << r.prompt;
  EXPECT_TRUE(
      r.system_prompt.ends_with(std::string(job::kProviderTaskResultShape) + "\n\nUse task_id = t1."));
  // The repair skill comes ahead of the request's own.
  EXPECT_EQ(r.preferred_skills, (std::vector<std::string>{"provider-task-repair", "wiki"}));
  EXPECT_FALSE(r.execution_mode);
  EXPECT_FALSE(r.execution_target);
  EXPECT_FALSE(r.enable_tools);
  EXPECT_FALSE(r.web_search);

  // With no JSON object in the answer both readings fail, and the refusal text is the answer.
  reply = "still nothing";
  auto failed =
      block_on(job::repair_provider_task_result(request, spec(), job::AnalysisExecution{}, executor));
  EXPECT_EQ(failed.text(), "Provider task analysis must return a JSON object");
}

}  // namespace
