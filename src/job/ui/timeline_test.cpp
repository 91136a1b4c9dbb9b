/*
 * Pins down the order, ids and JSON of timeline entries, and the synthetic artifacts added for run
 * outputs. Hand-made events and remote links go through the timeline functions, and the results
 * are compared as ids, fields or whole JSON text. The artifact and store cases work on a temporary
 * directory, and block_on drives the asynchronous calls to their end.
 */
#include "job/ui/timeline.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

using platform::block_on;

// Message and data are both derived from the timestamp, so an entry can be traced to its event
// after sorting: at 10 gives "m@10" and {"at":10}.
job::JobRunEvent event(std::string type, job::JobTime at, std::optional<std::string> step = std::nullopt,
                       std::optional<job::RunStatus> status = std::nullopt) {
  job::JobRunEvent e;
  e.run_id = "r1";
  e.job_id = "job";
  e.event_type = std::move(type);
  e.timestamp = at;
  e.step_id = std::move(step);
  e.status = status;
  e.message = "m@" + std::to_string(at);
  e.data = boost::json::object{{"at", at}};
  return e;
}

// Only id and metadata vary; the fixed kind, title and status are what yield "Linked session Fix
// it (running)" in the expected detail.
job::JobUiRemoteLink link(std::string id, boost::json::value metadata) {
  return job::JobUiRemoteLink{std::move(id), "session",    "Fix it",           "running",
                              std::nullopt,  std::nullopt, std::move(metadata)};
}

TEST(JobUiTimeline, EventEntriesSortedAndNamedByPosition) {
  // Timestamps 50, 10, -5 come back as -5, 10, 50, so "x", given last, becomes position 0;
  // negative times sort like others.
  const auto entries = job::run_events_as_timeline(
      {event("job.started", 50), event("step.failed", 10, "b", job::RunStatus::Failed), event("x", -5)});
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_EQ(
      platform::json::write(entries[0].to_json()),
      R"j({"id":"r1:event:0","run_id":"r1","event_type":"x","title":"x","detail":"m@-5","timestamp":-5,)j"
      R"j("data":{"at":-5}})j");
  // An event's status is kept as JSON text, hence the inner quotes around Failed; a link's status
  // below stays bare.
  EXPECT_EQ(platform::json::write(entries[1].to_json()),
            R"j({"id":"r1:event:1","run_id":"r1","event_type":"step.failed","title":"step.failed (b)",)j"
            R"j("detail":"m@10","timestamp":10,"step_id":"b","status":"\"Failed\"","data":{"at":10}})j");
  EXPECT_EQ(entries[2].id, "r1:event:2");
  EXPECT_EQ(entries[2].title, "job.started");
}

// The three links cover the timestamp rules: text in "updated_at" falls through to "created_at"
// 20, 1e12 saturates to 2147483647, and metadata that is no object gives 0. The handoff without
// links adds no entry and uses up no number.
TEST(JobUiTimeline, HandoffEntriesMergeIntoTheTimeline) {
  job::JobRun run;
  run.id = "r1";
  const std::vector<job::JobUiHandoff> handoffs{
      {"step:r1:a",
       std::nullopt,
       {link("s1", boost::json::object{{"updated_at", "late"}, {"created_at", 20}}),
        link("s2", boost::json::object{{"updated_at", 1e12}})}},
      {"step:r1:b", "b", {link("s3", boost::json::array{1})}},
      {"step:r1:c", "c", {}},
  };
  const auto handoff_entries = job::remote_handoff_timeline(run, handoffs);
  ASSERT_EQ(handoff_entries.size(), 3U);
  EXPECT_EQ(
      platform::json::write(handoff_entries[0].to_json()),
      R"j({"id":"r1:handoff:0","run_id":"r1","event_type":"remote.handoff","title":"remote.handoff",)j"
      R"j("detail":"Linked session Fix it (running)","timestamp":20,"status":"running",)j"
      R"j("data":{"node_id":"step:r1:a","remote_id":"s1","remote_kind":"session","remote_title":"Fix it"}})j");
  EXPECT_EQ(handoff_entries[1].timestamp, 2147483647);
  EXPECT_EQ(handoff_entries[2].id, "r1:handoff:2");
  EXPECT_EQ(handoff_entries[2].title, "remote.handoff (b)");
  EXPECT_EQ(handoff_entries[2].step_id, std::optional<std::string>("b"));
  EXPECT_EQ(handoff_entries[2].timestamp, 0);

  // Merged times are 0, 5, 20, 30 and 2147483647. Event positions count events alone, so the event
  // at 5 is event:0 although it stands second in the merged list.
  const auto timeline =
      job::timeline_from_events({event("job.started", 30), event("step.started", 5, "a")}, handoff_entries);
  std::vector<std::string> ids;
  for (const auto& e : timeline) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r1:handoff:2", "r1:event:0", "r1:handoff:0", "r1:event:1",
                                           "r1:handoff:1"}));
  EXPECT_TRUE(job::timeline_from_events({}, {}).empty());
  EXPECT_EQ(
      platform::json::write(handoffs[1].to_json()),
      R"j({"node_id":"step:r1:b","step_id":"b","remote":[{"id":"s3","kind":"session","title":"Fix it",)j"
      R"j("status":"running","metadata":[1]}]})j");
}

