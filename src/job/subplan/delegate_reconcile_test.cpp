// The load's settling of parents left Running on delegate steps: records written through a real store,
// then read by a new store over the same directory.
#include "job/subplan/delegate_reconcile.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "job/store/store.hpp"
#include "job/test_errors.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "support/run.hpp"

namespace {

using job::RunStatus;
using platform::block_on;

struct Child {
  std::string id;
  RunStatus status;
  std::optional<job::JobTime> started_at, finished_at;
  std::optional<std::string> error;
};

struct StepState {
  std::string id;
  std::string kind = "job.delegate";
  std::optional<RunStatus> step_run;  // the stored step run's status, if any
  std::vector<Child> children;
};

class DelegateReconcile : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  int case_ = 0;
  std::string root() const { return dir_.file("jobs" + std::to_string(case_)); }

  // Writes job "job" (workflow "wf" of the steps), parent run "p" with `status`, the step runs and the
  // children, then loads a new store over the directory.
  std::unique_ptr<job::SystemStore> load(const std::vector<StepState>& steps,
                                         RunStatus status = RunStatus::Running, bool with_workflow = true) {
    ++case_;
    {
      job::SystemStore store(root());
      job::JobDefinition d;
      d.id = "job";
      d.kind = "job.proposal";
      if (with_workflow) d.workflow_id = "wf";
      block_on(store.save_definition(d));
      job::JobDefinition child_job;
      child_job.id = "child.job";
      child_job.kind = "job.proposal";
      block_on(store.save_definition(child_job));
      std::vector<job::WorkflowStepDefinition> defs;
      for (const auto& s : steps) defs.push_back({s.id, s.kind, boost::json::object(), std::nullopt});
      block_on(store.save_workflow(job::WorkflowDefinition{"wf", "job.proposal", defs, {}}));
      job::JobRun parent;
      parent.id = "p";
      parent.job_id = "job";
      parent.status = status;
      parent.started_at = 10;
      parent.error = "earlier";
      block_on(store.save_run(parent));
      for (const auto& s : steps) {
        if (s.step_run) {
          job::JobStepRun sr;
          sr.id = "p:" + s.id;
          sr.run_id = "p";
          sr.step_id = s.id;
          sr.status = *s.step_run;
          sr.started_at = 20;
          sr.finished_at =
              job::run_status_is_terminal(*s.step_run) ? std::optional<job::JobTime>(50) : std::nullopt;
          sr.metrics = boost::json::object{{"m", 1}};
          sr.logs = {"started"};
          sr.output = boost::json::object{{"kept", true}};
          sr.error = "waiting";
          block_on(store.save_step_run(sr));
        }
        for (const auto& c : s.children) {
          job::JobRun child;
          child.id = c.id;
          child.job_id = "child.job";
          child.parent_run_id = "p";
          child.parent_step_id = s.id;
          child.depth = 1;
          child.status = c.status;
          child.started_at = c.started_at;
          child.finished_at = c.finished_at;
          child.error = c.error;
          block_on(store.save_run(child));
        }
      }
      block_on(store.flush());
    }
    auto loaded = std::make_unique<job::SystemStore>(root());
    block_on(loaded->load());
    return loaded;
  }
};

TEST_F(DelegateReconcile, TheNewestTerminalChildSettlesTheStepAndTheRunCloses) {
  auto store = load(
      {{"d",
        "job.delegate",
        std::nullopt,
        {{"old", RunStatus::Failed, 100, 110, std::nullopt}, {"new", RunStatus::Running, 200, {}, {}}}}});
  auto step = store->get_step_run("p", "d");
  ASSERT_TRUE(step);
  EXPECT_EQ(step->status, RunStatus::Failed);
  EXPECT_EQ(step->summary, "Recovered delegate failure from child run old");
  EXPECT_EQ(step->error, "child run failed");
  EXPECT_EQ(step->logs, std::vector<std::string>{"reconciled from child run old status \"Failed\""});
  EXPECT_EQ(step->started_at, 100);
  EXPECT_EQ(step->finished_at, 110);
  EXPECT_EQ(platform::json::write(*step->output),
            R"({"status":"completed","child_job_id":"child.job","child_run_id":"old"})");
  auto run = store->get_run("p");
  EXPECT_EQ(run->status, RunStatus::Failed);
  EXPECT_EQ(run->summary, "Recovered workflow failure from terminal delegate child runs");
  EXPECT_EQ(run->error, "delegate child run failed");
  EXPECT_EQ(run->finished_at, 110);
  EXPECT_EQ(store->get_run("new")->status, RunStatus::Running);  // children are never changed

  // A second load finds nothing more to do.
  job::SystemStore again(root());
  block_on(again.load());
  EXPECT_EQ(again.get_step_run("p", "d")->logs, step->logs);
  EXPECT_EQ(again.get_run("p")->finished_at, 110);
}

