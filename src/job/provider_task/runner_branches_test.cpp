#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "job/provider_task/runner.hpp"
#include "job/provider_task/test_book.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

namespace fs = std::filesystem;
using platform::Task;

constexpr std::string_view kCancelled = "Provider task cancelled before completion";

// For persist, the provider keeps a copy of the result file handed to it.
constexpr std::string_view kPersist =
    R"(cp "$last" "$dir/persisted.json"; cat "$dir/outcome.json"; exit 0 ;;)";

// The book "reef" of a suite, with one source page, whose registered provider is the fake program and
// proposes the single task t1 of `kind`.
struct Book {
  testsupport::TempDir t;
  std::string book = t.path() + "/books/reef";
  std::string bin = t.path() + "/bin";

  explicit Book(const std::string& kind) {
    providertest::write_provider_book(
        book, bin, providertest::provider_script(kPersist, false),
        R"({"goal_id":"g","goal":"Refresh","summary":"s","tasks":[{"id":"t1","title":"Own",)"
        R"("kind":")" +
            kind +
            R"(","prompt":"Work the reef","priority":1,"requires_review":false,)"
            R"("target_pages":["wiki/sources/reef.md"]}]})",
        R"({"book_id":"reef","workspace_root":"","task_id":"t1","prompt":"Write it","policy":[],"routines":[],)"
        R"("skill_paths":[],"context_pages":[],"active_memory":[],"user_memory":[],"working_memory":[],)"
        R"("memory_summary":"","output_contract":["JSON"]})",
        {{"wiki/sources/reef.md", "# Reef\n"}},
        {{"outcome.json",
          R"({"log_path":"l","updated_pages":[],"review_queued":false,"notify_vellmar":false,)"
          R"("evidence_id":"E1"})"}});
  }

  job::AnalysisRequest request() const {
    job::AnalysisRequest r =
        providertest::provider_step_request(book, t.path() + "/home", {{"extension_task_id", "t1"}});
    r.job_id = "j9";
    r.model = "planner-model";
    r.prompt = "Refresh the reef book";
    return r;
  }
  bool persisted() const { return fs::exists(bin + "/persisted.json"); }
};

constexpr std::string_view kResult =
    R"({"summary":"Revised the reef page","artifacts":["wiki/sources/reef.md"]})";

// A model answering `replies` in turn; the call numbered `cancel_at` (1-based) first asks the task running
// the step to cancel, as a cancel that arrives while the model works.
struct Model {
  std::vector<std::string> replies;
  std::size_t cancel_at = 0;
  std::size_t calls = 0;
  platform::TaskGroup* group = nullptr;

  job::AnalysisRunner runner() {
    return [this](job::AnalysisRequest) -> Task<job::AnalysisOutcome> {
      ++calls;
      if (calls == cancel_at && group) group->cancel();
      if (replies.empty()) co_return job::AnalysisOutcome::refused("model down");
      co_return job::AnalysisExecution{.model = "m1",
                                       .content = replies.at(std::min(calls, replies.size()) - 1),
                                       .conversation_id = "c1",
                                       .metadata = boost::json::object{{"job_id", "j9"}}};
    };
  }
};

// Runs the step on a task of its own. With `cancel_first` the task is asked to cancel before the step
// starts. Awaits go on after a cancel, so the step meets it at its own checks.
job::AnalysisOutcome run_step(const job::AnalysisRequest& request, Model& model, bool cancel_first = false) {
  auto out = std::make_shared<std::optional<job::AnalysisOutcome>>();
  platform::block_on([&]() -> Task<void> {
    platform::TaskGroup group;
    model.group = &group;
    group.spawn([](job::AnalysisRequest r, job::AnalysisRunner m, bool wait_for_cancel,
                   std::shared_ptr<std::optional<job::AnalysisOutcome>> into) -> Task<void> {
      co_await boost::asio::this_coro::throw_if_cancelled(false);
      if (wait_for_cancel) {
        bool slept = true;
        try {
          co_await platform::sleep_ms(50);
        } catch (...) {
          slept = false;
        }
        (void)slept;
      }
      *into = co_await job::run_provider_task_analysis_runner(std::move(r), std::move(m));
    }(request, model.runner(), cancel_first, out));
    if (cancel_first) group.cancel();
    co_await group.wait();
    model.group = nullptr;
  }());
  return out->value_or(job::AnalysisOutcome::refused("step did not answer"));
}

TEST(ProviderTaskRunnerBranches, PrecompiledPlanSplitsWithoutAModelTurn) {
  Book reef("review");
  auto request = reef.request();
  request.execution_isolation = boost::json::object{{"mode", "worktree"}};
  Model model{.replies = {std::string(kResult)}};
  auto out = run_step(request, model);
  ASSERT_TRUE(out.ok()) << out.text();
  EXPECT_EQ(model.calls, 0u);
  EXPECT_FALSE(reef.persisted());
  const auto& execution = out.value();
  EXPECT_EQ(execution.model, "planner-model");
  EXPECT_FALSE(execution.conversation_id);
  EXPECT_FALSE(execution.usage);
  auto verdict = platform::json::parse(execution.content);
  // The task keeps the canonical title of its kind.
  std::string summary(verdict.at("summary").as_string());
  EXPECT_TRUE(summary.starts_with("Split provider task Review "));
  EXPECT_TRUE(summary.ends_with(" into bounded workspace edits derived from gathered bootstrap material."));
  EXPECT_EQ(verdict.at("suggested_substeps").at(0).at("title").as_string(), "Finalize provider review");
  const auto& m = execution.metadata.as_object();
  EXPECT_EQ(m.at("job_id").as_string(), "j9");
  EXPECT_EQ(m.at("run_id").as_string(), "run-1");
  EXPECT_EQ(platform::json::write(m.at("execution_isolation")), R"([{"mode":"worktree"}])");
  EXPECT_TRUE(m.at("role_runtime_contract").is_null());
  EXPECT_EQ(m.at("extension_guardrail_verdict").as_string(), "needs_subplan");
}

TEST(ProviderTaskRunnerBranches, ModelFailureAnswersTheExecutorsText) {
  Book reef("source_materialize");
  Model model;
  auto out = run_step(reef.request(), model);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.text(), "model down");
  EXPECT_EQ(model.calls, 1u);
  EXPECT_FALSE(reef.persisted());
  EXPECT_FALSE(fs::exists(reef.book + "/raw/bootstrap/search-log.md"));
}

TEST(ProviderTaskRunnerBranches, CancellationAtEachCheckFailsTheStepAndPersistsNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::size_t cancel_at;
    bool cancel_first;
    std::size_t calls;
  };
  for (const Case& c : {
           Case{"before the step", {std::string(kResult)}, 0, true, 0},
           Case{"during the model turn", {std::string(kResult)}, 1, false, 1},
           Case{"during the repair turn", {"prose only", std::string(kResult)}, 2, false, 2},
       }) {
    Book reef("source_materialize");
    Model model{.replies = c.replies, .cancel_at = c.cancel_at};
    auto out = run_step(reef.request(), model, c.cancel_first);
    EXPECT_FALSE(out.ok()) << c.name;
    if (!out.ok()) EXPECT_EQ(out.text(), kCancelled) << c.name;
    EXPECT_EQ(model.calls, c.calls) << c.name;
    EXPECT_FALSE(reef.persisted()) << c.name;
  }
  // The same step without a cancel persists its result.
  Book reef("source_materialize");
  Model model{.replies = {std::string(kResult)}};
  EXPECT_TRUE(run_step(reef.request(), model).ok());
  EXPECT_TRUE(reef.persisted());
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
