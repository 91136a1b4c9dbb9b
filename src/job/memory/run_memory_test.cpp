/*
 * Runs the capture of a finished run against a store in a temporary directory, then checks the
 * plain helpers behind it and the parsing of a job's notify target. The fixture writes artifacts
 * through an ArtifactStore that shares its SystemStore with the capture, so a test writes its
 * artifacts first and captures afterwards. Times are passed in by hand, which makes both the
 * newest-first order and the stored timestamps predictable.
 */
#include "job/memory/run_memory.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "job/chat/notify_target.hpp"
#include "job/store/artifact_store.hpp"
#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

using platform::block_on;
using platform::json::parse;
using platform::json::write;

// The repeated tag reappears twice in the expected memory tags: tags keep their duplicates, while
// scope entries do not.
job::JobDefinition definition(boost::json::value config) {
  job::JobDefinition d;
  d.id = "weekly-digest";
  d.kind = "job.proposal";
  d.config = std::move(config);
  d.tags = {"digest", "digest"};
  return d;
}

// Uses the same run and job ids as the fixture's artifact(), which ties the written artifacts to
// this run.
job::JobRun run(job::RunStatus status, std::optional<std::string> summary) {
  job::JobRun r;
  r.id = "r1";
  r.job_id = "weekly-digest";
  r.status = status;
  r.summary = std::move(summary);
  r.workspace_dir = "/runs/r1";
  return r;
}

class RunMemoryTest : public ::testing::Test {
 protected:
  // `at` sets the artifact's place in the newest-first order of the reports: time 200 comes before
  // time 100.
  void artifact(std::string id, std::string type, std::string content_type, std::string content,
                job::JobTime at, std::optional<std::string> logical_key = std::nullopt,
                std::vector<std::string> scope = {}) {
    job::ArtifactWriteRequest request;
    request.run_id = "r1";
    request.job_id = "weekly-digest";
    request.artifact_type = std::move(type);
    request.logical_key = std::move(logical_key);
    request.content_type = std::move(content_type);
    request.metadata = boost::json::object();
    request.scope = std::move(scope);
    request.content = std::move(content);
    request.append_only = true;
    block_on(artifacts.write(std::move(request), std::move(id), at));
  }
  std::vector<job::MemoryRecord> capture(const job::JobDefinition& d, const job::JobRun& r,
                                         job::JobTime now) {
    // The definition and run are copied into by-value parameters, so a test can pass the same
    // objects to several captures.
    return block_on(job::capture_successful_run_memories(store, d, r, now));
  }

  // The order of these members matters: the store is built from the directory's path and the
  // artifact store from the store, and destruction runs in reverse, so the directory goes last.
  testsupport::TempDir dir;
  job::SystemStore store{dir.path()};
  job::ArtifactStore artifacts{store};
};

