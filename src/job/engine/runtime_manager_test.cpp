#include "job/engine/runtime_manager.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "job/engine/run_events.hpp"
#include "job/engine/run_lock.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using job::CheckpointRecord;
using job::JobRun;
using job::JobTime;
using job::RunStatus;
using platform::block_on;

job::JobDefinition definition(const std::string& id, std::optional<std::int32_t> interval_minutes = {},
                              std::optional<job::RetryPolicy> retry = {}) {
  job::JobDefinition d;
  d.id = id;
  d.kind = "job.proposal";
  d.config = boost::json::object();
  if (interval_minutes) d.schedule = job::SchedulePolicy{"interval", interval_minutes, std::nullopt};
  d.retry_policy = retry;
  d.workflow_id = "wf";
  return d;
}

class RuntimeManagerTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_.file("jobs"); }

  JobRun create(const std::string& run_id, const std::string& job_id, JobTime now) {
    job::OrText<JobRun> created =
        block_on(manager.create_run(run_id, job_id, job::TriggerSource::manual(), now));
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.text());
    return created.ok() ? created.value() : JobRun{};
  }
  std::string refusal_of(const std::string& run_id, const std::string& job_id) {
    job::OrText<JobRun> created =
        block_on(manager.create_run(run_id, job_id, job::TriggerSource::manual(), 1));
    return created.ok() ? "created" : created.text();
  }
  CheckpointRecord checkpoint(const std::string& job_id) const {
    std::optional<CheckpointRecord> c = manager.checkpoints.get(job_id);
    EXPECT_TRUE(c) << job_id;
    return c.value_or(CheckpointRecord{});
  }
  // Marks the job's active entry as a fresh run `run_id` would (an execution that has started).
  JobRun started(const std::string& run_id, const std::string& job_id, JobTime now) {
    create(run_id, job_id, now);
    return *block_on(manager.mark_run_started(run_id, now));
  }

  testsupport::TempDir dir_;
  job::RuntimeManager manager{root()};
};

TEST_F(RuntimeManagerTest, CreateRunRefusesAnActiveJobOrAMissingDefinitionAndWritesNothing) {
  block_on(manager.register_definition(definition("build")));
  EXPECT_EQ(refusal_of("r0", "ghost"), "Unknown job definition: ghost");

  JobRun run = create("r1", "build", 1000);
  EXPECT_EQ(run.status, RunStatus::Pending);
  EXPECT_EQ(run.attempt, 1);
  EXPECT_FALSE(run.started_at);
  EXPECT_EQ(manager.active_run_id("build"), "r1");  // a created run holds its job
  EXPECT_EQ(refusal_of("r2", "build"), "Job build already has an active run");

  // The active check comes first: a job held by a run is refused even after its definition is gone.
  manager.active_runs.set("ghost", "x");
  EXPECT_EQ(refusal_of("r3", "ghost"), "Job ghost already has an active run");

  for (const char* id : {"r0", "r2", "r3"}) {
    EXPECT_FALSE(manager.store.get_run(id)) << id;
    EXPECT_FALSE(fs::exists(manager.store.run_dir(id))) << id;
  }
  EXPECT_FALSE(manager.checkpoints.get("ghost"));
  CheckpointRecord c = checkpoint("build");
  EXPECT_EQ(c.last_triggered_at, 1000);
  EXPECT_EQ(c.last_run_id, "r1");
  EXPECT_EQ(c.retry_attempts, 0);
  EXPECT_FALSE(c.last_started_at);
  EXPECT_TRUE(fs::exists(manager.checkpoints.checkpoint_file("build")));
}

