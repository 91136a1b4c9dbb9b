#include "job/provider_task/finalize.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "job/provider_task/test_book.hpp"
#include "job/research/dossier.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using platform::block_on;
using testsupport::read_file;
using testsupport::write_file;

// The provider logs each call's argv and, for persist, keeps a copy of the result file it was given (or
// fails when persist.fail exists).
constexpr std::string_view kPersist = R"([ -e "$dir/persist.fail" ] && { echo 'disk full' >&2; exit 3; }
           cp "$last" "$dir/persisted.json"
           echo '{"log_path":"log/2.md","updated_pages":[],"review_queued":false,"notify_vellmar":false,"evidence_id":"E9"}'
           exit 0 ;;)";

constexpr std::string_view kTasks =
    R"({"goal_id":"g1","goal":"Refresh","summary":"s","tasks":[{"id":"t0","title":"Gather",)"
    R"("kind":"bootstrap_gather","prompt":"p","priority":1,"requires_review":false,"target_pages":[]},)"
    R"({"id":"t1","title":"Own","kind":"source_materialize","prompt":"Write the pages","priority":1,)"
    R"("requires_review":false,"target_pages":["wiki/sources/"]}]})";

struct Book {
  testsupport::TempDir t;
  std::string suite = t.path();
  std::string root = suite + "/books/reef";
  std::string bin = suite + "/bin";

  Book() {
    providertest::write_provider_book(root, bin, providertest::provider_script(kPersist, true),
                                      std::string(kTasks), std::string(providertest::kContext),
                                      {{"wiki/sources/reef.md", "# page\n"},
                                       {"wiki/sources/coral.md", "# page\n"},
                                       {"wiki/concepts/tide.md", "# page\n"}});
  }

  job::AnalysisRequest request(boost::json::object metadata) const {
    return providertest::provider_step_request(root, suite + "/home", std::move(metadata));
  }

  boost::json::value persisted() const { return platform::json::parse(read_file(bin + "/persisted.json")); }
};

job::AnalysisExecution parent(boost::json::object metadata) {
  return {.model = "m1", .content = R"({"verdict":"needs_subplan"})", .metadata = std::move(metadata)};
}

TEST(ProviderTaskFinalize, NotAProviderStepAsksNoProvider) {
  Book book;
  auto request = book.request({{"extension_task_id", "t1"}});
  for (const auto& mode : {std::optional<std::string>(), std::optional<std::string>("job.analysis")}) {
    request.execution_mode = mode;
    EXPECT_FALSE(block_on(job::finalize_provider_task_subplan_execution(request, parent({}), {})));
  }
  EXPECT_FALSE(fs::exists(book.bin + "/calls.log"));
}

TEST(ProviderTaskFinalize, PersistsWhatTheChildStepsProduced) {
  Book book;
  boost::json::object outputs{
      {"step-1", {{"content", "Wrote wiki/sources/reef.md and wiki/ghost.md"}, {"requires_review", true}}},
      {"step-2",
       {{"content", R"(Done: {"memory_candidates":[{"kind":"fact","title":"Tide","detail":"twice daily",)"
                    R"("durable":true}]})"},
        {"notes", "See wiki/concepts/tide.md\nand wiki/sources/reef.md"}}}};
  auto answer = block_on(
      job::finalize_provider_task_subplan_execution(book.request({{"extension_task_id", "t1"}}),
                                                    parent({{"job_id", "j1"},
                                                            {"run_id", "r1"},
                                                            {"step_id", "s1"},
                                                            {"extension_guardrail_summary", "Two parts"}}),
                                                    outputs));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ok()) << answer->text();

  // Paths from the outputs first, then the task's target pages not yet named; only existing files kept.
  EXPECT_EQ(platform::json::write(book.persisted()),
            R"({"task_id":"t1","summary":"Two parts","artifacts":["wiki/sources/reef.md",)"
            R"("wiki/concepts/tide.md","wiki/sources/coral.md"],"memory_candidates":[{"kind":"fact",)"
            R"("title":"Tide","detail":"twice daily","durable":true}],"requires_review":true,)"
            R"("notify_vellmar":false})");
  const auto& execution = answer->value();
  EXPECT_TRUE(execution.content.starts_with("# Extension Task Result\n\n## Task\n- id: t1\n"));
  const auto& m = execution.metadata.as_object();
  EXPECT_EQ(m.at("job_id").as_string(), "j1");
  EXPECT_EQ(m.at("execution_target").as_string(), "reef-wiki");
  EXPECT_EQ(m.at("extension_persist_outcome").at("evidence_id").as_string(), "E9");

  std::string calls = read_file(book.bin + "/calls.log");
  EXPECT_EQ(calls.substr(0, calls.find('\n')), "wiki book tasks " + book.root + " Refresh the reef book");
  EXPECT_NE(calls.find("wiki book context " + book.root + " Refresh the reef book --task t1\n"),
            std::string::npos);
  EXPECT_NE(calls.find("wiki book persist " + book.root + " " + book.suite +
                       "/.ostrane/products/tarnwick/provider-task/provider-result-run-1-s1-"),
            std::string::npos);
}

