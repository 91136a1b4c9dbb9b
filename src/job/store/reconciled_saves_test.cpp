/*
 * Checks which run statuses count as settled and how the unlocked reconciled saves treat memory
 * and disk. Each save test builds a store in its own temporary directory, drives the save to its
 * end with block_on, then compares the store's answers with the files.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "job/analysis/recovery.hpp"
#include "job/paths.hpp"
#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using platform::block_on;

// A minimal run: the fields not set here keep their defaults, and every run shares one job id.
job::JobRun run(const std::string& id, job::RunStatus status) {
  job::JobRun r;
  r.id = id;
  r.job_id = "job";
  r.status = status;
  return r;
}

TEST(ReconciledSaves, TerminalStatuses) {
  using S = job::RunStatus;
  // The first element spells out std::pair so that the remaining braced pairs take its type.
  for (auto [status, terminal] : {std::pair{S::Pending, false},
                                  {S::Running, false},
                                  {S::WaitingForInput, false},
                                  {S::Succeeded, true},
                                  {S::Failed, true},
                                  {S::Cancelled, true}})
    EXPECT_EQ(job::run_status_is_terminal(status), terminal) << job::run_status_name(status);
}

TEST(ReconciledSaves, WriteRecordFilesWithoutTouchingTheIndex) {
  testsupport::TempDir dir;
  job::SystemStore store(dir.file("jobs"));

  // A step run of a run whose directory does not exist yet: the steps directory is made with its parents.
  job::JobStepRun step;
  step.id = "s1";
  step.run_id = "r1";
  step.step_id = "Collect Sources";
  step.status = job::RunStatus::Succeeded;
  step.metrics = boost::json::object();
  step.output = boost::json::object{{"report", "/w/outputs/step-Collect Sources-collect-sources.md"}};
  block_on(store.save_reconciled_step_run_unlocked(step));
  // The file name uses the sanitized segment, while the lookup below uses the step id with its
  // space.
  std::string step_file =
      dir.file("jobs/runs/r1/steps/" + job::safe_step_file_segment("Collect Sources") + ".json");
  EXPECT_EQ(testsupport::read_file(step_file), platform::json::write(step.to_json()));
  EXPECT_EQ(store.get_step_run("r1", "Collect Sources"), step);

  // A run that replaces one in memory keeps its place in the map; its file holds the new record.
  store.runs.set("r0", run("r0", job::RunStatus::Running));
  // r1 is added after r0, so finding r0 at the front later shows that the save did not move it to
  // the end.
  store.runs.set("r1", run("r1", job::RunStatus::Running));
  auto settled = run("r0", job::RunStatus::Succeeded);
  settled.summary = "Recovered workflow completion from materialized analysis outputs";
  block_on(store.save_reconciled_run_unlocked(settled));
  EXPECT_EQ(store.list_runs().front(), settled);
  EXPECT_EQ(testsupport::read_file(dir.file("jobs/runs/r0/meta.json")),
            platform::json::write(settled.to_json()));
  // The reconciled saves leave both the runs index and the lock file uncreated.
  EXPECT_FALSE(fs::exists(dir.file("jobs/index/runs.json")));
  EXPECT_FALSE(fs::exists(dir.file("jobs/.store.lock")));
}

TEST(ReconciledSaves, WriteFailuresAreRaisedWithTheMapAlreadyChanged) {
  testsupport::TempDir dir;
  // A regular file stands where the store needs a parent directory, so making folders below it
  // fails whatever the user's permissions.
  testsupport::write_file(dir.file("plain"), "x");
  job::SystemStore store(dir.file("plain/jobs"));
  EXPECT_ANY_THROW(block_on(store.save_reconciled_run_unlocked(run("r1", job::RunStatus::Failed))));
  // The map is changed before the write, so after a failed save memory is ahead of disk.
  EXPECT_EQ(store.get_run("r1")->status, job::RunStatus::Failed);
}

}  // namespace