TEST_F(RuntimeManagerTest, TwoConcurrentCreationsOfOneJobGiveOneRun) {
  block_on(manager.register_definition(definition("build")));
  std::vector<std::string> answers;
  auto attempt = [](job::RuntimeManager* m, std::string id,
                    std::vector<std::string>* out) -> platform::Task<void> {
    job::OrText<JobRun> r = co_await m->create_run(std::move(id), "build", job::TriggerSource::manual(), 5);
    out->push_back(r.ok() ? "created " + r.value().id : r.text());
  };
  auto both = [](job::RuntimeManager* m, std::vector<std::string>* out,
                 decltype(attempt) one) -> platform::Task<void> {
    platform::TaskGroup group;
    group.spawn(one(m, "a", out));
    group.spawn(one(m, "b", out));
    co_await group.wait();
  };
  block_on(both(&manager, &answers, attempt));
  ASSERT_EQ(answers.size(), 2U);
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers[0], "Job build already has an active run");
  EXPECT_EQ(answers[1], "created a");
  EXPECT_EQ(manager.store.list_runs().size(), 1U);

  // The same through the tick: the run created by the first call keeps the schedule from firing twice.
  block_on(manager.register_definition(definition("nightly", 60)));
  int ids = 0;
  auto next_id = [&] { return "tick-" + std::to_string(++ids); };
  EXPECT_EQ(block_on(manager.trigger_due_definitions(10, next_id)).size(), 1U);
  EXPECT_EQ(block_on(manager.trigger_due_definitions(10 + 3600000, next_id)).size(), 0U);
}

// The run's record commits its creation. When it cannot be written, nothing of the run stays (no file, no
// map entry), the job is released and the failure raised; once it is written, a failed checkpoint write
// does not undo the run: it is given and holds its job, and the checkpoint's stamp waits in the map for the
// next save of the file.
TEST_F(RuntimeManagerTest, TheRunsRecordCommitsItsCreation) {
  block_on(manager.register_definition(definition("build")));
  // A regular file where a directory belongs makes a write there fail.
  auto block = [](const std::string& dir) {
    fs::remove_all(dir);
    testsupport::write_file(dir, "");
  };
  block(manager.store.runs_dir());
  EXPECT_ANY_THROW(block_on(manager.create_run("r0", "build", job::TriggerSource::manual(), 1)));
  EXPECT_FALSE(manager.is_job_active("build"));
  EXPECT_FALSE(manager.store.get_run("r0"));
  EXPECT_FALSE(manager.checkpoints.get("build"));
  fs::remove(manager.store.runs_dir());

  block(manager.checkpoints.directory());
  EXPECT_EQ(create("r1", "build", 3).id, "r1");
  EXPECT_EQ(manager.active_run_id("build"), "r1");
  EXPECT_EQ(
      JobRun::from_json(platform::json::parse(testsupport::read_file(manager.store.run_meta_file("r1"))))
          .status,
      RunStatus::Pending);
  EXPECT_EQ(checkpoint("build").last_run_id, "r1");
  EXPECT_EQ(checkpoint("build").last_triggered_at, 3);
  fs::remove(manager.checkpoints.directory());
  EXPECT_EQ(refusal_of("r2", "build"), "Job build already has an active run");
  // The run's next change writes the checkpoint, the creation's stamp in it.
  ASSERT_TRUE(block_on(manager.mark_run_started("r1", 4)));
  CheckpointRecord stored = CheckpointRecord::from_json(
      platform::json::parse(testsupport::read_file(manager.checkpoints.checkpoint_file("build"))));
  EXPECT_EQ(stored.last_run_id, "r1");
  EXPECT_EQ(stored.last_triggered_at, 3);
  EXPECT_EQ(stored.last_started_at, 4);
}

