#include "job/analysis/report.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace job {
namespace {

constexpr std::string_view kDeck =
    R"({"title":"Q3","objective":"inform","pages":[{"page_number":1,"page_type":"kpi","headline":"H",)"
    R"("purpose":"p","key_message":"k","body_points":["a"],"evidence":[],"visual_type":"KPI strip",)"
    R"("layout_instruction":"grid","look_and_feel":"calm"}]})";
constexpr std::string_view kPackage =
    R"({"source_plan_contract":"c","output_kind":"k","produced_artifacts":[{"role":"deck","path":"d.pptx"}],)"
    R"("handoff_summary":"s","notes":[]})";

// The content contract of the configuration is written as it stands; a presentation contract's document,
// read out of the answer, follows as "parsed_content" only when the answer holds one.
TEST(AnalysisResultPayload, ContentContractAndParsedPresentationDocuments) {
  struct Case {
    boost::json::value contract;  // the metadata value; null: no member
    std::string content;
    std::optional<std::string> written_contract;
    bool parsed;
  } cases[] = {
      {nullptr, std::string(kDeck), std::nullopt, false},
      {5, std::string(kDeck), std::nullopt, false},
      {"other.v1", std::string(kDeck), "other.v1", false},
      {"presentation_deck_spec.v1", "Here it is:\n" + std::string(kDeck), "presentation_deck_spec.v1", true},
      {"presentation_deck_spec.v1", "no deck at all", "presentation_deck_spec.v1", false},
      {"presentation_deck_spec.v1", std::string(kPackage), "presentation_deck_spec.v1", false},
      {"presentation_render_package.v1", std::string(kPackage), "presentation_render_package.v1", true},
  };
  for (const auto& c : cases) {
    AnalysisStepConfig config;
    boost::json::object metadata;
    if (!c.contract.is_null()) metadata["result_content_json_contract"] = c.contract;
    config.metadata = metadata;
    AnalysisExecution execution;
    execution.model = "m";
    execution.content = c.content;
    auto payload = structured_analysis_result_payload("s1", config, execution).as_object();
    const auto* contract = payload.if_contains("content_contract");
    EXPECT_EQ(contract ? std::optional<std::string>(contract->as_string()) : std::nullopt, c.written_contract)
        << c.content;
    EXPECT_EQ(payload.contains("parsed_content"), c.parsed) << c.content;
  }
}

// A run's workspace may be a project checkout carrying `outputs`, or a configured output file, as a link
// out of it: the step's outputs are not written where it leads; the plain workspace gets them.
TEST(AnalysisOutputs, ALinkOutOfTheWorkspaceIsNotWrittenThrough) {
  for (const std::string link : {"", "outputs", "outputs/mine.md", "mine.md"}) {
    SCOPED_TRACE(link);
    testsupport::TempDir ws, outside, store_root;
    if (!link.empty()) {
      std::filesystem::create_directories(std::filesystem::path(ws.path() + "/" + link).parent_path());
      const std::string target = outside.path() + (link == "outputs" ? "" : "/theirs");
      if (link != "outputs") testsupport::write_file(target, "theirs");
      std::filesystem::create_symlink(target, ws.path() + "/" + link);
    }
    SystemStore store(store_root.path());
    JobRun run;
    run.id = "r1";
    run.job_id = "j";
    run.workspace_dir = ws.path();
    WorkflowStepDefinition step;
    step.id = "s";
    step.kind = "job.analysis";
    WorkflowStepContext context(run, step);
    AnalysisStepConfig config;
    config.artifacts.report_file_name = "mine.md";  // in outputs/ and in the workspace
    platform::block_on(materialize_analysis_outputs_to_workspace(store, context, config,
                                                                 platform::json::parse("{}"), "REPORT"));
    for (const auto& e : std::filesystem::recursive_directory_iterator(outside.path()))
      if (e.is_regular_file()) EXPECT_EQ(testsupport::read_file(e.path().string()), "theirs") << e.path();
    if (link.empty()) {
      EXPECT_EQ(testsupport::read_file(ws.path() + "/outputs/mine.md"), "REPORT");
      EXPECT_EQ(testsupport::read_file(ws.path() + "/mine.md"), "REPORT");
    }
  }
}

}  // namespace
}  // namespace job
