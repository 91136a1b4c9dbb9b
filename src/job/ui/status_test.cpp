/*
 * Checks the status card as whole text and the label and waiting-line functions one by one. The
 * card tests save records into a temporary store, render through render_status_text and compare
 * every line, so a change to wording, order or spacing shows up here. The remaining tests build
 * definitions and step runs in memory and need no store.
 */
#include "job/ui/status.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "job/proposal/identity.hpp"
#include "job/ui/status_test_store.hpp"

namespace {

using job::RunStatus;
using platform::block_on;

// Each test gets its own store. The helpers separate what every card shares (heading through
// status) from the lines a test is about.
class JobStatusCard : public ::testing::Test {
 protected:
  // The run is read back from the store, so it must have been saved first: the optional from
  // get_run is dereferenced unchecked. block_on drives the task to its end and lets its error
  // reach the test.
  std::string card(const job::JobDefinition& d, const std::string& run_id, job::JobTime now,
                   std::string heading = "Current job status") {
    return block_on(job::render_status_text(t_.store, d, *t_.store.get_run(run_id), std::move(heading), now));
  }
  // Title and creation time come from the same functions the card uses, so these two lines check
  // placement and not the formatting itself.
  std::string head(const job::JobDefinition& d, const std::string& run_id, const std::string& status) {
    return "Current job status: " + d.id + "\nTitle: " + job::definition_display_title(d) +
           "\nCreated: " + job::formatted_timestamp_or_fallback(d.created_at) + "\nRun: " + run_id +
           "\nStatus: " + status;
  }
  job::testing::TestStore t_;
};

// With no start time the elapsed value stays 0 although now is 12345, and without a workflow or
// step runs the progress is 0/0.
TEST_F(JobStatusCard, NeverStartedRunWithoutSteps) {
  const auto d = t_.definition("job");
  t_.run("r1", "job", RunStatus::Pending);
  EXPECT_EQ(card(d, "r1", 12345),
            head(d, "r1", "\"Pending\"") +
                "\nFamily: unknown\nCurrent step: pending\nProgress: 0/0\nElapsed: 0ms\nLatest event: none\n"
                "Use `/job-status job` for a fresh status check.");
}

TEST_F(JobStatusCard, ElapsedAcrossAWrapCurrentStepLineageAndChildren) {
  t_.workflow("wf", {"collect", "analyze", "report"});
  const auto d = t_.definition("job", boost::json::object{{"title", "  Sales  "}, {"family", " fam "}}, "wf");
  t_.definition("child-job", boost::json::object{{"proposal_title", "Child title"}});
  // Started three hours before a reference time that lies just past a wrap of the stored signed form.
  const job::JobTime now =
      job::job_time_from_epoch_ms((std::int64_t{1} << 32) * 400 + (std::int64_t{1} << 31) + 5000);
  // The reference lies 5000 ms past the point where the stored value turns negative, so going back
  // 10800000 ms crosses it and lands high in the positive range.
  const job::JobTime started = job::job_time_add(now, -10800000);
  // Guards the premise: the start must be stored as the larger number, otherwise the 10800000ms
  // expected below would not exercise the wrap.
  ASSERT_GT(started, now);
  t_.run("r1", "job", RunStatus::Running, [&](job::JobRun& r) {
    r.started_at = started;
    r.parent_run_id = "root";
    r.parent_step_id = "delegate";
    r.depth = 2;
    // An empty summary is still present, so the card is expected to show a bare "Summary: " line.
    r.summary = "";
  });
  // Two step runs against a three-step workflow: the expected 1/3 shows that the total comes from
  // the workflow and not from the step runs.
  t_.step("r1", "collect", RunStatus::Succeeded, [](job::JobStepRun& s) { s.finished_at = 900; });
  t_.step("r1", "analyze", RunStatus::Running, [](job::JobStepRun& s) { s.started_at = 10; });
  t_.run("c1", "child-job", RunStatus::Succeeded, [](job::JobRun& r) {
    r.parent_run_id = "r1";
    r.trigger = job::TriggerSource::custom_trigger("analysis-subplan");
  });
  // "gone" has no saved definition, so the label must use the job id as its title, and a custom
  // trigger with another name must read "child".
  t_.run("c2", "gone", RunStatus::Failed, [](job::JobRun& r) {
    r.parent_run_id = "r1";
    r.trigger = job::TriggerSource::custom_trigger("other");
  });
  t_.event("r1", "job.started", "started");
  t_.event("r1", "step.started", "analyze began");
  // The family keeps its surrounding spaces while the title is trimmed, and of the two events only
  // the later one appears.
  EXPECT_EQ(card(d, "r1", now),
            head(d, "r1", "\"Running\"") +
                "\nFamily:  fam \nCurrent step: analyze\nProgress: 1/3\nElapsed: 10800000ms\n"
                "Lineage: child of run root via step delegate (depth 2)\nSummary: \n"
                "Child runs: subplan:c1=\"Succeeded\" (Child title), child:c2=\"Failed\" (gone)\n"
                "Latest event: step.started - analyze began\n"
                "Use `/job-status job` for a fresh status check.");
  EXPECT_EQ(job::definition_display_title(d), "Sales");
}

TEST_F(JobStatusCard, WaitingRunShowsMissingInputsAndHints) {
  const auto d = t_.definition("job");
  // The summary, the step error and the event message all contain the same detail, which the card
  // should print only as list items. Depth 1 without a parent run gives the short lineage line.
  t_.run("r1", "job", RunStatus::WaitingForInput, [](job::JobRun& r) {
    r.summary = "Analysis paused: need the API key; the region";
    r.depth = 1;
  });
  // The extra spaces around the detail must be trimmed away first, or it would not be found in the
  // summary and the event message.
  t_.step("r1", "analyze", RunStatus::WaitingForInput,
          [](job::JobStepRun& s) { s.error = "Analysis requires input:   need the API key; the region  "; });
  t_.event("r1", "step.waiting", "waiting for need the API key; the region");
  EXPECT_EQ(
      card(d, "r1", 0),
      head(d, "r1", "\"WaitingForInput\"") +
          "\nFamily: unknown\nCurrent step: analyze\nProgress: 0/1\nElapsed: 0ms\nLineage: depth 1\n"
          "Summary: Analysis paused\nMissing inputs required:\n- need the API key\n- the region\n"
          "Latest event: job.waiting_for_input\n"
          "Reply in this Feishu thread with `/resume` and the missing data, optionally with attachments.\n"
          "Ordinary plain chat messages do not resume the job.\n"
          "Use `/job-status job` for a fresh status check.");
}

// The run has succeeded but one of its steps still waits, so the item list appears without the
// reply hints, and the workspace directory brings in the three output lines.
TEST_F(JobStatusCard, MissingInputsWithoutWaitingHintsAndOutputLines) {
  const auto d = t_.definition("job");
  t_.run("r1", "job", RunStatus::Succeeded, [](job::JobRun& r) {
    r.workspace_dir = "/ws/r1";
    r.error = "late";
  });
  // With no error and no output on the step, its summary is the only source for the missing input.
  t_.step("r1", "a", RunStatus::WaitingForInput, [](job::JobStepRun& s) { s.summary = "the figures"; });
  EXPECT_EQ(
      card(d, "r1", 0),
      head(d, "r1", "\"Succeeded\"") +
          "\nFamily: unknown\nCurrent step: a\nProgress: 0/1\nElapsed: 0ms\nError: late\n"
          "Missing inputs required:\n- the figures\nLatest event: none\n"
          "Output report: /ws/r1/report.md\nOutput result: /ws/r1/result.json\nOutput steps: /ws/r1/outputs\n"
          "Use `/job-status job` for a fresh status check.");
}

TEST_F(JobStatusCard, CorruptEventLogFailsTheCard) {
  const auto d = t_.definition("job");
  t_.run("r1", "job", RunStatus::Running);
  t_.event("r1", "job.started", "ok");
  std::string events_file;
  // Looks the log up by file name so that the test does not depend on the store's directory
  // layout. Only one run has events here, so there is one log to find.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(t_.dir.path()))
    if (entry.path().filename() == "events.jsonl") events_file = entry.path().string();
  // Stops before the write when no log was found, since the path would be empty.
  ASSERT_FALSE(events_file.empty());
  // Well-formed JSON that is not an event record: the failure has to come from reading the record,
  // and it must pass through the card instead of showing as "Latest event: none".
  testsupport::write_file(events_file, "{\"not\":\"an event\"}");
  EXPECT_ANY_THROW(card(d, "r1", 0));
}

// The "done" run gains steps one at a time, and each new step outranks the previous answer by the
// next rule.
TEST_F(JobStatusCard, CurrentStepLabel) {
  t_.workflow("wf", {"first", "second"});
  const auto d = t_.definition("job", boost::json::object(), "wf");
  t_.run("empty", "job", RunStatus::Pending);
  // No step runs exist yet, so the workflow's first step is named.
  EXPECT_EQ(job::current_step_label(t_.store, d, "empty"), "first");
  t_.run("done", "job", RunStatus::Succeeded);
  t_.step("done", "a", RunStatus::Succeeded, [](job::JobStepRun& s) { s.finished_at = 50; });
  t_.step("done", "b", RunStatus::Succeeded, [](job::JobStepRun& s) { s.finished_at = 70; });
  // This step has only a start time. 60 lies between 50 and 70, so "b" stays the latest; the next
  // step, started at 80, then beats every finish time.
  t_.step("done", "c", RunStatus::Failed, [](job::JobStepRun& s) { s.started_at = 60; });
  EXPECT_EQ(job::current_step_label(t_.store, d, "done"), "b");
  t_.step("done", "d", RunStatus::Failed, [](job::JobStepRun& s) { s.started_at = 80; });
  EXPECT_EQ(job::current_step_label(t_.store, d, "done"), "d");
  t_.step("done", "e", RunStatus::WaitingForInput);
  EXPECT_EQ(job::current_step_label(t_.store, d, "done"), "e");
  // Added after the waiting step, yet it must win, because Running is searched for first.
  t_.step("done", "f", RunStatus::Running);
  EXPECT_EQ(job::current_step_label(t_.store, d, "done"), "f");
}

// 72 characters is the longest title kept whole; 73 is cut to 69 plus three dots, which is 72
// again.
TEST(JobStatusTexts, DisplayTitles) {
  const auto def = [](boost::json::value config) {
    job::JobDefinition d;
    d.id = "job-id";
    d.config = std::move(config);
    return d;
  };
  const std::string t72(72, 'x');
  const std::string t73(73, 'y');
  EXPECT_EQ(job::definition_display_title(def(boost::json::object{{"title", t72}})), t72);
  EXPECT_EQ(job::definition_display_title(def(boost::json::object{{"title", t73}})),
            std::string(69, 'y') + "...");
  EXPECT_EQ(
      job::definition_display_title(def(boost::json::object{{"title", "  "}, {"proposal_title", " P "}})),
      "P");
  EXPECT_EQ(job::definition_display_title(def(boost::json::object{{"title", " "}, {"proposal_title", "\t"}})),
            "job-id");
  // A config that is an array and a family that is a number must both lead to the fallback and not
  // to an error.
  EXPECT_EQ(job::definition_display_title(def(boost::json::array{"title"})), "job-id");
  EXPECT_EQ(job::definition_family(def(boost::json::object{{"family", 3}})), "unknown");
  EXPECT_EQ(job::render_active_jobs({}), "No pending or running jobs.");
}

// Builds a step run in memory with only the fields waiting_input_line reads. The status can be
// changed to show that other steps are passed over.
job::JobStepRun waiting(std::optional<std::string> error, std::optional<std::string> summary,
                        std::optional<boost::json::value> output = std::nullopt,
                        RunStatus status = RunStatus::WaitingForInput) {
  job::JobStepRun s;
  s.status = status;
  s.error = std::move(error);
  s.summary = std::move(summary);
  s.output = std::move(output);
  return s;
}

TEST(WaitingInputLine, SourcesInOrder) {
  using V = boost::json::value;
  // Only "API key" should survive: the empty string, the number and the generic phrase are each
  // dropped for a different reason.
  const V named = boost::json::object{
      {"missing_inputs", boost::json::array{"  API key ", "", 7, "Analysis requires additional inputs"}}};
  const V two = boost::json::object{{"missing_inputs", boost::json::array{"a", "b"}}};
  // Nothing usable remains in this array, so the error or the summary has to supply the text.
  const V generic_only =
      boost::json::object{{"missing_inputs", boost::json::array{" ", "additional inputs required"}}};
  // Each row pairs step runs with the expected line. The rows cover a step that is not waiting,
  // output before error, error before summary, a prefix in the wrong case, the generic fallback, a
  // prefix with nothing after it, untrimmed summaries and the first of two waiting steps.
  struct Case {
    std::vector<job::JobStepRun> steps;
    std::optional<std::string> line;
  } cases[] = {
      {{waiting("e", "s", two, RunStatus::Failed)}, std::nullopt},
      {{waiting(std::nullopt, std::nullopt, named)}, "Missing inputs: API key"},
      {{waiting("Analysis requires input: x", "s", two)}, "Missing inputs: a; b"},
      {{waiting(std::nullopt, "from summary", generic_only)}, "Missing inputs: from summary"},
      {{waiting("Analysis requires input:   the sales figures  ", "s")}, "Missing inputs: the sales figures"},
      {{waiting("analysis requires input: x", "the summary")}, "Missing inputs: the summary"},
      {{waiting(std::nullopt, "Additional INPUTS required")},
       "Missing inputs: Specific missing inputs were not extracted."},
      {{waiting(std::nullopt, std::nullopt)}, std::nullopt},
      {{waiting("Analysis requires input: ", "summary", generic_only)}, std::nullopt},
      {{waiting(std::nullopt, "  spaced")}, "Missing inputs:   spaced"},
      {{waiting(std::nullopt, "first"), waiting(std::nullopt, "second")}, "Missing inputs: first"},
  };
  for (const auto& c : cases) EXPECT_EQ(job::waiting_input_line(c.steps), c.line);
  // A plain string in place of the array is not taken as a single input.
  EXPECT_EQ(job::output_missing_input_detail(V(boost::json::object{{"missing_inputs", "a"}})), std::nullopt);
  EXPECT_TRUE(job::generic_missing_input_detail(" Analysis requires additional inputs. "));
  EXPECT_FALSE(job::generic_missing_input_detail("the key"));
}

}  // namespace