// A change of a run writes its record, the job's checkpoint and the events handed to it together. When the
// checkpoint write fails, the record stays saved, the active-run map changes, the checkpoint map holds the
// stamp (as save_checkpoint's map-first rule has it) and the failure is raised; a start's event is not
// appended, while a finish's end event is, as it goes to the log before the record that says the run ended.
TEST_F(RuntimeManagerTest, AFailedCheckpointWriteKeepsTheRecordAndItsEndEvent) {
  block_on(manager.register_definition(definition("build")));
  auto event = [](const std::string& run_id, const std::string& type) {
    return job::JobRunEvent{
        run_id, "build", type, 7, std::nullopt, RunStatus::Running, type, boost::json::object()};
  };
  auto finish = [&](const std::string& run_id) {
    return manager.finish_run_with_status(run_id, RunStatus::Succeeded, 6, "done", std::nullopt,
                                          {event(run_id, "job.completed")});
  };
  struct Case {
    const char* name;
    std::function<platform::Task<std::optional<JobRun>>()> change;
    RunStatus stored;
    bool active;
    std::vector<job::JobRunEvent> logged;
  };
  const std::vector<Case> cases = {
      {"start",
       [&] { return manager.mark_run_started("r1", 5, {event("r1", "job.started")}); },
       RunStatus::Running,
       true,
       {}},
      {"finish", [&] { return finish("r1"); }, RunStatus::Succeeded, false, {event("r1", "job.completed")}},
  };
  create("r1", "build", 1);
  const std::string blocked = manager.checkpoints.directory();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(blocked);
    testsupport::write_file(blocked, "");
    EXPECT_ANY_THROW(block_on(c.change()));
    EXPECT_EQ(
        JobRun::from_json(platform::json::parse(testsupport::read_file(manager.store.run_meta_file("r1"))))
            .status,
        c.stored);
    EXPECT_EQ(manager.is_job_active("build"), c.active);
    EXPECT_EQ(checkpoint("build").last_run_id, "r1");
    EXPECT_EQ(block_on(manager.store.list_run_events("r1")), c.logged);
    fs::remove(blocked);
  }
  // Unblocked, the same change of another run writes all three.
  create("r2", "build", 2);
  ASSERT_TRUE(block_on(finish("r2")));
  EXPECT_EQ(block_on(manager.store.list_run_events("r2")),
            std::vector<job::JobRunEvent>{event("r2", "job.completed")});
  CheckpointRecord stored = CheckpointRecord::from_json(
      platform::json::parse(testsupport::read_file(manager.checkpoints.checkpoint_file("build"))));
  EXPECT_EQ(stored, checkpoint("build"));
  EXPECT_EQ(stored.last_completed_at, 6);
  EXPECT_EQ(stored.last_run_id, "r2");
}

TEST_F(RuntimeManagerTest, StartingAndResumingFollowTheirFieldRules) {
  block_on(manager.register_definition(definition("build")));
  JobRun failed = create("r1", "build", 100);
  failed.status = RunStatus::Failed;
  failed.started_at = 200;
  failed.finished_at = 300;
  failed.summary = "Workflow step s failed";
  failed.error = "boom";
  block_on(manager.store.save_run(failed));

  JobRun restarted = *block_on(manager.mark_run_started("r1", 400));
  EXPECT_EQ(restarted.status, RunStatus::Running);
  EXPECT_EQ(restarted.started_at, 400);
  EXPECT_EQ(restarted.finished_at, 300);
  EXPECT_EQ(restarted.summary, "Workflow step s failed");
  EXPECT_EQ(restarted.error, "boom");
  EXPECT_EQ(manager.active_run_id("build"), "r1");
  EXPECT_EQ(checkpoint("build").last_started_at, 400);
  EXPECT_EQ(checkpoint("build").last_triggered_at, 100);

  JobRun resumed = *block_on(manager.mark_run_resumed("r1", 500));
  EXPECT_EQ(resumed.started_at, 400);  // the first start stays
  EXPECT_FALSE(resumed.finished_at);
  EXPECT_FALSE(resumed.summary);
  EXPECT_FALSE(resumed.error);
  EXPECT_EQ(checkpoint("build").last_started_at, 500);

  // Unknown ids change nothing.
  auto before = manager.store.list_runs();
  EXPECT_FALSE(block_on(manager.mark_run_started("nope", 600)));
  EXPECT_FALSE(block_on(manager.mark_run_resumed("nope", 600)));
  EXPECT_FALSE(block_on(manager.finish_run_with_status("nope", RunStatus::Failed, 600)));
  EXPECT_EQ(manager.store.list_runs(), before);
  EXPECT_EQ(checkpoint("build").last_started_at, 500);
  EXPECT_EQ(manager.active_run_id("build"), "r1");
}

// A start from a copy of the run older than its file (another process started it since this one read
// it): nothing is written, the file keeps the other start.
TEST_F(RuntimeManagerTest, AStartFromAnOlderCopyOfTheRunIsRefused) {
  block_on(manager.register_definition(definition("build")));
  create("r1", "build", 100);
  job::RuntimeManager other{root()};
  block_on(other.load());
  ASSERT_TRUE(block_on(other.mark_run_started("r1", 200)));

  EXPECT_FALSE(block_on(manager.mark_run_started("r1", 300)));
  JobRun on_disk =
      JobRun::from_json(platform::json::parse(testsupport::read_file(manager.store.run_meta_file("r1"))));
  EXPECT_EQ(on_disk.status, RunStatus::Running);
  EXPECT_EQ(on_disk.started_at, 200);
}

