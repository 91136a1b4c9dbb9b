#pragma once
// The fixture of the workflow engine and run lifecycle tests: a real job store and run manager in a
// temporary directory, real git under a temporary HOME (GIT_CONFIG_NOSYSTEM=1, CI cleared), a fake clock,
// a sleeper that records its waits, step handlers that answer from a script and record what they were
// given, and a workspace hook that records the store at every checkpoint.
//
// Steps of kind "test.step" answer from `script[step id]`, one answer per call (an exhausted script
// succeeds with the output {"step": <id>}). Every workspace checkpoint appends a line to checkpoints.txt in
// the run workspace first (the way the memory refresh changes the tree), so every checkpoint commits.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job/engine/engine.hpp"
#include "job/engine/run_events.hpp"
#include "job/engine/run_workspace.hpp"
#include "job/engine/runtime_manager.hpp"
#include "job/test_env.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace enginetest {

using job::JobRun;
using job::JobStepRun;
using job::RunStatus;
using platform::block_on;

// One scripted answer of a step handler.
struct Answer {
  enum class Kind : std::uint8_t { Succeed, Fail, Raise };
  Kind kind = Kind::Succeed;
  std::string text;  // the error message, the raised Failure's message, or the summary when not empty
  boost::json::value output;
  std::vector<std::string> logs;
};
inline Answer succeed(boost::json::value output, std::string summary = {},
                      std::vector<std::string> logs = {}) {
  return {Answer::Kind::Succeed, std::move(summary), std::move(output), std::move(logs)};
}
inline Answer fail(std::string message) { return {Answer::Kind::Fail, std::move(message), nullptr, {}}; }
inline Answer raise(std::string message) { return {Answer::Kind::Raise, std::move(message), nullptr, {}}; }

// What a handler was called with, and the step's stored record at that moment.
struct Call {
  job::WorkflowStepContext context;
  std::optional<JobStepRun> stored;
};

inline job::WorkflowStepDefinition step(std::string id, std::optional<job::RetryPolicy> policy = {},
                                        boost::json::value config = boost::json::object(),
                                        std::string kind = "test.step") {
  return {std::move(id), std::move(kind), std::move(config), policy};
}

inline platform::Task<void> done() { co_return; }
inline platform::Task<void> raising(std::string message) {
  throw platform::Failure(message);
  co_return;
}

class EngineHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_env_.save({"HOME", "GIT_CONFIG_NOSYSTEM", "CI"});
    jobtest::use_git_home(dir_.file("home"));
    ::unsetenv("CI");
    saved_services_ = job::run_workspace_services();
    job::run_workspace_services().refresh_memory = [this](job::SystemStore& store, const job::JobDefinition&,
                                                          const JobRun& run) {
      return on_checkpoint(store, run);
    };
  }
  void TearDown() override {
    job::run_workspace_services() = saved_services_;
    saved_env_.restore();
  }

  // ---- the job ----

  // Starts a case of a table afresh: a new store and workspace root, nothing recorded, no stop asked.
  void fresh_case() {
    ++case_;
    manager_ = std::make_unique<job::RuntimeManager>(case_dir() + "/jobs");
    definition_ = {};
    sleeps.clear();
    script.clear();
    calls.clear();
    during_step = nullptr;
    cancel = force_stop = false;
    checkpoint_step_runs.clear();
    raise_at_checkpoint = nullptr;
  }
  std::string case_dir() const { return dir_.file("case" + std::to_string(case_)); }
  job::RuntimeManager& manager() { return *manager_; }
  const job::RuntimeManager& manager() const { return *manager_; }

  // Registers job "job" (workflow "wf" of `steps`) and creates its Pending run "r1".
  void define(std::vector<job::WorkflowStepDefinition> steps, boost::json::object config = {},
              std::string kind = "job.proposal") {
    config["workspace"] = case_dir() + "/suite";
    definition_.id = "job";
    definition_.kind = std::move(kind);
    definition_.config = std::move(config);
    definition_.workflow_id = "wf";
    block_on(manager().register_definition(definition_));
    block_on(
        manager().register_workflow(job::WorkflowDefinition{"wf", "job.proposal", std::move(steps), {}}));
    job::OrText<JobRun> created =
        block_on(manager().create_run("r1", "job", job::TriggerSource::manual(), now()));
    ASSERT_TRUE(created.ok()) << created.text();
  }
  // Prepares r1's workspace (a git repository with its first commit); returns its directory.
  std::string prepare() {
    JobRun prepared =
        block_on(job::prepare_run_workspace(manager().store, definition_, *manager().store.get_run("r1")));
    return prepared.workspace_dir.value_or("");
  }

  job::WorkflowEngine engine() {
    job::WorkflowEngine e(manager());
    e.sleeper = [this](std::int32_t ms) {
      sleeps.push_back(ms);
      return done();
    };
    e.register_handler(
        {"test.step", [this](job::WorkflowStepContext context) { return answer(std::move(context)); }});
    return e;
  }
  job::OrText<job::WorkflowRunOutcome> execute(std::optional<std::string> resume_instruction = {}) {
    job::WorkflowEngine e = engine();
    return block_on(e.execute_run("r1", now, std::move(resume_instruction), control()));
  }
  job::WorkflowExecutionControl control() {
    return job::WorkflowExecutionControl([this] { return cancel; }, [this] { return force_stop; });
  }

  // ---- what happened ----

  JobRun run() const { return manager().store.get_run("r1").value_or(JobRun{}); }
  std::vector<job::JobRunEvent> events() { return block_on(manager().store.list_run_events("r1")); }
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.event_type);
    return out;
  }
  // How many of the events end the run ("job.completed", "job.failed", "job.cancelled").
  long end_events() {
    long n = 0;
    for (const auto& type : event_types())
      if (type == "job.completed" || type == "job.failed" || type == "job.cancelled") ++n;
    return n;
  }
  // Each event as "type|step id|status|message|data" ("-" for an absent step id or status), in log order.
  std::vector<std::string> event_lines() {
    std::vector<std::string> out;
    for (const auto& e : events())
      out.push_back(e.event_type + "|" + e.step_id.value_or("-") + "|" +
                    (e.status ? job::run_status_name(*e.status) : "-") + "|" + e.message + "|" +
                    platform::json::write(e.data));
    return out;
  }
  // Each stored step run of r1 as "step id|status|retry count|logs joined by " / ".
  std::vector<std::string> step_run_lines() const {
    std::vector<std::string> out;
    for (const auto& s : manager().store.list_step_runs("r1")) {
      std::string logs;
      for (const auto& line : s.logs) logs += (logs.empty() ? "" : " / ") + line;
      out.push_back(s.step_id + "|" + job::run_status_name(s.status) + "|" + std::to_string(s.retry_count) +
                    "|" + logs);
    }
    return out;
  }
  // Commit subjects of the run workspace, oldest first.
  static std::vector<std::string> commits(const std::string& workspace) {
    testsupport::RunOptions options;
    options.env["CI"] = std::nullopt;
    testsupport::RunResult r =
        testsupport::run({"git", "-C", workspace, "log", "--reverse", "--format=%s"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < r.out.size()) {
      std::size_t end = r.out.find('\n', start);
      if (end == std::string::npos) end = r.out.size();
      out.push_back(r.out.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  std::size_t calls_of(const std::string& step_id) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.context.step.id == step_id ? 1 : 0;
    return n;
  }

  testsupport::TempDir dir_;
  int case_ = 0;
  std::unique_ptr<job::RuntimeManager> manager_ = std::make_unique<job::RuntimeManager>(case_dir() + "/jobs");
  job::JobDefinition definition_;

  job::JobTime clock = 1000;  // each reading advances it by 10
  std::function<job::JobTime()> now = [this] { return clock += 10; };
  std::vector<std::int32_t> sleeps;
  std::map<std::string, std::deque<Answer>> script;
  std::vector<Call> calls;
  // Runs inside every handler call before it answers (to request a stop while a step runs).
  std::function<void(const job::WorkflowStepContext&)> during_step;
  bool cancel = false, force_stop = false;

  // Every checkpoint: the run's step runs at that moment.
  std::vector<std::vector<JobStepRun>> checkpoint_step_runs;
  // When set, the checkpoint raises Failure(this text) once this returns true for the store.
  std::function<bool(const job::SystemStore&)> raise_at_checkpoint;
  std::string raise_text = "memory refresh failed";

 private:
  platform::Task<job::WorkflowStepAnswer> answer(job::WorkflowStepContext context) {
    calls.push_back({context, manager().store.get_step_run(context.run.id, context.step.id)});
    if (during_step) during_step(context);
    std::deque<Answer>& queue = script[context.step.id];
    Answer a = queue.empty() ? succeed(boost::json::object{{"step", context.step.id}}) : queue.front();
    if (!queue.empty()) queue.pop_front();
    if (a.kind == Answer::Kind::Raise) throw platform::Failure(a.text);
    if (a.kind == Answer::Kind::Fail) co_return job::WorkflowStepAnswer::refused(a.text);
    co_return job::WorkflowStepResult(a.output, a.text.empty() ? std::nullopt : std::optional(a.text),
                                      boost::json::object{{"calls", calls.size()}}, a.logs);
  }

  platform::Task<void> on_checkpoint(const job::SystemStore& store, const JobRun& run) {
    checkpoint_step_runs.push_back(store.list_step_runs(run.id));
    if (run.workspace_dir) {
      std::string file = *run.workspace_dir + "/checkpoints.txt";
      std::string before = std::filesystem::exists(file) ? testsupport::read_file(file) : "";
      testsupport::write_file(file, before + std::to_string(checkpoint_step_runs.size()) + "\n");
    }
    if (raise_at_checkpoint && raise_at_checkpoint(store)) {
      raise_at_checkpoint = nullptr;
      return raising(raise_text);
    }
    return done();
  }

  jobtest::SavedEnvironment saved_env_;
  job::RunWorkspaceServices saved_services_;
};

}  // namespace enginetest