TEST(ProviderTaskFinalize, SummaryOfTheSynthesizedResult) {
  const auto spec = boost::json::object{{"id", "gone"},
                                        {"title", "x"},
                                        {"kind", "review"},
                                        {"prompt", "p"},
                                        {"priority", 0},
                                        {"requires_review", false},
                                        {"target_pages", boost::json::array{}}};
  struct Case {
    const char* name;
    boost::json::object parent_metadata;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"default summary, kept although nothing was produced",
       {},
       "Adaptive subplan for Review pending book updates completed and produced durable workspace outputs."},
      {"a bare completion claim becomes the blocker",
       {{"extension_guardrail_summary", "Completed provider task quickly"}},
       "Blocked provider task Review pending book updates: provider returned generic completion text without "
       "durable artifacts or memory candidates."},
  };
  for (const auto& c : cases) {
    Book book;
    // The task comes from the step metadata although the batch no longer lists it.
    auto answer = block_on(job::finalize_provider_task_subplan_execution(
        book.request({{"step_metadata", {{"extension_task_spec", spec}}}}), parent(c.parent_metadata), {}));
    ASSERT_TRUE(answer && answer->ok()) << c.name << (answer ? answer->text() : "");
    auto persisted = book.persisted();
    EXPECT_EQ(persisted.at("task_id").as_string(), "gone") << c.name;
    EXPECT_EQ(persisted.at("summary").as_string(), c.summary) << c.name;
  }
}

TEST(ProviderTaskFinalize, FailureTexts) {
  Book book;
  auto unknown = block_on(job::finalize_provider_task_subplan_execution(
      book.request({{"extension_task_id", "zz"}}), parent({}), {}));
  ASSERT_TRUE(unknown && !unknown->ok());
  EXPECT_EQ(unknown->text(), "Provider task task batch does not contain task zz");

  write_file(book.bin + "/persist.fail", "");
  auto failed = block_on(job::finalize_provider_task_subplan_execution(
      book.request({{"extension_task_id", "t1"}}), parent({}), {}));
  ASSERT_TRUE(failed && !failed->ok());
  EXPECT_EQ(failed->text(), "Provider task persist failed: disk full");
}

TEST(ProviderTaskFinalize, BootstrapGatheringSettlesFromTheDossier) {
  const auto& dossier = job::provider_task_required_research_artifacts();
  struct Case {
    const char* name;
    std::size_t written;  // the first `written` dossier files exist
    std::string summary;
    bool requires_review;
  };
  const std::vector<Case> cases = {
      {"complete", dossier.size(),
       "Completed Gather bootstrap materials from research bootstrap dossier: 7 required raw artifact(s) "
       "present. Pagrel owns durable wiki materialization from this envelope.",
       false},
      {"deep report missing", dossier.size() - 1,
       "Blocked Gather bootstrap materials: model-authored research dossier is incomplete. Missing required "
       "raw artifact(s): raw/bootstrap/deep-report.md.",
       true},
  };
  for (const auto& c : cases) {
    Book book;
    fs::create_directories(book.root + "/raw/bootstrap");
    for (std::size_t i = 0; i < c.written; ++i) write_file(book.root + "/" + dossier[i], "# notes\n");
    // The child's own paths are not the result of a dossier task.
    boost::json::object outputs{{"step-1", {{"content", "Wrote wiki/sources/reef.md"}}}};
    auto answer = block_on(job::finalize_provider_task_subplan_execution(
        book.request({{"extension_task_id", "t0"}}), parent({}), outputs));
    ASSERT_TRUE(answer && answer->ok()) << c.name << (answer ? answer->text() : "");
    auto persisted = book.persisted();
    EXPECT_EQ(persisted.at("task_id").as_string(), "t0") << c.name;
    EXPECT_EQ(persisted.at("summary").as_string(), c.summary) << c.name;
    std::vector<std::string> artifacts;
    for (const auto& a : persisted.at("artifacts").as_array()) artifacts.emplace_back(a.as_string());
    EXPECT_EQ(artifacts, std::vector<std::string>(dossier.begin(), dossier.begin() + c.written)) << c.name;
    EXPECT_EQ(persisted.at("requires_review").as_bool(), c.requires_review) << c.name;
    EXPECT_EQ(persisted.at("memory_candidates").as_array().size(), c.requires_review ? 1u : 0u) << c.name;
  }
}

// Lambda coroutines here are awaited in the statement that calls them.
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
TEST(ProviderTaskFinalize, CancelledBeforeCompletionPersistsNothing) {
  // A caller that lets its awaits go on after a cancel gets the cancellation as the answer; in a plain
  // cancelled task the first await (the batch load) raises the cancel before any provider call.
  for (bool answers_cancels : {true, false}) {
    Book book;
    auto answer = std::make_shared<std::optional<job::OrText<job::AnalysisExecution>>>();
    auto raised = std::make_shared<bool>(false);
    auto request = book.request({{"extension_task_id", "t1"}});
    block_on([&]() -> platform::Task<void> {
      platform::TaskGroup group;
      group.spawn([](job::AnalysisRequest r, bool go_on, decltype(answer) out,
                     decltype(raised) err) -> platform::Task<void> {
        if (go_on) co_await boost::asio::this_coro::throw_if_cancelled(false);
        try {
          *out = co_await job::finalize_provider_task_subplan_execution(std::move(r), parent({}), {});
        } catch (...) {
          // The test records whether the cancel reached the task.
          *err = platform::is_cancellation(std::current_exception());
        }
      }(request, answers_cancels, answer, raised));
      group.cancel();
      co_await group.wait();
    }());
    EXPECT_FALSE(fs::exists(book.bin + "/persisted.json")) << answers_cancels;
    if (!answers_cancels) {
      EXPECT_TRUE(*raised);
      EXPECT_FALSE(fs::exists(book.bin + "/calls.log"));
      continue;
    }
    ASSERT_FALSE(*raised);
    ASSERT_TRUE(*answer && !(*answer)->ok());
    EXPECT_EQ((*answer)->text(), "Provider task cancelled before completion");
  }
}
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)

}  // namespace
