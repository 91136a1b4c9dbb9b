#include "job/provider_task/runner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "job/provider_task/alignment.hpp"
#include "job/provider_task/test_book.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using platform::block_on;

// For persist, the provider keeps a copy of the result file it was given.
constexpr std::string_view kPersist =
    R"(cp "$last" "$dir/persisted.json"; echo 'stored'; cat "$dir/outcome.json"; exit 0 ;;)";

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

platform::Task<job::AnalysisOutcome> ready(job::AnalysisOutcome outcome) { co_return outcome; }

TEST(ProviderTaskRunner, ArtifactRules) {
  for (auto path : {"wiki/sources/a.md", "raw/bootstrap/x.json", ".hidden"})
    EXPECT_TRUE(job::is_provider_result_artifact_path(path)) << path;
  for (auto path : {"wiki/README", "/etc/passwd.txt", "https://x.org/a.md", "wiki/sources/", "wiki/../x.md",
                    "../a.md", "wiki/a/../../b.md"})
    EXPECT_FALSE(job::is_provider_result_artifact_path(path)) << path;
  EXPECT_EQ(
      job::provider_task_artifact_paths_from_line("Updated, `wiki/sources/a.md`, (wiki/concepts/b.md). See "
                                                  "https://x.org/c.md and 'raw/x.json' ./wiki/d.md"),
      (std::vector<std::string>{"wiki/sources/a.md", "wiki/concepts/b.md", "raw/x.json"}));
}

TEST(ProviderTaskRunner, TargetArtifactsFromPagesAndDirectories) {
  testsupport::TempDir ws;
  fs::create_directories(ws.path() + "/wiki/sources/deeper");
  fs::create_directories(ws.path() + "/docs");
  for (auto name : {"wiki/sources/b.md", "wiki/sources/a.md", "wiki/sources/README",
                    "wiki/sources/deeper/c.md", "docs/notes.md"})
    testsupport::write_file(ws.path() + "/" + name, "x");
  job::ProviderTaskSpec spec{.target_pages = {" wiki/sources/ ", "docs/notes.md", "wiki/sources",
                                              "wiki/none/", "wiki/sources/a.md", "../outside/"}};
  EXPECT_EQ(block_on(job::provider_task_target_artifacts(ws.path(), spec)),
            (std::vector<std::string>{"wiki/sources/a.md", "wiki/sources/b.md", "docs/notes.md"}));
}

// A suite with the book "reef" (a page under wiki/sources and a note under docs) whose registered provider
// is the fake program above, answering `tasks` with `tasks_json`.
struct ReefBook {
  testsupport::TempDir t;
  std::string suite = t.path();
  std::string book = suite + "/books/reef";
  std::string bin = suite + "/bin";

  explicit ReefBook(const std::string& tasks_json) {
    providertest::write_provider_book(
        book, bin, providertest::provider_script(kPersist, false), tasks_json,
        std::string(providertest::kContext),
        {{"wiki/sources/reef.md", "# Reef\n"}, {"docs/notes.md", "notes\n"}},
        {{"outcome.json",
          R"({"log_path":"log/1.md","updated_pages":["wiki/sources/reef.md"],"review_queued":true,)"
          R"("notify_vellmar":false,"evidence_id":"E7"})"}});
  }

  job::AnalysisRequest request() const {
    job::AnalysisRequest r =
        providertest::provider_step_request(book, suite + "/home", {{"extension_task_id", "t1"}});
    r.prompt = "Refresh the reef book";
    return r;
  }
};

constexpr std::string_view kOneTask =
    R"({"goal_id":"g1","goal":"Refresh","summary":"s","tasks":[{"id":"t1","title":"Own",)"
    R"("kind":"source_materialize","prompt":"Write the reef page","priority":1,)"
    R"("requires_review":false,"target_pages":["wiki/sources/reef.md"]}]})";

// A model that answers `replies` in turn (the last one again when they run out) and records its requests.
struct ScriptedModel {
  std::vector<std::string> replies{};
  std::vector<job::AnalysisRequest> seen{};

  job::AnalysisRunner runner() {
    return [this](const job::AnalysisRequest& r) {
      seen.push_back(r);
      std::string reply = replies.at(std::min(seen.size() - 1, replies.size() - 1));
      return ready(
          job::AnalysisExecution{.model = "m1",
                                 .content = reply,
                                 .conversation_id = "c1",
                                 .metadata = boost::json::object{{"job_id", "j1"}, {"step_id", "s1"}}});
    };
  }
};

