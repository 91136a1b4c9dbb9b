/*
 * Builds the job UI document from a small store and compares it with literal expectations. SetUp
 * fills a fresh store and workspace for each test, so the tests can change records or damage files
 * without touching one another. The first test checks a finished run in full: nodes, metadata,
 * timeline, artifacts and JSON keys. The second saves a proposal on top of the same data and then
 * asks for runs that yield no document. The third overwrites the run's event log and expects the
 * build to fail.
 */
#include "job/ui/ui.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "job/test_errors.hpp"
#include "job/ui/status_test_store.hpp"
#include "platform/json/value.hpp"

namespace {

using job::RunStatus;
using platform::block_on;

// A finished two-step run with one child run, a stored artifact of step "analyze", two memories and a
// report.md left in its workspace.
class JobUiDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_ = t_.dir.file("ws/r1");
    std::filesystem::create_directories(workspace_);
    // No artifact record is saved for this file. The document is expected to list it all the same,
    // under the made-up id synthetic:r1:report.
    testsupport::write_file(workspace_ + "/report.md", "# Report");
    t_.workflow("wf", {"collect", "analyze"});
    t_.definition("job", boost::json::object{{"title", "Sales"}}, "wf");
    // The family and the worker_role inside profile_metadata reappear in the child node's
    // metadata. No role is given, and it is expected there as null.
    t_.definition("child-job", boost::json::object{
                                   {"family", "worker"},
                                   {"profile_metadata", boost::json::object{{"worker_role", "reviewer"}}}});
    t_.run("r1", "job", RunStatus::Succeeded, [&](job::JobRun& r) {
      r.workspace_dir = workspace_;
      r.started_at = 1000;
      r.finished_at = 9000;
      r.summary = "Done";
    });
    t_.step("r1", "collect", RunStatus::Succeeded, [](job::JobStepRun& s) {
      s.started_at = 1100;
      s.finished_at = 3000;
      s.summary = "collected";
    });
    // This step ends at 8000 and the other at 3000, which makes "analyze" the current step of a
    // run where nothing is running or waiting.
    t_.step("r1", "analyze", RunStatus::Succeeded, [](job::JobStepRun& s) {
      s.started_at = 3100;
      s.finished_at = 8000;
    });
    // parent_step_id hangs the child's node under step:r1:analyze instead of the root, and the
    // trigger text leads to its title "Expanded Subplan" and its expansion_kind.
    t_.run("c1", "child-job", RunStatus::Succeeded, [](job::JobRun& r) {
      r.parent_run_id = "r1";
      r.parent_step_id = "analyze";
      r.depth = 1;
      r.trigger = job::TriggerSource::custom_trigger("analysis-subplan");
    });
    // This run has the same job as r1 but no parent, so it must not show up among r1's nodes. The
    // proposal test uses it again as a run that the proposal does not point to.
    t_.run("other", "job", RunStatus::Running);
    job::ArtifactRecord artifact;
    artifact.id = "a1";
    artifact.run_id = "r1";
    artifact.job_id = "job";
    artifact.artifact_type = "analysis.report";
    artifact.path = workspace_ + "/outputs/analysis.md";
    artifact.content_type = "text/markdown";
    // The step_id in the metadata places the artifact's node under that step. The synthetic report
    // has no such link in the expectations and sits under the root.
    artifact.metadata = boost::json::object{{"step_id", "analyze"}};
    artifact.created_at = 7000;
    block_on(t_.store.save_artifact(artifact));
    // Three ways a memory can relate to the run: the first shares its workspace path, the second
    // names the synthetic report as its source, the third matches neither and must be absent from
    // the nodes.
    memory("m-workspace", workspace_, std::nullopt);
    memory("m-report", std::nullopt, "synthetic:r1:report");
    memory("m-elsewhere", "/somewhere/else", std::nullopt);
    for (const auto& [type, at] :
         {std::pair{"job.started", 1000}, {"step.started", 1100}, {"job.succeeded", 9000}})
      event(type, at);
  }
  void memory(std::string id, std::optional<std::string> workspace, std::optional<std::string> source) {
    job::MemoryRecord m;
    m.id = std::move(id);
    m.kind = "job.summary";
    // The parameter id has been moved from by now, so the text is built from m.id.
    m.content = "content of " + m.id;
    m.workspace = std::move(workspace);
    m.source_artifact_id = std::move(source);
    m.metadata = boost::json::object();
    block_on(t_.store.save_memory(m));
  }
  // Appends one event to r1's log. The order of the calls matters, since the timeline ids
  // r1:event:0, 1 and 2 count the events in the order they were appended.
  void event(std::string type, job::JobTime at) {
    job::JobRunEvent e;
    e.run_id = "r1";
    e.job_id = "job";
    e.event_type = std::move(type);
    e.timestamp = at;
    e.message = "m";
    e.data = boost::json::object();
    block_on(t_.store.append_run_event(std::move(e)));
  }
  job::testing::TestStore t_;
  std::string workspace_;
};