TEST_F(RuntimeManagerTest, FirstStampsWithoutACheckpointTakeTheirTimesFromTheRun) {
  block_on(manager.register_definition(definition("build")));
  JobRun run;
  run.id = "r1";
  run.job_id = "build";
  run.started_at = 42;
  block_on(manager.store.save_run(run));

  block_on(manager.mark_run_resumed("r1", 50));  // a new checkpoint triggered at the run's first start
  EXPECT_EQ(checkpoint("build").last_triggered_at, 42);
  EXPECT_EQ(checkpoint("build").last_started_at, 50);

  job::RuntimeManager other(dir_.file("other"));
  block_on(other.register_definition(definition("build")));
  block_on(other.store.save_run(run));
  block_on(other.finish_run_with_status("r1", RunStatus::Failed, 70));
  CheckpointRecord c = *other.checkpoints.get("build");
  EXPECT_EQ(c.last_triggered_at, 42);
  EXPECT_EQ(c.last_started_at, 42);
  EXPECT_EQ(c.last_completed_at, 70);
  EXPECT_FALSE(c.last_success_at);
  EXPECT_EQ(c.retry_attempts, 0);

  job::RuntimeManager third(dir_.file("third"));
  block_on(third.register_definition(definition("build")));
  block_on(third.store.save_run(run));
  block_on(third.mark_run_started("r1", 80));
  EXPECT_EQ(third.checkpoints.get("build")->last_triggered_at, 80);
  EXPECT_EQ(third.checkpoints.get("build")->last_started_at, 80);
}

TEST_F(RuntimeManagerTest, FinishingKeepsOrReplacesSummaryAndErrorAndReleasesOnlyItsOwnEntry) {
  block_on(manager.register_definition(definition("build")));
  started("r1", "build", 10);
  JobRun failed = *block_on(manager.mark_run_failed("r1", 20, "boom", std::string("first")));
  EXPECT_EQ(failed.error, "boom");
  EXPECT_EQ(failed.summary, "first");
  EXPECT_FALSE(manager.is_job_active("build"));

  JobRun cancelled = *block_on(manager.cancel_run("r1", 30));  // no summary, no error: both kept
  EXPECT_EQ(cancelled.status, RunStatus::Cancelled);
  EXPECT_EQ(cancelled.summary, "first");
  EXPECT_EQ(cancelled.error, "boom");
  EXPECT_EQ(cancelled.finished_at, 30);
  EXPECT_EQ(block_on(manager.mark_run_succeeded("r1", 40, std::string("done")))->summary, "done");
  CheckpointRecord c = checkpoint("build");
  EXPECT_EQ(c.last_completed_at, 40);
  EXPECT_EQ(c.last_success_at, 40);

  // A late finish of an older run leaves the job's current run active.
  started("r2", "build", 50);
  block_on(manager.mark_run_failed("r1", 60, "stale"));
  EXPECT_EQ(manager.active_run_id("build"), "r2");
  EXPECT_EQ(block_on(manager.mark_run_waiting_for_input("r2", 70, std::string("Waiting")))->status,
            RunStatus::WaitingForInput);
  EXPECT_FALSE(manager.is_job_active("build"));
  // A run waiting for input does not block a new run.
  create("r3", "build", 80);
}

struct RetryCase {
  const char* name;
  std::optional<job::RetryPolicy> policy;
  bool definition_present;
  RunStatus status;
  std::int32_t counter_before;
  JobTime now;
  std::int32_t counter_after;
  std::optional<JobTime> next_retry_at;
};