TEST(ProviderTaskRunner, OneTaskEndToEndWithARepairTurn) {
  ReefBook reef{std::string(kOneTask)};
  const std::string& suite = reef.suite;
  const std::string& bin = reef.bin;

  ScriptedModel scripted{
      .replies = {
          "I wrote the page.",
          R"({"summary":"Materialised the reef page","artifacts":["wiki/sources/reef.md","wiki/missing.md",)"
          R"("wiki/../docs/notes.md","/etc/hosts.txt","docs/notes.md"," wiki/sources/reef.md "],"requires_review":true})"}};
  auto& seen = scripted.seen;
  auto& replies = scripted.replies;
  job::AnalysisRunner model = scripted.runner();
  job::AnalysisRequest request = reef.request();
  auto out = block_on(job::run_provider_task_analysis_runner(request, model));
  ASSERT_TRUE(out.ok()) << out.text();

  ASSERT_EQ(seen.size(), 2U);
  EXPECT_FALSE(seen[0].execution_mode);
  EXPECT_EQ(seen[0].step_prompt, "Refresh the reef book");
  EXPECT_EQ(seen[0].preferred_skills, std::vector<std::string>{"provider-task-execution"});
  EXPECT_NE(seen[0].prompt.find("Task: Materialize durable source pages\n"), std::string::npos)
      << seen[0].prompt;
  EXPECT_FALSE(seen[1].enable_tools);
  EXPECT_NE(seen[1].prompt.find("Previous invalid output:\nI wrote the page."), std::string::npos);

  auto persisted = platform::json::parse(read(bin + "/persisted.json"));
  EXPECT_EQ(platform::json::write(persisted.at("artifacts")), R"(["wiki/sources/reef.md"])");
  EXPECT_EQ(persisted.at("task_id").as_string(), "t1");
  EXPECT_TRUE(persisted.at("requires_review").as_bool());
  bool found = false;
  for (const auto& entry : fs::directory_iterator(suite + "/.ostrane/products/tarnwick/provider-task")) {
    found = entry.path().filename().string().starts_with("provider-result-run-1-s1-");
    EXPECT_EQ(
        fs::status(entry.path()).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  EXPECT_TRUE(found);

  const auto& execution = out.value();
  EXPECT_EQ(execution.model, "m1");
  EXPECT_EQ(execution.conversation_id, "c1");
  EXPECT_TRUE(execution.content.starts_with("# Extension Task Result\n\n## Task\n- id: t1\n"));
  EXPECT_TRUE(
      execution.content.ends_with("## Persisted Pages\n- wiki/sources/reef.md\n\n## Persist Outcome\n"
                                  "- evidence_id: E7\n- review_queued: true\n- notify_vellmar: false\n"
                                  "- log_path: log/1.md"));
  const auto& m = execution.metadata.as_object();
  EXPECT_EQ(m.at("job_id").as_string(), "j1");
  EXPECT_TRUE(m.at("run_id").is_null());
  EXPECT_EQ(m.at("execution_mode").as_string(), "provider");
  EXPECT_EQ(m.at("execution_target").as_string(), "reef-wiki");
  EXPECT_EQ(m.at("extension_persist_outcome").at("evidence_id").as_string(), "E7");

  // A reply that stays unreadable after the repair turn fails the step with the first parse error.
  replies = {"nothing", "still nothing"};
  seen.clear();
  auto failed = block_on(job::run_provider_task_analysis_runner(request, model));
  ASSERT_FALSE(failed.ok());
  std::string record_path = suite + "/.ostrane/products/tarnwick/provider-task/provider-failure-run-1-s1-";
  EXPECT_TRUE(failed.text().starts_with("Provider task analysis must return a JSON object (raw response: " +
                                        record_path))
      << failed.text();
  EXPECT_EQ(failed.text().find("; repair failed: "), std::string::npos);
  EXPECT_EQ(seen.size(), 2U);
  auto start = failed.text().find(record_path);
  auto record = platform::json::parse(read(failed.text().substr(start, failed.text().size() - start - 1)));
  EXPECT_EQ(
      platform::json::write(record),
      R"({"error":"Provider task analysis must return a JSON object; repair failed: Provider task analysis )"
      R"(must return a JSON object","task_id":"t1","task_title":"Materialize durable source pages",)"
      R"("conversation_id":"c1","model_name":"m1","raw_content":"nothing","usage":null,)"
      R"("metadata":{"job_id":"j1","step_id":"s1"}})");
}

TEST(ProviderTaskRunner, ABroadAnswerSplitsTheStepInsteadOfPersisting) {
  ReefBook reef{std::string(kOneTask)};
  ScriptedModel scripted{
      .replies = {
          R"(Too much for one turn. {"verdict":"needs_subplan","summary":"Two parts","suggested_substeps":[)"
          R"({"title":"Gather","prompt":"Collect notes"},{"title":"Write","kind":"job.analysis"}],)"
          R"("artifacts":["wiki/sources/reef.md"]})"}};
  auto request = reef.request();
  request.metadata =
      boost::json::object{{"extension_task_id", "t1"},
                          {"step_metadata", boost::json::object{{"disable_waiting_for_input", true}}}};

  auto out = block_on(job::run_provider_task_analysis_runner(request, scripted.runner()));
  ASSERT_TRUE(out.ok()) << out.text();
  EXPECT_EQ(scripted.seen.size(), 1U);
  EXPECT_FALSE(fs::exists(reef.bin + "/persisted.json"));
  EXPECT_EQ(
      out.value().content,
      R"({"verdict":"needs_subplan","summary":"Two parts","suggested_substeps":[{"title":"Gather",)"
      R"("prompt":"Collect notes","kind":null},{"title":"Write","prompt":"Write","kind":"job.analysis"}]})");
  EXPECT_EQ(platform::json::write(out.value().metadata),
            R"({"job_id":"j1","run_id":null,"step_id":"s1","execution_mode":"provider",)"
            R"("execution_target":"reef-wiki","extension_task_id":"t1","extension_task_kind":)"
            R"("source_materialize","extension_guardrail_verdict":"needs_subplan",)"
            R"("extension_guardrail_summary":"Two parts","execution_isolation":null,)"
            R"("role_runtime_contract":null,"disable_waiting_for_input":true,)"
            R"("best_effort_on_missing_input":null})");

  // Asking for a split without substeps, for the batch's only task, fails the step.
  scripted = {.replies = {R"({"summary":"This is too broad to do at once","artifacts":[]})"}};
  auto rejected = block_on(job::run_provider_task_analysis_runner(request, scripted.runner()));
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.text(),
            "Provider task t1 is too broad to execute directly and no executable substeps were provided: "
            "This is too broad to do at once");
  EXPECT_EQ(scripted.seen.size(), 1U);
  EXPECT_FALSE(fs::exists(reef.bin + "/persisted.json"));
}

}  // namespace
