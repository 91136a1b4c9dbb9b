// The load's filling of the delegate steps of parents left Running, and the rule for runs without an executor
// that then closes them: records written through a real store, then read by a new store over the same
// directory, loaded as a process loads it (job::RuntimeManager::load: the store, then the rule).
#include "job/subplan/delegate_reconcile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "job/engine/run_events.hpp"
#include "job/engine/runtime_manager.hpp"
#include "job/store/store.hpp"
#include "job/test_errors.hpp"
#include "job/time.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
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

// A store loaded as a process loads it; reached like the store itself.
struct Loaded {
  std::unique_ptr<job::RuntimeManager> manager;
  job::SystemStore* operator->() const { return &manager->store; }
  job::SystemStore& operator*() const { return manager->store; }
};

class DelegateReconcile : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  int case_ = 0;
  std::optional<job::JobTime> parent_started_ = 10;
  // Runs before the load of `load` (a process that holds the parent's run lock, say).
  std::function<void()> before_load_;
  std::string root() const { return dir_.file("jobs" + std::to_string(case_)); }
  std::vector<job::JobRunEvent> events_of(job::SystemStore& store, const std::string& run_id) {
    return block_on(store.list_run_events(run_id));
  }
  // A new process's load of the directory as it is.
  Loaded reload() {
    Loaded loaded{std::make_unique<job::RuntimeManager>(root())};
    block_on(loaded.manager->load());
    return loaded;
  }

  // Writes job "job" (workflow "wf" of the steps), parent run "p" with `status`, the step runs and the
  // children, then loads a new store over the directory.
  Loaded load(const std::vector<StepState>& steps, RunStatus status = RunStatus::Running,
              bool with_workflow = true) {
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
      parent.started_at = parent_started_;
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
    if (before_load_) before_load_();
    return reload();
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
  EXPECT_EQ(run->error, "child run failed");  // its failed step's
  EXPECT_EQ(run->finished_at, 110);
  // The fill never changes a child: the Running one nobody executes is the rule's, settled as interrupted.
  EXPECT_EQ(store->get_run("new")->summary, "Job execution interrupted");
  // Its end event is in its log, at its finish, before its record said it (a record never ends alone).
  auto events = events_of(*store, "p");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].event_type, "job.failed");
  EXPECT_EQ(events[0].status, RunStatus::Failed);
  EXPECT_EQ(events[0].timestamp, 110);
  EXPECT_EQ(events[0].message, "Recovered workflow failure from terminal delegate child runs");
  EXPECT_EQ(platform::json::write(events[0].data), R"({"recovered":true})");

  // A second load finds nothing more to do.
  auto again = reload();
  EXPECT_EQ(again->get_step_run("p", "d")->logs, step->logs);
  EXPECT_EQ(again->get_run("p")->finished_at, 110);
  EXPECT_EQ(events_of(*again, "p").size(), 1U);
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
  EXPECT_EQ(a->get_run("p")->error, "earlier");  // an end that names no error keeps the record's own
  EXPECT_EQ(a->get_run("p")->summary, "Recovered workflow completion from terminal delegate child runs");

  // An already terminal step run is never changed.
  auto b = load({{"d", "job.delegate", RunStatus::Succeeded, {{"f", RunStatus::Failed, 100, 400, "boom"}}}});
  EXPECT_EQ(b->get_step_run("p", "d")->logs, std::vector<std::string>{"started"});
  EXPECT_EQ(b->get_run("p")->status, RunStatus::Succeeded);
  EXPECT_EQ(b->get_run("p")->finished_at, 50);
  EXPECT_EQ(b->get_run("p")->summary, "Recovered workflow completion from terminal step runs");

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
  // A settled delegate step followed by a step without a record: the step is saved, and the run, which
  // did not end its steps, is settled as interrupted.
  auto a = load({{"d", "job.delegate", std::nullopt, {{"s", RunStatus::Succeeded, 100, 300, {}}}},
                 {"next", "job.analysis", std::nullopt, {}}});
  EXPECT_EQ(a->get_step_run("p", "d")->status, RunStatus::Succeeded);
  EXPECT_EQ(a->get_run("p")->status, RunStatus::Failed);
  EXPECT_EQ(a->get_run("p")->summary, "Job execution interrupted");

  // Failed before Cancelled.
  auto b = load({{"d", "job.delegate", std::nullopt, {{"c", RunStatus::Cancelled, 100, 300, {}}}},
                 {"e", "job.delegate", std::nullopt, {{"f", RunStatus::Failed, 100, 200, {}}}}});
  EXPECT_EQ(b->get_step_run("p", "d")->error, "child run cancelled");
  EXPECT_EQ(b->get_run("p")->status, RunStatus::Failed);
  EXPECT_EQ(b->get_run("p")->finished_at, 300);

  auto c = load({{"d", "job.delegate", std::nullopt, {{"c", RunStatus::Cancelled, 100, 300, {}}}}});
  EXPECT_EQ(c->get_run("p")->status, RunStatus::Cancelled);
  EXPECT_EQ(c->get_run("p")->summary, "Recovered workflow cancellation from terminal delegate child runs");

  // A workflow without a delegate step has nothing to fill: the rule closes it from its own step records.
  auto d2 = load({{"a", "job.analysis", RunStatus::Succeeded, {}}});
  EXPECT_EQ(d2->get_run("p")->status, RunStatus::Succeeded);
  EXPECT_EQ(d2->get_run("p")->summary, "Recovered workflow completion from terminal step runs");

  // A waiting parent and a definition without a workflow are left alone by the fill.
  auto e = load({{"d", "job.delegate", std::nullopt, {{"s", RunStatus::Succeeded, 100, 300, {}}}}},
                RunStatus::WaitingForInput);
  EXPECT_FALSE(e->get_step_run("p", "d"));
  EXPECT_EQ(e->get_run("p")->status, RunStatus::WaitingForInput);
  auto f = load({{"d", "job.delegate", std::nullopt, {{"s", RunStatus::Succeeded, 100, 300, {}}}}},
                RunStatus::Running, false);
  EXPECT_FALSE(f->get_step_run("p", "d"));
}

