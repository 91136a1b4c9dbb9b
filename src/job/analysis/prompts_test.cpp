/*
 * Checks the prompt texts against literal strings, so a change of wording, section order or
 * blank-line spacing shows up here. A helper supplies a step context with fixed run, job and step
 * ids, and the tests vary the input, the earlier outputs and the configuration around it. The last
 * test also needs a store: it writes two memories to a temporary directory, then asks for the
 * memory block by search, by recency and for a workspace that has none.
 */
#include "job/analysis/prompts.hpp"

#include <gtest/gtest.h>

#include "agent/persona.hpp"
#include "job/analysis/compose.hpp"
#include "job/memory/service.hpp"
#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

using platform::block_on;
using platform::json::parse;

// An absent input (nullopt) and an empty object give different prompts, hence the optional.
job::WorkflowStepContext context_with(std::optional<boost::json::value> input,
                                      job::OrderedMap<boost::json::value> outputs = {}) {
  job::JobRun run;
  run.id = "r1";
  run.job_id = "job";
  run.workspace_dir = "/ws";
  return job::WorkflowStepContext(run, {"s2", "job.analysis", boost::json::object(), std::nullopt}, {},
                                  std::move(outputs), {}, std::move(input));
}

TEST(AnalysisPrompts, UserPromptSectionsInOrder) {
  job::AnalysisStepConfig config{.prompt = "Review the plan", .preferred_skills = {"writer"}};
  // The prompt prints the inner "step_metadata" object, without the metadata around it.
  config.metadata = parse(R"({"step_metadata":{"lane":"b"}})");
  job::OrderedMap<boost::json::value> outputs;
  outputs.set("s1", parse(R"({"status":"completed"})"));
  // The ids come out of order on purpose: by suffix x-summary ranks 0, x-text 1 and plain x 2, so
  // the line reads "x-summary, x-text, x". The blank fourth id is dropped.
  auto input = parse(R"({"resume_content":"use last year's numbers","starter_attachment_artifacts":[
      {"id":"a","filename":"brief.pdf","artifact_ids":["x-text","x","x-summary"," "]}]})");
  std::string prompt = job::build_analysis_prompt(context_with(input, outputs), config,
                                                  "Loaded skill instructions:\n...", "MEM");
  // The whole input is printed under "Initial input:" even though its resume text and attachments
  // already have sections of their own.
  std::string expected =
      "Review the plan\n\nPrefer these skills if relevant: writer\n\nLoaded skill "
      "instructions:\n...\n\nMEM\n\n"
      "Step metadata:\n{\"lane\":\"b\"}\n\nStarter attachment artifacts:\n"
      "Prefer `starter_attachment_digest_excerpt` first when present as the immediate compact "
      "starter-document "
      "overview.\n"
      "Prefer `starter_attachment_digest_path` first when present as the directly readable aggregate "
      "starter-document overview.\n"
      "Use `starter_attachment_digest_artifact_id` next when artifact-oriented tooling is available.\n"
      "Prefer `starter_attachment.summary` artifact ids first when available; use the full extracted text "
      "artifacts only when you need more detail.\n"
      "Prefer these durable artifact references before falling back to raw workspace paths.\n"
      "- brief.pdf: x-summary, x-text, x\n\n"
      "Resume instruction from user:\nuse last year's numbers\n\n" +
      std::string(job::kResumeGuidance) + "\n\nJob id: job\n\nRun id: r1\n\nStep id: s2\n\nInitial input:\n" +
      platform::json::write(input) + "\n\nPrevious step outputs:\n[s1] {\"status\":\"completed\"}";
  EXPECT_EQ(prompt, expected);

  // A blank prompt and no input leave only the identity lines; {} still shows as the initial input.
  job::AnalysisStepConfig bare{.prompt = "  "};
  EXPECT_EQ(job::build_analysis_prompt(context_with(std::nullopt), bare, "", " "),
            "Job id: job\n\nRun id: r1\n\nStep id: s2");
  EXPECT_EQ(job::build_analysis_prompt(context_with(parse("{}")), bare, "", ""),
            "Job id: job\n\nRun id: r1\n\nStep id: s2\n\nInitial input:\n{}");
}