TEST_F(RuntimeManagerTest, FinishingSettlesTheRetryState) {
  const RetryCase cases[] = {
      {"first failure schedules", job::RetryPolicy{3, 60000}, true, RunStatus::Failed, 0, 1000, 1, 61000},
      {"counter at max resets", job::RetryPolicy{2, 60000}, true, RunStatus::Failed, 2, 1000, 0,
       std::nullopt},
      // max_attempts counts the first attempt: after attempt 2 of 2 failed, none is left.
      {"last attempt failed resets", job::RetryPolicy{2, 60000}, true, RunStatus::Failed, 1, 1000, 0,
       std::nullopt},
      {"one attempt never retries", job::RetryPolicy{1, 5}, true, RunStatus::Failed, 0, 7, 0, std::nullopt},
      {"no backoff is due at once", job::RetryPolicy{3, std::nullopt}, true, RunStatus::Failed, 1, 7, 2, 7},
      {"zero attempts never retries", job::RetryPolicy{0, 5}, true, RunStatus::Failed, 0, 7, 0, std::nullopt},
      {"no policy resets", std::nullopt, true, RunStatus::Failed, 1, 7, 0, std::nullopt},
      {"no definition resets", job::RetryPolicy{3, 5}, false, RunStatus::Failed, 1, 7, 0, std::nullopt},
      {"success resets", job::RetryPolicy{3, 5}, true, RunStatus::Succeeded, 2, 7, 0, std::nullopt},
      {"cancel resets", job::RetryPolicy{3, 5}, true, RunStatus::Cancelled, 2, 7, 0, std::nullopt},
      {"waiting resets", job::RetryPolicy{3, 5}, true, RunStatus::WaitingForInput, 2, 7, 0, std::nullopt},
      {"running keeps", job::RetryPolicy{3, 5}, true, RunStatus::Running, 2, 7, 2, 99},
      {"delay wraps the 32-bit time", job::RetryPolicy{2, 1000}, true, RunStatus::Failed, 0, INT_MAX - 10, 1,
       INT_MIN + 989},
  };
  int n = 0;
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    job::RuntimeManager m(dir_.file("case" + std::to_string(n++)));
    block_on(m.register_definition(definition("build", std::nullopt, c.policy)));
    ASSERT_TRUE(block_on(m.create_run("r1", "build", job::TriggerSource::manual(), 1)).ok());
    CheckpointRecord before = *m.checkpoints.get("build");
    before.retry_attempts = c.counter_before;
    before.next_retry_at = 99;
    before.retry_source_run_id = "older";
    block_on(m.checkpoints.save_checkpoint(before));
    if (!c.definition_present) m.store.definitions.erase("build");
    block_on(m.finish_run_with_status("r1", c.status, c.now));
    CheckpointRecord after = *m.checkpoints.get("build");
    EXPECT_EQ(after.retry_attempts, c.counter_after);
    EXPECT_EQ(after.next_retry_at, c.next_retry_at);
    if (c.next_retry_at && c.status == RunStatus::Failed) EXPECT_EQ(after.retry_source_run_id, "r1");
    if (!c.next_retry_at) EXPECT_FALSE(after.retry_source_run_id);
    EXPECT_EQ(after.last_completed_at, c.now);
  }
}