TEST_F(RunMemoryTest, SucceededRunLeavesASummaryAndOneMemoryPerReport) {
  // The config names a workspace too, but the run's own workspace_dir takes precedence, hence
  // "/runs/r1" in the expected record.
  const auto config =
      parse(R"({"workspace":" /ws ","family":"research","template":"brief",)"
            R"("notify":{"channel":"feishu","account_id":"acc","to":"chat-1","thread_id":"th"}})");
  // Counts as a report by its type suffix, although its content type is JSON.
  artifact("old", "analysis.report", "application/json", "  old report ", 100, std::nullopt, {"team:alpha"});
  // Counts as a report by its "text/" content type alone. Of its three scope entries only one
  // "team:alpha" is added: "jobs" is already in the base scope and the second "team:alpha" is a
  // repeat.
  artifact("new", "notes", "text/markdown", "new notes", 200, "final-brief",
           {"team:alpha", "jobs", "team:alpha"});
  // Neither the type nor the content type qualifies, so nothing is saved for it.
  artifact("data", "result.json", "application/json", "not a report", 300);
  // The suffix comparison is case-sensitive, so ".REPORT" does not match.
  artifact("caps", "analysis.REPORT", "application/json", "not a report either", 310);
  // Report-like, but its content trims to nothing and makes no memory. Five artifacts therefore
  // give two reports, and with the summary three memories.
  artifact("blank", "analysis.report", "text/plain", " \n ", 320);

  auto saved = capture(definition(config), run(job::RunStatus::Succeeded, "\n\n  All done. "), 5000);
  ASSERT_EQ(saved.size(), 3u);
  // Comparing the written JSON pins the key order as well as the values. In the metadata an
  // optional value that is present is wrapped in a one-element array, such as ["research"].
  EXPECT_EQ(
      write(saved[0].to_json()),
      R"({"id":"memory.run.r1.summary","kind":"job.summary","title":"Job summary: weekly-digest",)"
      R"("content":"All done.","metadata":{"job_id":"weekly-digest","run_id":"r1","status":"Succeeded",)"
      R"("family":["research"],"template":["brief"]},"tags":["job.proposal","digest","digest","research","brief"],)"
      R"("scope":["jobs","job:weekly-digest","research","template:brief"],"workspace":"/runs/r1",)"
      R"("channel_id":"feishu","account_id":"acc","recipient":"chat-1","thread_id":"th",)"
      R"("status":"Active","created_at":5000,"updated_at":5000})");
  EXPECT_EQ(saved[1].id, "memory.run.r1.artifact.new");  // newest artifact first
  EXPECT_EQ(saved[1].title, "Job report: final-brief");
  EXPECT_EQ(saved[1].scope, (std::vector<std::string>{"jobs", "job:weekly-digest", "research",
                                                      "template:brief", "team:alpha"}));
  EXPECT_EQ(write(saved[1].metadata),
            R"({"job_id":"weekly-digest","run_id":"r1","artifact_id":"new","artifact_type":"notes",)"
            R"("logical_key":["final-brief"],"family":["research"],"template":["brief"]})");
  EXPECT_EQ(saved[1].source_artifact_id, "new");
  EXPECT_EQ(saved[2].id, "memory.run.r1.artifact.old");
  EXPECT_EQ(saved[2].title, "Job report: analysis.report");
  EXPECT_EQ(saved[2].content, "old report");
  EXPECT_EQ(store.list_memories().size(), 3u);

  // A second capture replaces the same records with the new time.
  auto again = capture(definition(config), run(job::RunStatus::Succeeded, "All done."), 6000);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(store.list_memories().size(), 3u);
  for (const auto& m : store.list_memories()) EXPECT_EQ(m.created_at, 6000) << m.id;
}

TEST_F(RunMemoryTest, OnlySucceededRunsAreCapturedAndBareConfigsGiveNulls) {
  artifact("rep", "analysis.report", "text/plain", "report", 100);
  // The summary and the report artifact would both qualify, so the status alone keeps these
  // captures empty.
  for (auto status : {job::RunStatus::Failed, job::RunStatus::Cancelled, job::RunStatus::WaitingForInput})
    EXPECT_TRUE(capture(definition(boost::json::object()), run(status, "summary"), 1).empty());
  EXPECT_TRUE(store.list_memories().empty());
  // Stronger than the empty list: no save got as far as creating the file.
  EXPECT_FALSE(std::filesystem::exists(store.memories_file()));

  // Without a workspace_dir on the run, the workspace comes from the job's config.
  job::JobRun no_workspace = run(job::RunStatus::Succeeded, " \n ");
  no_workspace.workspace_dir.reset();
  auto saved = capture(definition(parse(R"({"workspace":" /ws ","family":""})")), no_workspace, 2);
  ASSERT_EQ(saved.size(), 1u);  // a blank summary makes no memory
  // The config value is taken unchanged, with its surrounding spaces.
  EXPECT_EQ(saved[0].workspace, " /ws ");
  // An empty family still becomes a tag and a metadata value, but the scope leaves blank entries
  // out. The missing template adds no tag and is null in the metadata.
  EXPECT_EQ(saved[0].tags, (std::vector<std::string>{"job.proposal", "digest", "digest", ""}));
  EXPECT_EQ(saved[0].scope, (std::vector<std::string>{"jobs", "job:weekly-digest"}));
  EXPECT_EQ(write(saved[0].metadata.at("family")), R"([""])");
  EXPECT_TRUE(saved[0].metadata.at("template").is_null());
  EXPECT_FALSE(saved[0].channel_id);
}

