// A provider-task step run end to end through the workflow engine: the model asks for a split, the
// adaptive subplan runs the substeps as a child run, and the task is settled through the provider's
// persist with what the child steps produced.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "job/provider_task/runner.hpp"
#include "job/provider_task/test_book.hpp"
#include "job/subplan/test_harness.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using subplantest::kCompleted;

// For persist, the provider keeps a copy of the result file it was given.
constexpr std::string_view kPersist = R"(cp "$last" "$dir/persisted.json"
           echo '{"log_path":"log/3.md","updated_pages":["wiki/sources/reef.md"],"review_queued":true,"notify_vellmar":false,"evidence_id":"E3"}'
           exit 0 ;;)";

class ProviderSubplanTest : public subplantest::SubplanHarness {
 protected:
  std::string book, bin;

  void SetUp() override {
    SubplanHarness::SetUp();
    fresh_case();
    book = case_dir() + "/suite/books/reef";
    bin = case_dir() + "/bin";
    providertest::write_provider_book(
        book, bin, providertest::provider_script(kPersist, true),
        R"({"goal_id":"g1","goal":"Refresh","summary":"s","tasks":[{"id":"t1","title":"Own",)"
        R"("kind":"source_materialize","prompt":"Write the pages","priority":1,"requires_review":false,)"
        R"("target_pages":["wiki/sources/coral.md"]}]})",
        R"({"book_id":"reef","workspace_root":"","task_id":"t1","prompt":"Write it","policy":[],)"
        R"("routines":[],"skill_paths":[],"context_pages":[],"active_memory":[],"user_memory":[],)"
        R"("working_memory":[],"memory_summary":"","output_contract":["JSON"]})",
        {{"wiki/sources/reef.md", "# Reef\n"}, {"wiki/sources/coral.md", "# Coral\n"}});
  }

  // Provider-mode requests go through the provider-task runner, whose model turns take the scripted
  // replies; every other request takes a scripted reply directly.
  static platform::Task<job::AnalysisOutcome> route(ProviderSubplanTest* self, job::AnalysisRequest request) {
    if (job::provider_execution_requested(request.execution_mode))
      co_return co_await job::run_provider_task_analysis_runner(std::move(request), self->executor().execute);
    co_return co_await reply(self, std::move(request));
  }

  job::WorkflowEngine provider_engine() {
    job::WorkflowEngine e = engine();
    job::AnalysisStepHandlerOptions o;
    o.executor = {[this](job::AnalysisRequest request) { return route(this, std::move(request)); }};
    o.clock = now;
    o.next_run_id = run_ids();
    o.adaptive = {.compiler = compiler(),
                  .engine_factory = [this] { return provider_engine(); },
                  .child_run_executor = child_executor};
    e.register_handler(job::analysis_step_handler(manager(), std::move(o)));
    return e;
  }
};

TEST_F(ProviderSubplanTest, ASplitTaskIsPersistedAfterItsChildSubplan) {
  job::AnalysisStepConfig config{
      .prompt = "Refresh the reef book", .cwd = book, .execution_mode = "provider"};
  config.metadata = boost::json::object{{"extension_task_id", "t1"}, {"workspace_root", book}};
  define_run({{"task", "job.analysis", config.to_json(), std::nullopt}});
  const std::string split =
      R"({"verdict":"needs_subplan","summary":"Two parts","suggested_substeps":[)"
      R"({"title":"Gather","prompt":"Collect notes"},{"title":"Write","prompt":"Write reef"}]})";
  replies = {split, "Collected notes", kCompleted, "Wrote wiki/sources/reef.md", kCompleted};

  job::WorkflowEngine e = provider_engine();
  auto outcome = platform::block_on(e.execute_run("r1", now, {}, control(), {}));
  ASSERT_TRUE(outcome.ok()) << outcome.text();
  EXPECT_EQ(outcome.value().run.status, job::RunStatus::Succeeded);
  EXPECT_TRUE(replies.empty());
  ASSERT_EQ(children().size(), 1U);

  // Persisted once, after the child run: the child's page first, then the task's target page.
  auto persisted = platform::json::parse(testsupport::read_file(bin + "/persisted.json"));
  EXPECT_EQ(
      platform::json::write(persisted),
      R"({"task_id":"t1","summary":"Two parts","artifacts":["wiki/sources/reef.md",)"
      R"("wiki/sources/coral.md"],"memory_candidates":[],"requires_review":false,"notify_vellmar":false})");
  std::string calls = testsupport::read_file(bin + "/calls.log");
  std::size_t persists = 0;
  for (std::size_t at = calls.find(" persist "); at != std::string::npos;
       at = calls.find(" persist ", at + 1))
    ++persists;
  EXPECT_EQ(persists, 1U);

  const boost::json::value& output = outcome.value().outputs.find("task")[0];
  EXPECT_EQ(output.at("status"), "completed");
  EXPECT_TRUE(output.at("content").as_string().starts_with("# Extension Task Result\n"));
  EXPECT_EQ(output.at("execution_metadata").at("extension_persist_outcome").at("evidence_id"), "E3");
}

}  // namespace