TEST_F(RuntimeManagerTest, LoadRebuildsTheActiveRunsFromRunningRuns) {
  block_on(manager.register_definition(definition("build")));
  block_on(manager.register_definition(definition("docs")));
  auto put = [&](const std::string& id, const std::string& job_id, RunStatus status) {
    JobRun r;
    r.id = id;
    r.job_id = job_id;
    r.status = status;
    block_on(manager.store.save_run(r));
  };
  put("a", "build", RunStatus::Running);
  put("b", "build", RunStatus::Running);
  put("c", "docs", RunStatus::WaitingForInput);
  put("d", "docs", RunStatus::Pending);
  put("e", "docs", RunStatus::Running);
  block_on(manager.checkpoints.save_checkpoint(CheckpointRecord{"build", 1, 2, 3, 4, "b", 0, {}, {}}));
  // a and b are being executed (their run locks are held); e has nobody executing it.
  job::RunLock executing_a = block_on(job::acquire_run_lock(manager.store, "a"));
  job::RunLock executing_b = block_on(job::acquire_run_lock(manager.store, "b"));

  job::RuntimeManager reloaded(root());
  reloaded.settle_clock = [] { return JobTime{4242}; };
  reloaded.active_runs.set("stale", "x");
  block_on(reloaded.load());
  EXPECT_EQ(reloaded.active_run_id("build"), "b");
  EXPECT_FALSE(reloaded.is_job_active("docs"));
  EXPECT_FALSE(reloaded.is_job_active("stale"));
  EXPECT_EQ(reloaded.checkpoints.get("build")->last_run_id, "b");
  EXPECT_EQ(reloaded.store.get_definition("docs")->id, "docs");
  // The run without an executor was settled by the load, its end event before its record; the held ones
  // were left to their executor.
  EXPECT_EQ(reloaded.store.get_run("a")->status, RunStatus::Running);
  JobRun e = *reloaded.store.get_run("e");
  EXPECT_EQ(e.status, RunStatus::Failed);
  EXPECT_EQ(e.summary, "Job execution interrupted");
  EXPECT_EQ(e.finished_at, 4242);
  auto events = block_on(reloaded.store.list_run_events("e"));
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].event_type, "job.failed");
  EXPECT_EQ(events[0].timestamp, 4242);
  EXPECT_EQ(reloaded.checkpoints.get("docs")->last_completed_at, 4242);
  std::vector<JobRun> settled = reloaded.take_settled_at_load();
  ASSERT_EQ(settled.size(), 1U);
  EXPECT_EQ(settled[0].id, "e");
  EXPECT_TRUE(reloaded.take_settled_at_load().empty());
}

// A job id that the checkpoint store refuses (it names no file): the run's end event and its record are
// saved all the same, in the store's order (the event first), and then the refusal is raised.
TEST_F(RuntimeManagerTest, ARefusedCheckpointKeepsTheOrderOfTheRunsEndEventAndRecord) {
  JobRun r;
  r.id = "r1";
  r.job_id = "a/b";
  r.status = RunStatus::Running;
  block_on(manager.store.save_run(r));
  job::JobRunEvent end{
      "r1", "a/b", "job.completed", 6, std::nullopt, RunStatus::Succeeded, "done", boost::json::object()};
  EXPECT_THROW(
      block_on(manager.finish_run_with_status("r1", RunStatus::Succeeded, 6, "done", std::nullopt, {end})),
      job::InvalidCheckpointJobId);
  EXPECT_EQ(
      JobRun::from_json(platform::json::parse(testsupport::read_file(manager.store.run_meta_file("r1"))))
          .status,
      RunStatus::Succeeded);
  EXPECT_EQ(block_on(manager.store.list_run_events("r1")), std::vector<job::JobRunEvent>{end});
}

struct DueCase {
  const char* name;
  bool enabled;
  std::optional<std::int32_t> interval_minutes;
  std::optional<CheckpointRecord> checkpoint;
  JobTime now;
  bool due;
};

CheckpointRecord triggered(std::optional<JobTime> last_triggered, std::optional<JobTime> last_started = {},
                           std::optional<JobTime> next_retry = {}) {
  CheckpointRecord c;
  c.job_id = "job";
  c.last_triggered_at = last_triggered;
  c.last_started_at = last_started;
  c.next_retry_at = next_retry;
  return c;
}

