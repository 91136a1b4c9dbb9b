/*
 * Pins the exact wording and cut-off points of the provider prompt builders by comparing their
 * output with literal text. The tests move from small pieces to the whole: text compaction, the
 * system prompt with its tool section, skill bodies read from a temporary workspace, and last the
 * composed task prompt. Builders that return a platform::Task are driven to their result with
 * block_on. Many expectations match a prefix, a suffix or a fragment, so changing a heading, a
 * blank line or the order of sections fails here.
 */
#include "job/provider_task/prompts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/run.hpp"

namespace {

using platform::block_on;
const std::string kMarker(job::kProviderPromptTruncationMarker);

TEST(ProviderTaskPrompts, CompactionAtTheLimitAndPastIt) {
  EXPECT_EQ(job::compact_provider_prompt_text(std::string(600, 'a'), 600), std::string(600, 'a'));
  // 601 units in, limit 600: the cut leaves 599 letters and the space, end-trimming drops the
  // space, and the marker is added on top of the limit.
  EXPECT_EQ(job::compact_provider_prompt_text(std::string(599, 'a') + " b", 600),
            std::string(599, 'a') + kMarker);
  EXPECT_EQ(job::compact_provider_prompt_text("  \n", 600), "");
  // A character outside the BMP counts two units and is never split.
  EXPECT_EQ(job::compact_provider_prompt_text("a\xF0\x9F\x98\x80", 2), "a" + kMarker);
  // One unit for the letter and two for the surrogate pair make 3, which just fits; with limit 2
  // above, the whole character goes.
  EXPECT_EQ(job::compact_provider_prompt_text("a\xF0\x9F\x98\x80", 3), "a\xF0\x9F\x98\x80");
}

TEST(ProviderTaskPrompts, SystemPromptAndToolSection) {
  job::AnalysisRequest request;
  request.system_prompt = "Mind the <todo/> list";
  request.tool_contract.todo = true;
  job::ProviderTaskSpec spec{.id = "t1", .title = "T", .kind = "review"};
  job::ProviderTaskWorkerContext context;
  auto plain = job::provider_task_system_prompt(request, spec, context);
  EXPECT_EQ(plain.find("Additional runtime instruction:"), std::string::npos);
  // The task id comes from the spec; the context's own task_id is empty in this test.
  EXPECT_NE(plain.find("Use task_id = t1.\n\nDo not wrap"), std::string::npos);
  EXPECT_NE(plain.find("Output contract from the harness:\n\n- none\n\nRuntime tool availability:\n- none\n"),
            std::string::npos)
      << plain;
  request.system_prompt = "  Keep pages short.  ";
  EXPECT_TRUE(job::provider_task_system_prompt(request, spec, context)
                  .ends_with("revision success.\n\nAdditional runtime instruction:\nKeep pages short."));
  // With tools switched off, web_search is listed as unavailable even though the contract grants
  // it.
  request.enable_tools = false;
  request.tool_contract.web_search = true;
  EXPECT_EQ(
      job::provider_task_tool_availability_section(request),
      "Runtime tool availability:\n- tool execution is disabled for this provider task\n- web_search is "
      "unavailable\n- web_fetch is unavailable");
}

TEST(ProviderTaskPrompts, SkillBudgetAndMissingFiles) {
  testsupport::TempDir ws;
  job::ProviderTaskWorkerContext context;
  context.workspace_root = ws.path();
  for (int i = 0; i < 5; ++i) {
    std::string name = "skill" + std::to_string(i) + ".md";
    testsupport::write_file(ws.path() + "/" + name, std::string(5000, static_cast<char>('a' + i)));
    context.skill_paths.push_back(name);
  }
  // Put first to show that a missing file leaves a note and does not stop the skills after it.
  context.skill_paths.insert(context.skill_paths.begin(), "missing.md");
  auto section = block_on(job::provider_task_loaded_skill_section(context));
  EXPECT_TRUE(section.starts_with("Loaded provider skill bodies:\n\n## missing.md\n\n_unavailable at " +
                                  ws.path() + "/missing.md_\n\n## skill0.md\n\n" + std::string(3000, 'a') +
                                  kMarker));
  // The numbers fit a budget of 12000 units that also pays for markers: three bodies cost 3000 +
  // 35 each, and 12000 - 3 * 3035 = 2895 remain for the fourth. The note for the missing file
  // costs nothing.
  EXPECT_NE(section.find("## skill3.md\n\n" + std::string(2895, 'd') + kMarker), std::string::npos);
  EXPECT_TRUE(
      section.ends_with(kMarker + "\n\n- additional skill bodies omitted by Tarnwick runtime budget"));
  // Once the budget is spent, a skill loses its heading too, and the closing line stands in for
  // it.
  EXPECT_EQ(section.find("skill4.md"), std::string::npos);

  context.skill_paths.clear();
  context.output_contract = {"Write JSON"};
  EXPECT_EQ(block_on(job::provider_task_contract_section(context)),
            "Provider output contract:\n\n- Write JSON\n\nLoaded provider skill bodies:\n- none");
}

// Skill files are opened beneath the workspace when they are read: a link that stays inside is followed,
// one that leads out (absolute or climbing out) is refused with the packet's outside-root text, and so is
// a path whose text lies outside.
TEST(ProviderTaskPrompts, SkillFilesLeadingOutOfTheWorkspaceAreNotRead) {
  testsupport::TempDir tmp;
  const std::string ws = tmp.path() + "/ws";
  std::filesystem::create_directories(ws + "/docs");
  testsupport::write_file(ws + "/docs/in.md", "inside body");
  testsupport::write_file(tmp.path() + "/secret.md", "outside secret");
  // A relative link target resolves from the link's own directory, so this one stays in ws while
  // ../secret.md below climbs to tmp.
  std::filesystem::create_symlink("docs/in.md", ws + "/in.md");
  std::filesystem::create_symlink(tmp.path() + "/secret.md", ws + "/out.md");
  std::filesystem::create_symlink("../secret.md", ws + "/up.md");
  job::ProviderTaskWorkerContext context;
  context.workspace_root = ws;
  context.skill_paths = {"in.md", "out.md", "up.md", tmp.path() + "/secret.md"};
  auto section = block_on(job::provider_task_loaded_skill_section(context));
  EXPECT_EQ(section.find("outside secret"), std::string::npos) << section;
  EXPECT_NE(section.find("## in.md\n\ninside body"), std::string::npos) << section;
  // The elements are spelled as std::string because a braced range needs one common type. The
  // refusal quotes the path as it was listed, not the link's target.
  for (const std::string& path : {std::string("out.md"), std::string("up.md"), tmp.path() + "/secret.md"})
    EXPECT_NE(section.find("## " + path + "\n\n_External proposal packet path " + path +
                           " lies outside its workspace root " + ws + "_"),
              std::string::npos)
        << path << "\n"
        << section;
}

TEST(ProviderTaskPrompts, TaskPrompt) {
  job::AnalysisRequest request;
  request.step_prompt = "Configured prompt";
  request.prompt = "Configured prompt";
  // One unit over the 600 limit of the goal summary, so the marker must appear.
  request.metadata = boost::json::object{{"extension_goal", std::string(601, 'g')}};
  job::ProviderTaskSpec spec{.id = "t1", .title = "Review things", .kind = "review"};
  job::ProviderTaskWorkerContext context{.book_id = "reef", .workspace_root = "/ws", .prompt = "Do it"};
  auto prompt = block_on(job::provider_task_prompt(request, spec, context));
  EXPECT_TRUE(prompt.starts_with(
      "Provider Scope: reef\nWorkspace: /ws\nGoal Summary: " + std::string(600, 'g') + kMarker +
      "\nTask: Review things\nTask Kind: review\n\nTask Prompt Summary:\nDo it\n"))
      << prompt;
  // The step prompt and the prompt are equal, and the text follows the excerpt heading just once.
  // An empty memory summary prints as none.
  EXPECT_TRUE(
      prompt.ends_with("Memory Summary:\nnone\n\nOriginal Tarnwick Request Excerpt:\nConfigured prompt"));
  EXPECT_EQ(prompt.find("Available Skill Files:"), std::string::npos);
  // Without extension_goal the excerpt disappears although the prompts are unchanged: it is
  // dropped when it equals the goal.
  request.metadata = boost::json::object();
  EXPECT_TRUE(block_on(job::provider_task_prompt(request, spec, context)).ends_with("Memory Summary:\nnone"));
}

}  // namespace