TEST(AnalysisPrompts, StarterAttachmentBlock) {
  struct Case {
    const char* input;
    const char* block;
  };
  // A non-object input gives nothing. A blank excerpt is dropped, while an empty path still gets
  // its line. The last case trims the excerpt's ends but keeps its inner line break, and its list
  // shows no heading because neither entry yields a line: 3 and " " are no usable ids, and 7 is no
  // object.
  const Case cases[] = {
      {"[]", ""},
      {R"({"starter_attachment_digest_excerpt":"  ","starter_attachment_digest_path":""})",
       "Aggregate starter attachment digest path: "},
      {R"({"starter_attachment_digest_excerpt":" two\nlines ","starter_attachment_artifacts":[
           {"id":"a","filename":"f","artifact_ids":[3," "],"kind":"k","artifact_id":"z"}, 7]})",
       "Starter attachment digest excerpt:\ntwo\nlines"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(job::render_starter_attachment_artifacts_prompt(parse(c.input)), c.block) << c.input;
  // With a filename that is no string and artifact_ids that is no array, the entry is rendered
  // from its kind and artifact_id instead.
  std::string artifact_form = job::render_starter_attachment_artifacts_prompt(
      parse(R"({"starter_attachment_artifacts":[{"id":"a","filename":1,"artifact_ids":"x","kind":"doc",
                "artifact_id":"d-1"}]})"));
  EXPECT_TRUE(artifact_form.starts_with("Starter attachment artifacts:\n")) << artifact_form;
  EXPECT_TRUE(artifact_form.ends_with("\n- doc: d-1")) << artifact_form;
}

TEST(AnalysisPrompts, DefaultSystemPromptAndMemoryBlock) {
  std::string system = job::default_analysis_system_prompt();
  EXPECT_TRUE(system.starts_with(std::string(agent::persona_prompt()) +
                                 "\n\nYou are executing a job workflow analysis step.\n\n"));
  EXPECT_TRUE(system.ends_with("Use normal prose output when you can complete the step directly."));
  // A system prompt that is set but empty is returned as it is; the default text does not replace
  // it.
  job::AnalysisStepConfig with_empty{.prompt = "p", .system_prompt = ""};
  EXPECT_EQ(job::analysis_system_prompt(with_empty), "");

  // Declared before the store, so the directory is removed after the store is destroyed.
  testsupport::TempDir dir;
  job::SystemStore store(dir.file("jobs"));
  job::MemoryService memories(store);
  job::MemoryWriteRequest deploy;
  deploy.kind = "fact";
  deploy.title = "Deploys";
  deploy.content = "staging deploys on friday";
  deploy.workspace = "/ws";
  block_on(memories.remember(deploy, "m-1", 5));
  job::MemoryWriteRequest other = deploy;
  // Shares the word "staging" with the step prompt below; its workspace is what keeps m-2 out of
  // the block.
  other.title = "Elsewhere";
  other.content = "staging";
  other.workspace = "/other";
  block_on(memories.remember(other, "m-2", 6));

  job::AnalysisStepConfig config{.prompt = "when are staging deploys"};
  std::string block = job::analysis_memory_prompt(store, context_with(std::nullopt), config);
  EXPECT_TRUE(block.starts_with("Relevant long-term memory for this step:\n- [m-1] Deploys")) << block;
  EXPECT_EQ(block.find("m-2"), std::string::npos);
  // No hit: the most recent memories of the workspace; none at all: no block.
  job::AnalysisStepConfig unrelated{.prompt = "zz"};
  EXPECT_NE(job::analysis_memory_prompt(store, context_with(std::nullopt), unrelated).find("[m-1]"),
            std::string::npos);
  // A workspace set in the configuration takes the place of the run's "/ws", so the fallback finds
  // nothing either.
  unrelated.workspace = "/nowhere";
  EXPECT_EQ(job::analysis_memory_prompt(store, context_with(std::nullopt), unrelated), "");
}

}  // namespace