TEST_F(RuntimeManagerTest, DueDefinitionsFollowTheIntervalInWrappingTime) {
  const JobTime hour = 3600000;
  const DueCase cases[] = {
      {"no checkpoint", true, 60, std::nullopt, 5, true},
      {"zero interval", true, 0, std::nullopt, 5, false},
      {"negative interval", true, -1, std::nullopt, 5, false},
      {"no interval", true, std::nullopt, std::nullopt, 5, false},
      {"disabled", false, 60, std::nullopt, 5, false},
      {"exactly one interval", true, 60, triggered(1000), 1000 + hour, true},
      {"one millisecond short", true, 60, triggered(1000), 1000 + hour - 1, false},
      {"falls back to last start", true, 60, triggered(std::nullopt, 1000), 1000 + hour, true},
      {"last start not yet due", true, 60, triggered(std::nullopt, 1000), 1000 + hour - 1, false},
      {"no reference", true, 60, triggered(std::nullopt), 5, true},
      {"pending retry pauses", true, 60, triggered(1000, std::nullopt, 5), 1000 + 10 * hour, false},
      {"across the wrap, due", true, 60, triggered(INT_MAX - 1000), INT_MIN + hour - 1001, true},
      {"across the wrap, not yet", true, 60, triggered(INT_MAX - 1000), INT_MIN + hour - 1002, false},
      {"reference ahead after a long silence", true, 60, triggered(2000), 1000, true},
      {"longest interval", true, 35791, triggered(0 + 1), 1 + 35791 * 60000, true},
  };
  for (const DueCase& c : cases) {
    SCOPED_TRACE(c.name);
    job::RuntimeManager m(dir_.file(std::string("due-") + std::to_string(&c - cases)));
    job::JobDefinition d = definition("job", c.interval_minutes);
    d.enabled = c.enabled;
    m.store.definitions.set("job", d);
    if (c.checkpoint) block_on(m.checkpoints.save_checkpoint(*c.checkpoint));
    EXPECT_EQ(m.due_definitions(c.now).size(), c.due ? 1U : 0U);
    m.active_runs.set("job", "r");
    EXPECT_TRUE(m.due_definitions(c.now).empty()) << "an active job is never due";
  }
}

TEST_F(RuntimeManagerTest, TriggerDueDefinitionsGivesRetriesFirstAndOneRunPerJob) {
  const JobTime now = 500000;
  // "a": a retry is due and its schedule too; "b": disabled with a due retry; "c": only its schedule;
  // "d": a due retry but no policy (refused, and its schedule stays paused); "e": a retry not yet due.
  block_on(manager.register_definition(definition("a", 1, job::RetryPolicy{3, 0})));
  job::JobDefinition b = definition("b", std::nullopt, job::RetryPolicy{3, 0});
  b.enabled = false;
  block_on(manager.register_definition(b));
  block_on(manager.register_definition(definition("c", 1)));
  block_on(manager.register_definition(definition("d", 1)));
  block_on(manager.register_definition(definition("e", 1, job::RetryPolicy{3, 0})));
  auto retry_state = [](const std::string& job_id, JobTime next, std::int32_t counter) {
    CheckpointRecord c;
    c.job_id = job_id;
    c.last_triggered_at = 1;
    c.retry_attempts = counter;
    c.next_retry_at = next;
    c.retry_source_run_id = job_id + "-failed";
    return c;
  };
  block_on(manager.checkpoints.save_checkpoint(retry_state("d", now, 1)));
  block_on(manager.checkpoints.save_checkpoint(retry_state("b", now - 1, 2)));
  block_on(manager.checkpoints.save_checkpoint(retry_state("a", now, 0)));
  block_on(manager.checkpoints.save_checkpoint(retry_state("e", now + 1, 1)));

  std::vector<std::string> drawn;
  auto new_run_id = [&] {
    drawn.push_back("run-" + std::to_string(drawn.size() + 1));
    return drawn.back();
  };
  std::vector<JobRun> runs = block_on(manager.trigger_due_definitions(now, new_run_id));
  std::vector<std::string> got;
  for (const JobRun& r : runs) got.push_back(r.job_id + ":" + r.id);
  // Checkpoint order d, b, a, e: d refused (its id drawn and dropped), b and a retried; then the schedule
  // of c alone (a got its retry; d and e wait on their retries).
  EXPECT_EQ(got, (std::vector<std::string>{"b:run-2", "a:run-3", "c:run-4"}));
  EXPECT_EQ(drawn.size(), 4U);

  const JobRun& retry_b = runs[0];
  EXPECT_EQ(retry_b.trigger, job::TriggerSource::recovery());
  EXPECT_EQ(retry_b.status, RunStatus::Pending);
  EXPECT_EQ(retry_b.attempt, 3);
  EXPECT_EQ(retry_b.retry_of, "b-failed");
  CheckpointRecord cb = checkpoint("b");
  EXPECT_FALSE(cb.next_retry_at);
  EXPECT_EQ(cb.retry_attempts, 2);
  EXPECT_EQ(cb.retry_source_run_id, "b-failed");
  EXPECT_EQ(cb.last_triggered_at, now);
  EXPECT_EQ(cb.last_run_id, "run-2");
  EXPECT_EQ(runs[2].trigger, job::TriggerSource::scheduled());
  EXPECT_EQ(checkpoint("d").next_retry_at, now);

  // The jobs given runs are now held by them; only d's refused retry draws an id again.
  drawn.clear();
  EXPECT_TRUE(block_on(manager.trigger_due_definitions(now, new_run_id)).empty());
  EXPECT_EQ(drawn.size(), 1U);

  // With nothing due no id is drawn.
  job::RuntimeManager quiet(dir_.file("quiet"));
  block_on(quiet.register_definition(definition("later", 60)));
  block_on(quiet.checkpoints.save_checkpoint(retry_state("later", now + 5, 0)));
  drawn.clear();
  EXPECT_TRUE(block_on(quiet.trigger_due_definitions(now, new_run_id)).empty());
  EXPECT_TRUE(drawn.empty());
}