TEST_F(JobUiDocument, FinishedRunWithChildArtifactsMemoriesAndReport) {
  // The created_at of 5000 in the link's metadata is the time its timeline entry is expected to
  // carry. It lies between the events at 1100 and 9000 to show that the two sources are
  // interleaved.
  job::JobUiRemoteLink link{
      "s1", "session", "Fix", "done", std::nullopt, std::nullopt, boost::json::object{{"created_at", 5000}}};
  // The same link is passed both as a linked item and inside this handoff, yet the timeline
  // expects one entry for it, r1:handoff:0.
  const std::vector<job::JobUiHandoff> handoffs{{"step:r1:analyze", "analyze", {link}}};
  const auto doc = block_on(job::build_job_ui_snapshot(t_.store, "r1", {link}, handoffs));
  ASSERT_TRUE(doc.has_value());
  struct Row {
    std::string id;
    std::optional<std::string> parent;
    std::string kind;
    std::string title;
    std::string status;
  };
  // Each node is flattened into one line of text, so a single comparison covers the order, the
  // parents and the number of nodes, and a mismatch prints readably. A node without a parent shows
  // "-", and the status keeps its quotes because it is held as JSON text.
  std::vector<std::string> got, want;
  for (const auto& n : doc->nodes)
    got.push_back(n.id + " <- " + n.parent_id.value_or("-") + " " + job::job_ui_node_kind_name(n.kind) + " " +
                  n.title + " " + n.status);
  for (const Row& r : std::initializer_list<Row>{
           {"workflow:r1", std::nullopt, "Workflow", "job.proposal", "\"Succeeded\""},
           {"step:r1:collect", "workflow:r1", "Step", "collect", "\"Succeeded\""},
           {"step:r1:analyze", "workflow:r1", "Step", "analyze", "\"Succeeded\""},
           {"child:c1", "step:r1:analyze", "ChildRun", "Expanded Subplan", "\"Succeeded\""},
           {"artifact:a1", "step:r1:analyze", "Artifact", "analysis.report", "\"Active\""},
           {"artifact:synthetic:r1:report", "workflow:r1", "Artifact", "final_report", "\"Active\""},
           {"memory:m-workspace", "workflow:r1", "Memory", "job.summary", "\"Active\""},
           {"memory:m-report", "workflow:r1", "Memory", "job.summary", "\"Active\""},
       })
    want.push_back(r.id + " <- " + r.parent.value_or("-") + " " + r.kind + " " + r.title + " " + r.status);
  EXPECT_EQ(got, want);
  EXPECT_EQ(doc->current_step_id, std::optional<std::string>("analyze"));
  EXPECT_EQ(
      doc->nodes[3].summary,
      std::optional<std::string>("Spawned from an analysis step that requested further decomposition."));
  // Comparing the written text also pins the order of the keys and the explicit null, which a
  // comparison by member would let slip.
  EXPECT_EQ(platform::json::write(doc->nodes[3].metadata),
            R"j({"depth":1,"job_id":"child-job","parent_run_id":"r1","family":"worker","role":null,)j"
            R"j("worker_role":"reviewer","expansion_kind":"analysis-subplan"})j");
  // Here workflow_id and workspace_dir are expected as one-element arrays, unlike the optional
  // members of the document itself, which are plain values or left out.
  EXPECT_EQ(platform::json::write(doc->nodes[0].metadata),
            R"j({"job_id":"job","workflow_id":["wf"],"workspace_dir":[")j" + workspace_ + R"j("]})j");
  EXPECT_EQ(doc->nodes[1].summary, std::optional<std::string>("collected"));

  std::vector<std::string> timeline;
  for (const auto& e : doc->timeline) timeline.push_back(e.id + "@" + std::to_string(e.timestamp));
  // Entries are ordered by time, but the number in an event's id is its place in the log: event 2
  // keeps its number although it comes fourth here.
  EXPECT_EQ(timeline, (std::vector<std::string>{"r1:event:0@1000", "r1:event:1@1100", "r1:handoff:0@5000",
                                                "r1:event:2@9000"}));
  // The stored record comes first and the synthetic report second. The report's created_at is
  // 9000, equal to the run's finished_at, not the time the file was written to disk.
  ASSERT_EQ(doc->artifacts.size(), 2U);
  EXPECT_EQ(doc->artifacts[1].path, workspace_ + "/report.md");
  EXPECT_EQ(doc->artifacts[1].created_at, 9000);

  // The object is taken by value because to_json() returns a temporary; a reference into it would
  // dangle after this statement.
  const auto json = doc->to_json().as_object();
  std::vector<std::string> keys;
  for (const auto& kv : json) keys.emplace_back(kv.key());
  // "proposal" would stand between "workflow" and "workspace_dir", but none was saved, so the key
  // is missing rather than null.
  EXPECT_EQ(keys, (std::vector<std::string>{"run", "definition", "workflow", "workspace_dir",
                                            "current_step_id", "child_runs", "artifacts", "memories",
                                            "linked_remote", "handoffs", "nodes", "timeline"}));
  // Eight is one root, two steps, one child run, two artifacts and two memories.
  EXPECT_EQ(json.at("nodes").as_array().size(), 8U);
  EXPECT_EQ(json.at("linked_remote").as_array()[0].at("id"), "s1");
}