TEST(JobUiTimeline, SyntheticRunOutputs) {
  testsupport::TempDir dir;
  job::JobRun run;
  run.id = "r1";
  run.job_id = "job";
  // Without a workspace directory there is nowhere to look, so nothing is added.
  EXPECT_TRUE(block_on(job::append_synthetic_run_output_artifacts(run, {})).empty());
  // The trailing slash checks the path join: the expected path below has a single slash before the
  // file name.
  run.workspace_dir = dir.path() + "/ws/";
  std::filesystem::create_directories(dir.path() + "/ws/report.md");  // a directory counts as present
  auto added = block_on(job::append_synthetic_run_output_artifacts(run, {}));
  ASSERT_EQ(added.size(), 1U);
  EXPECT_EQ(added[0].id, "synthetic:r1:report");
  EXPECT_EQ(added[0].path, dir.path() + "/ws/report.md");
  // The run has neither a start nor a finish time yet, which leaves 0.
  EXPECT_EQ(added[0].created_at, 0);
  EXPECT_EQ(platform::json::write(added[0].metadata), R"j({"synthetic":true,"run_output_kind":"report"})j");

  testsupport::write_file(dir.path() + "/ws/result.json", "{}");
  // With both times set, the finish time 90 becomes the artifact's creation time.
  run.started_at = 40;
  run.finished_at = 90;
  job::ArtifactRecord stored;
  stored.id = "a1";
  stored.path = dir.path() + "/ws/./report.md";  // the same file, unnormalised: no match
  added = block_on(job::append_synthetic_run_output_artifacts(run, {stored}));
  // The stored artifact keeps its place at the front, followed by report and result.
  ASSERT_EQ(added.size(), 3U);
  EXPECT_EQ(added[1].id, "synthetic:r1:report");
  EXPECT_EQ(added[2].id, "synthetic:r1:result");
  EXPECT_EQ(added[2].artifact_type, "job.run.result");
  EXPECT_EQ(added[2].created_at, 90);
  // Now the path equals the joined one exactly, so the synthetic report is dropped and only the
  // result is added.
  stored.path = dir.path() + "/ws/report.md";
  added = block_on(job::append_synthetic_run_output_artifacts(run, {stored}));
  ASSERT_EQ(added.size(), 2U);
  EXPECT_EQ(added[1].id, "synthetic:r1:result");
}

TEST(JobUiTimeline, LoadedFromTheStore) {
  testsupport::TempDir dir;
  job::SystemStore store(dir.file("jobs"));
  // A run without events yields an empty timeline, not an error.
  EXPECT_TRUE(block_on(job::load_run_ui_timeline(store, "none")).empty());
  block_on(store.append_run_event(event("job.started", 7)));
  const auto entries = block_on(job::load_run_ui_timeline(store, "r1"));
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].id, "r1:event:0");
}

}  // namespace