TEST(RunMemoryHelpers, ContentCutsAndScopes) {
  // Trimming has to come before the cut: cutting first would spend two of the 4000 units on the
  // newlines and leave only 3998 letters.
  const std::string summary = "\n\n" + std::string(5000, 's');
  EXPECT_EQ(job::summarize_memory_content(summary, 4000), std::string(4000, 's'));
  // The emoji takes two UTF-16 units, at offsets 3999 and 4000, so a limit of 4000 falls inside
  // the pair. The check accepts a cut on either side of it.
  const std::string pair_at_limit = std::string(3999, 'a') + "😀";
  const std::string cut = job::summarize_memory_content(pair_at_limit, 4000);
  EXPECT_TRUE(cut == std::string(3999, 'a') || cut == pair_at_limit);

  job::JobDefinition d = definition(parse(R"({"family":"research","template":"brief"})"));
  EXPECT_EQ(
      job::compiled_job_memory_scope(d, {"team:alpha", "jobs", "team:alpha"}),
      (std::vector<std::string>{"jobs", "job:weekly-digest", "research", "template:brief", "team:alpha"}));
  // A blank family and a template that is a number rather than a string both add nothing.
  EXPECT_EQ(job::compiled_job_memory_scope(definition(parse(R"({"family":" ","template":7})"))),
            (std::vector<std::string>{"jobs", "job:weekly-digest"}));

  job::ArtifactRecord a;
  a.id = "a";
  a.artifact_type = "analysis.report";
  // A key that is present but empty still wins over the artifact type, which leaves the title with
  // nothing after its prefix.
  a.logical_key = "";
  EXPECT_EQ(job::report_memory_title(a), "Job report: ");
  job::MemoryRecord m;
  m.source_artifact_id = "a";
  EXPECT_EQ(job::source_artifact_for_memory({a}, m)->id, "a");
  m.source_artifact_id.reset();
  EXPECT_FALSE(job::source_artifact_for_memory({a}, m));
}

TEST(JobNotifyTarget, ReadsTheNotifyObjectOrGivesNone) {
  // A thread id that is not a string is dropped, while an empty account id is kept. 1500.9 loses
  // its fraction, and 1e12 is clamped to the largest 32-bit value.
  auto target = job::parse_job_notify_target(parse(
      R"({"notify":{"channel":"c","account_id":"","to":"t","thread_id":1,"heartbeat_interval_ms":1500.9,)"
      R"("warn_after_ms":1e12}})"));
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (job::JobNotifyTarget{.channel_id = "c",
                                           .account_id = "",
                                           .recipient = "t",
                                           .thread_id = std::nullopt,
                                           .verbosity = job::NotificationVerbosity::Normal,
                                           .heartbeat_interval_ms = 1500,
                                           .warn_after_ms = 2147483647}));
  // A number written as a string is ignored, so the heartbeat falls back to 120000. Fractions are
  // cut toward zero: -1500.9 gives -1500, where rounding down would give -1501.
  auto defaults = job::parse_job_notify_target(parse(
      R"({"notify":{"channel":"c","account_id":"a","to":"t","thread_id":"th","heartbeat_interval_ms":"60000",)"
      R"("warn_after_ms":-1500.9}})"));
  EXPECT_EQ(defaults->thread_id, "th");
  EXPECT_EQ(defaults->heartbeat_interval_ms, 120000);
  EXPECT_EQ(defaults->warn_after_ms, -1500);
  // In turn: a config that is no object, no notify member, a notify that is no object, a missing
  // recipient and a null one.
  for (const char* config :
       {R"([])", R"({})", R"({"notify":[]})", R"({"notify":{"channel":"c","account_id":"a"}})",
        R"({"notify":{"channel":"c","account_id":"a","to":null}})"})
    EXPECT_FALSE(job::parse_job_notify_target(parse(config))) << config;
}

}  // namespace