TEST_F(RuntimeManagerTest, TriggerRetryRunRefusalsInOrder) {
  block_on(manager.register_definition(definition("plain")));
  block_on(manager.register_definition(definition("retry", std::nullopt, job::RetryPolicy{2, 10})));
  auto refusal = [&](const std::string& job_id, JobTime now) {
    job::OrText<JobRun> r = block_on(manager.trigger_retry_run("x", job_id, now));
    return r.ok() ? "created" : r.text();
  };
  EXPECT_EQ(refusal("ghost", 0), "Unknown job definition: ghost");
  EXPECT_EQ(refusal("retry", 0), "No checkpoint found for retryable job: retry");
  block_on(manager.checkpoints.save_checkpoint(triggered(1, std::nullopt, 100)));  // job id "job"
  CheckpointRecord plain = triggered(1, std::nullopt, 100);
  plain.job_id = "plain";
  block_on(manager.checkpoints.save_checkpoint(plain));
  EXPECT_EQ(refusal("plain", 100), "Job plain has no retry policy");
  CheckpointRecord retry = plain;
  retry.job_id = "retry";
  retry.next_retry_at.reset();
  block_on(manager.checkpoints.save_checkpoint(retry));
  EXPECT_EQ(refusal("retry", 100), "Job retry is not due for retry");
  retry.next_retry_at = 100;
  block_on(manager.checkpoints.save_checkpoint(retry));
  EXPECT_EQ(refusal("retry", 99), "Job retry is not due for retry");
  manager.active_runs.set("retry", "busy");
  EXPECT_EQ(refusal("retry", 100), "Job retry already has an active run");
  manager.active_runs.erase("retry");
  EXPECT_EQ(refusal("retry", 100), "created");
  EXPECT_EQ(manager.active_run_id("retry"), "x");
}

TEST_F(RuntimeManagerTest, AJobThatKeepsFailingRunsMaxAttemptsTimes) {
  block_on(manager.register_definition(definition("flaky", std::nullopt, job::RetryPolicy{3, 1000})));
  JobTime now = INT_MAX - 1500;  // the retries cross the wrap of the 32-bit time
  int ids = 0;
  auto new_run_id = [&] { return "run-" + std::to_string(++ids); };
  std::vector<std::int32_t> attempts;
  std::string id = create("run-0", "flaky", now).id;
  for (int round = 0; round < 5; ++round) {
    JobRun run = *block_on(manager.mark_run_started(id, now));
    attempts.push_back(run.attempt);
    block_on(manager.mark_run_failed(id, now, "boom"));
    std::vector<JobRun> next;
    for (std::int32_t early : {1, 999}) {  // round 2 fails just before the wrap, its retry is due after it
      next = block_on(manager.trigger_due_definitions(job::job_time_add(now, early), new_run_id));
      EXPECT_TRUE(next.empty()) << "a retry is not due " << early << " ms after its failure";
    }
    now = job::job_time_add(now, 1000);
    next = block_on(manager.trigger_due_definitions(now, new_run_id));
    if (next.empty()) break;
    EXPECT_EQ(next[0].retry_of, id);
    id = next[0].id;
  }
  EXPECT_EQ(attempts, (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(checkpoint("flaky").retry_attempts, 0);
  EXPECT_FALSE(checkpoint("flaky").next_retry_at);
}

}  // namespace