TEST_F(JobUiDocument, ProposalRootAndMissingRecords) {
  job::JobProposal proposal;
  proposal.id = "p1";
  proposal.title = "Sales proposal";
  proposal.request_text = "make a report";
  // This link alone ties the proposal to r1; proposal_for_run matches on last_run_id, not on the
  // job.
  proposal.last_run_id = "r1";
  // It differs on purpose from the "wf" of the job's definition, so the nodes show which of the
  // two workflows was used.
  proposal.workflow_id = "wf2";
  block_on(t_.store.save_job_proposal(proposal));
  t_.workflow("wf2", {"only"});
  const auto doc = block_on(job::build_job_ui_snapshot(t_.store, "r1", {}, {}));
  ASSERT_TRUE(doc.has_value());
  // With a proposal the root is the proposal's node, and the node that follows hangs under it.
  // That moves the first step from index 1 to index 2.
  EXPECT_EQ(doc->nodes[0].id, "proposal:p1");
  EXPECT_TRUE(doc->nodes[0].provisional);
  EXPECT_EQ(doc->nodes[0].parent_id, std::nullopt);
  EXPECT_EQ(doc->nodes[1].parent_id, std::optional<std::string>("proposal:p1"));
  // The proposal's workflow wins; its step has no step run of this run.
  EXPECT_EQ(doc->nodes[2].id, "step:r1:only");
  EXPECT_TRUE(doc->nodes[2].provisional);
  EXPECT_EQ(doc->nodes[2].status, "\"Pending\"");
  // An older run of the same job is not the proposal's last run.
  const auto older = block_on(job::build_job_ui_snapshot(t_.store, "other", {}, {}));
  ASSERT_TRUE(older.has_value());
  EXPECT_FALSE(older->proposal.has_value());
  // An unknown run id gives an empty result, not an error.
  EXPECT_EQ(block_on(job::build_job_ui_snapshot(t_.store, "missing", {}, {})), std::nullopt);
  // The other way to get no document: the run is stored, but no definition named "no-definition"
  // is.
  t_.run("orphan", "no-definition", RunStatus::Running);
  EXPECT_FALSE(block_on(job::build_job_ui_snapshot(t_.store, "orphan", {}, {})).has_value());
}

TEST_F(JobUiDocument, CorruptEventLogFailsTheBuild) {
  std::string events_file;
  // The log is searched for by its file name and its run folder, so the test does not depend on
  // the rest of the store's folder layout.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(t_.dir.file("jobs")))
    if (entry.path().filename() == "events.jsonl" && entry.path().parent_path().filename() == "r1")
      events_file = entry.path().string();
  // Stops the test here if no log was found; otherwise the write below would go to an empty path.
  ASSERT_FALSE(events_file.empty());
  // The text is well-formed JSON, but run_id is a number where a run event carries text. The
  // failure therefore comes from reading the event's fields, not from the JSON syntax.
  testsupport::write_file(events_file, R"j({"run_id":7})j");
  const std::string error =
      jobtest::error_text_of([&] { block_on(job::build_job_ui_snapshot(t_.store, "r1", {}, {})); });
  // Only the start of the message is compared: it must name the file, while the detail after the
  // colon is left open.
  EXPECT_TRUE(error.starts_with("Failure(Failed to parse run event from " + events_file + ": ")) << error;
}

}  // namespace