TEST_F(DelegateReconcile, ChoosingTheChildAndKeepingWhatIsSettled) {
  // The larger time key wins; a child without finished_at is ordered by started_at.
  auto a = load({{"d",
                  "job.delegate",
                  std::nullopt,
                  {{"f", RunStatus::Failed, 100, 200, "boom"},
                   {"s", RunStatus::Succeeded, 100, 300, {}},
                   {"c", RunStatus::Cancelled, 250, {}, {}}}}});
  EXPECT_EQ(a->get_step_run("p", "d")->summary, "Recovered delegate completion from child run s");
  EXPECT_EQ(a->get_run("p")->status, RunStatus::Succeeded);
  EXPECT_EQ(a->get_run("p")->error, std::nullopt);
  EXPECT_EQ(a->get_run("p")->summary, "Recovered workflow completion from terminal delegate child runs");

  // An already terminal step run is never changed.
  auto b = load({{"d", "job.delegate", RunStatus::Succeeded, {{"f", RunStatus::Failed, 100, 400, "boom"}}}});
  EXPECT_EQ(b->get_step_run("p", "d")->logs, std::vector<std::string>{"started"});
  EXPECT_EQ(b->get_run("p")->status, RunStatus::Succeeded);
  EXPECT_EQ(b->get_run("p")->finished_at, 50);

  // A waiting step run keeps its identity, logs and output; its error is dropped for a succeeded child.
  auto c =
      load({{"d", "job.delegate", RunStatus::WaitingForInput, {{"s", RunStatus::Succeeded, 100, 300, {}}}}});
  auto step = c->get_step_run("p", "d");
  EXPECT_EQ(step->status, RunStatus::Succeeded);
  EXPECT_EQ(step->logs,
            (std::vector<std::string>{"started", "reconciled from child run s status \"Succeeded\""}));
  EXPECT_EQ(platform::json::write(*step->output), R"({"kept":true})");
  EXPECT_EQ(step->error, std::nullopt);
  EXPECT_EQ(step->started_at, 20);
  EXPECT_EQ(platform::json::write(step->metrics), R"({"m":1})");

  // A failed child's own error is the step's error.
  auto d = load({{"d", "job.delegate", std::nullopt, {{"f", RunStatus::Failed, 100, 200, "boom"}}}});
  EXPECT_EQ(d->get_step_run("p", "d")->error, "boom");
}

TEST_F(DelegateReconcile, TheRunClosesOnlyWhenEveryStepEnded) {
  // A settled delegate step followed by a step without a record: the step is saved, the run stays Running.
  auto a = load({{"d", "job.delegate", std::nullopt, {{"s", RunStatus::Succeeded, 100, 300, {}}}},
                 {"next", "job.analysis", std::nullopt, {}}});
  EXPECT_EQ(a->get_step_run("p", "d")->status, RunStatus::Succeeded);
  EXPECT_EQ(a->get_run("p")->status, RunStatus::Running);

  // Failed before Cancelled.
  auto b = load({{"d", "job.delegate", std::nullopt, {{"c", RunStatus::Cancelled, 100, 300, {}}}},
                 {"e", "job.delegate", std::nullopt, {{"f", RunStatus::Failed, 100, 200, {}}}}});
  EXPECT_EQ(b->get_step_run("p", "d")->error, "child run cancelled");
  EXPECT_EQ(b->get_run("p")->status, RunStatus::Failed);
  EXPECT_EQ(b->get_run("p")->finished_at, 300);

  auto c = load({{"d", "job.delegate", std::nullopt, {{"c", RunStatus::Cancelled, 100, 300, {}}}}});
  EXPECT_EQ(c->get_run("p")->status, RunStatus::Cancelled);
  EXPECT_EQ(c->get_run("p")->error, "delegate child run cancelled");

  // No steps at all: closed as Succeeded at 0.
  auto d = load({});
  EXPECT_EQ(d->get_run("p")->status, RunStatus::Succeeded);
  EXPECT_EQ(d->get_run("p")->finished_at, 0);

  // A waiting parent and a definition without a workflow are left alone.
  auto e = load({{"d", "job.delegate", std::nullopt, {{"s", RunStatus::Succeeded, 100, 300, {}}}}},
                RunStatus::WaitingForInput);
  EXPECT_FALSE(e->get_step_run("p", "d"));
  EXPECT_EQ(e->get_run("p")->status, RunStatus::WaitingForInput);
  auto f = load({{"d", "job.delegate", std::nullopt, {{"s", RunStatus::Succeeded, 100, 300, {}}}}},
                RunStatus::Running, false);
  EXPECT_FALSE(f->get_step_run("p", "d"));
  EXPECT_EQ(f->get_run("p")->status, RunStatus::Running);
}

TEST_F(DelegateReconcile, AFailingSaveFailsTheLoadAndWritesNothingElse) {
  auto first = load({{"d", "job.delegate", std::nullopt, {{"s", RunStatus::Succeeded, 100, 300, {}}}}},
                    RunStatus::WaitingForInput);
  // Make it Running again on disk, with the parent's steps directory unwritable.
  job::JobRun parent = *first->get_run("p");
  parent.status = RunStatus::Running;
  block_on(first->save_run(parent));
  block_on(first->flush());
  // A directory where the step run's file goes: the step run cannot be written.
  std::string blocker = first->step_meta_file("p", "d");
  std::filesystem::create_directories(blocker);
  testsupport::write_file(blocker + "/keep", "x");
  job::SystemStore store(root());
  const std::string error = jobtest::error_text_of([&] { block_on(store.load()); });
  EXPECT_NE(error.find(blocker), std::string::npos) << (error.empty() ? "the load succeeded" : error);
  EXPECT_EQ(store.get_run("p")->status, RunStatus::Running);
  job::SystemStore after(root());
  std::filesystem::remove_all(blocker);
  block_on(after.load());
  EXPECT_EQ(after.get_run("p")->status, RunStatus::Succeeded);
}

}  // namespace
