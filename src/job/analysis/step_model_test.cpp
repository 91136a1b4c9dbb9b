// One analysis workflow run end to end with the default executor: the local agent answers through a loopback
// fake Chat Completions provider, and the step handler stores what it answered.
#include <gtest/gtest.h>

#include "agent/testing.hpp"
#include "job/analysis/execution.hpp"
#include "job/analysis/step.hpp"
#include "job/engine/test_harness.hpp"
#include "support/provider_env.hpp"

// The fake server's body takes the server by reference and captures the test's locals: the server call owns
// the lambda and outlives the coroutine (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using platform::Task;
using platform::json::parse;
using testsupport::FakeHttpServer;

class AnalysisStepModelTest : public enginetest::EngineHarness {};

TEST_F(AnalysisStepModelTest, LocalAgentAnswerBecomesTheStepsReport) {
  std::string home = std::getenv("HOME");
  job::AnalysisStepConfig config{.prompt = "Summarise the notes", .model = "fake/m", .home = home};
  define({{"only", "job.analysis", config.to_json(), std::nullopt}});
  std::string workspace = prepare();
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    support::write_fake_provider(home, s.url() + "/v1");
    s.push(agent::testing::text_reply({"All ", "notes summarised."}));
    // The adaptive judgment of that prose answer lets it stand.
    s.push(agent::testing::text_reply({R"({"verdict":"completed"})"}));
    job::WorkflowEngine e(manager());
    job::AnalysisStepHandlerOptions options;
    options.clock = now;
    e.register_handler(job::analysis_step_handler(manager(), options));
    auto outcome = co_await e.execute_run("r1", now);
    CO_ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value().run.status, job::RunStatus::Succeeded);
    EXPECT_NE(s.requests().at(0).body.find("Summarise the notes"), std::string::npos);
  });
  EXPECT_EQ(testsupport::read_file(workspace + "/report.md"), "All notes summarised.");
  auto result = parse(testsupport::read_file(workspace + "/result.json"));
  EXPECT_EQ(platform::json::write(result.at("model")), "\"fake/m\"");
  EXPECT_EQ(platform::json::write(result.at("result_decision")), "\"accepted\"");
  EXPECT_EQ(result.at("usage").as_array().size(), 1U);
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