// The executor wrote the run's end event and died before its record said so: the log already holds the
// end, so the pass fills in the step and the rule settles the run from its log, with no second end.
TEST_F(DelegateReconcile, ARunWhoseLogHoldsItsEndGetsNoSecondEnd) {
  before_load_ = [this] {
    job::SystemStore writer(root());
    block_on(writer.append_run_event(job::JobRunEvent{
        "p", "job", "job.cancelled", 150, std::nullopt, RunStatus::Cancelled, "Stopped by the user", {}}));
  };
  auto store = load({{"d", "job.delegate", std::nullopt, {{"s", RunStatus::Succeeded, 100, 300, {}}}}});
  EXPECT_EQ(store->get_step_run("p", "d")->status, RunStatus::Succeeded);
  EXPECT_EQ(store->get_run("p")->status, RunStatus::Cancelled);
  EXPECT_EQ(store->get_run("p")->finished_at, 150);
  auto events = events_of(*store, "p");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].event_type, "job.cancelled");
}

// The finish time is the latest of the run's start and its steps' finishes as job times, which may be
// negative (the low 32 bits of epoch milliseconds); a run with no time recorded at all ends now. The log of
// the runs says what was settled.
TEST_F(DelegateReconcile, TheFinishIsARealJobTimeAndTheSettleIsLogged) {
  testsupport::TempDir logs;
  const std::string log_file = logs.file("job.log");
  auto previous = job::set_run_events_logger(
      internal::pino::logger("Job", internal::pino::Level::Info, internal::pino::Transport::file(log_file)));
  struct Case {
    const char* name;
    std::optional<job::JobTime> parent_started;
    std::optional<job::JobTime> child_started, child_finished;
    bool now;                        // the finish is now
    std::optional<job::JobTime> at;  // else this time
  };
  const std::vector<Case> cases = {
      {"negative times", -6000, -5500, -5000, false, -5000},
      {"a start after every finish", -100, -6000, -5000, false, -100},
      {"no time at all", std::nullopt, std::nullopt, std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parent_started_ = c.parent_started;
    const job::JobTime before = job::job_time_from_epoch_ms(job::epoch_ms_now());
    auto store = load({{"d",
                        "job.delegate",
                        std::nullopt,
                        {{"s", RunStatus::Succeeded, c.child_started, c.child_finished, {}}}}});
    auto run = store->get_run("p");
    ASSERT_TRUE(run && run->finished_at);
    EXPECT_EQ(run->status, RunStatus::Succeeded);
    if (c.now) {
      EXPECT_GE(job::job_time_diff(*run->finished_at, before), 0);
      EXPECT_LT(job::job_time_diff(*run->finished_at, before), 60000);
    } else {
      EXPECT_EQ(run->finished_at, c.at);
    }
    auto events = events_of(*store, "p");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].event_type, "job.completed");
    EXPECT_EQ(events[0].timestamp, *run->finished_at);
  }
  job::set_run_events_logger(previous);
  const std::string logged = std::filesystem::exists(log_file) ? testsupport::read_file(log_file) : "";
  std::size_t lines = 0;
  const std::string said =
      "Job run p had ended its steps while its record still said Running: Recovered "
      "workflow completion from terminal delegate child runs";
  for (auto at = logged.find(said); at != std::string::npos; at = logged.find(said, at + 1)) ++lines;
  EXPECT_EQ(lines, cases.size()) << logged;
}

// A parent run whose run lock another process holds is being executed there: the load leaves it, its
// delegate steps included, to that execution.
TEST_F(DelegateReconcile, ARunAnotherProcessHoldsIsLeftToIt) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = -1;
  before_load_ = [&] {
    const std::string lock = root() + "/runs/p/.run.lock";
    holder = ::fork();
    if (holder == 0) {
      int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
      struct flock region{};
      region.l_type = F_WRLCK;
      region.l_whence = SEEK_SET;
      char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &region) == 0) ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    char ok = '0';
    (void)!::read(ready[0], &ok, 1);
    EXPECT_EQ(ok, '1');
  };
  auto held = load({{"d", "job.delegate", std::nullopt, {{"s", RunStatus::Succeeded, 100, 300, {}}}}});
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(held->get_run("p")->status, RunStatus::Running);
  EXPECT_FALSE(held->get_step_run("p", "d"));
  EXPECT_TRUE(events_of(*held, "p").empty());
  // Once its executor is gone, the next load settles it.
  EXPECT_EQ(reload()->get_run("p")->status, RunStatus::Succeeded);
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
  job::RuntimeManager failing(root());
  const std::string error = jobtest::error_text_of([&] { block_on(failing.load()); });
  EXPECT_NE(error.find(blocker), std::string::npos) << (error.empty() ? "the load succeeded" : error);
  EXPECT_EQ(failing.store.get_run("p")->status, RunStatus::Running);
  std::filesystem::remove_all(blocker);
  EXPECT_EQ(reload()->get_run("p")->status, RunStatus::Succeeded);
}

}  // namespace
