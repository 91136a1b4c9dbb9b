#pragma once
// The status card of one job run as chat users read it, the one-line-per-run list of active runs, the
// labels both share (display titles, the current step, child runs), and the "Missing inputs: " line of a run
// that waits for input. Statuses show as their case name in double quotes ("\"Running\""). Lines are joined
// with a single line feed, no trailing line feed; trimming removes space, tab, LF and CR at both ends only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/store/records.hpp"
#include "job/time.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace job {

class SystemStore;

// The values of one status card, in the order the card shows them.
struct JobStatusView {
  std::string definition_id;
  std::string title;
  std::string created;
  std::string run_id;
  std::string status_text;
  std::string family;
  std::string current_step;
  std::int32_t completed_steps = 0;
  std::int32_t total_steps = 0;
  std::int32_t elapsed_ms = 0;
  std::optional<std::string> lineage_line;
  std::optional<std::string> summary;
  std::optional<std::string> error;
  std::optional<std::string> waiting_line;
  std::vector<std::pair<std::string, std::string>> child_runs;  // child run id, child-run label
  std::string latest_event_line;
  std::vector<std::string> output_lines;
  friend bool operator==(const JobStatusView&, const JobStatusView&) = default;
};

// One row of the "/jobs" list.
struct ActiveJobSnapshot {
  std::string definition_id;
  std::string title;
  std::string created;
  std::string run_id;
  std::string status_text;
  std::string family;
  std::int32_t depth = 0;
  std::string current_step;
  friend bool operator==(const ActiveJobSnapshot&, const ActiveJobSnapshot&) = default;
};

// The card of `run` under "<heading>: <definition id>"; `now` is the stored form of the current time.
// Suspends only to read the run's events and fails with the store's error when they cannot be read.
platform::Task<std::string> render_status_text(SystemStore& store, JobDefinition definition, JobRun run,
                                               std::string heading, JobTime now);
// The card of gathered values; lines blank after trimming are left out.
std::string render_job_status(const JobStatusView& view, std::string_view heading);

// The first Running step, else the first WaitingForInput step, else (no step runs) the workflow's first
// step or "pending", else the step run finished (or started) last.
std::string current_step_label(const SystemStore& store, const JobDefinition& definition,
                               std::string_view run_id);
// The runs whose parent_run_id is `run_id`, in store order.
std::vector<JobRun> child_runs_for(const SystemStore& store, std::string_view run_id);
// "<subplan|child>:<id>=<status text> (<title>)".
std::string child_run_status_label(const SystemStore& store, const JobRun& child);
// The report, result and outputs paths of a Succeeded run with a workspace; none otherwise.
std::vector<std::string> run_output_lines(const JobRun& run);
// The config's "title", else its "proposal_title" (each when non-blank, compacted), else the id.
std::string definition_display_title(const JobDefinition& definition);
// Trimmed; over 72 UTF-16 code units becomes the first 69 (never half a surrogate pair) plus "...".
std::string compact_title_for_display(std::string_view text);
// The config's string "family" as stored, else "unknown".
std::string definition_family(const JobDefinition& definition);
// "No pending or running jobs." or "Active jobs:" and one line per row.
std::string render_active_jobs(const std::vector<ActiveJobSnapshot>& rows);

// Waiting-for-input details.

// Blank, or one of the phrases that name no input (ASCII case ignored).
bool generic_missing_input_detail(std::string_view text);
// The non-generic strings of the output's "missing_inputs" array, trimmed, joined with "; "; none when
// there are none.
std::optional<std::string> output_missing_input_detail(const std::optional<boost::json::value>& output);
// "Missing inputs: ..." of the first WaitingForInput step run, or none.
std::optional<std::string> waiting_input_line(const std::vector<JobStepRun>& step_runs);

}  // namespace job
