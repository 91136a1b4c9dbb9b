#pragma once
// The job UI's timeline of one run, oldest first: one entry per stored event of the run and one per remote
// item that a node of the graph was handed to, and the synthetic artifacts for a run's report.md and
// result.json left in its workspace without artifact records.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/engine/run_events.hpp"
#include "job/store/artifacts.hpp"
#include "job/store/records.hpp"
#include "job/time.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace job {

class SystemStore;

// One remote item (an external coding-agent session or run) linked to a job run.
struct JobUiRemoteLink {
  std::string id;
  std::string kind;
  std::string title;
  std::string status;  // shown unchanged
  std::optional<std::string> summary;
  std::optional<std::string> detail;
  boost::json::value metadata;  // its numeric "updated_at", else "created_at", times the link
  boost::json::value to_json() const;
  friend bool operator==(const JobUiRemoteLink&, const JobUiRemoteLink&) = default;
};

// The hand-over of one graph node to remote items.
struct JobUiHandoff {
  std::string node_id;
  std::optional<std::string> step_id;
  std::vector<JobUiRemoteLink> remote;
  boost::json::value to_json() const;
  friend bool operator==(const JobUiHandoff&, const JobUiHandoff&) = default;
};

struct JobUiTimelineEntry {
  std::string id;
  std::string run_id;
  std::string event_type;
  std::string title;
  std::string detail;
  JobTime timestamp = 0;
  std::optional<std::string> step_id;
  std::optional<std::string> status;
  boost::json::value data;
  // Keys in field order; absent step_id and status left out.
  boost::json::value to_json() const;
  friend bool operator==(const JobUiTimelineEntry&, const JobUiTimelineEntry&) = default;
};

// "<run id>:event:<position>".
std::string timeline_entry_id(std::string_view run_id, std::size_t position);
// "<type> (<step>)", or the type alone without a step.
std::string timeline_title(const JobRunEvent& event);
JobUiTimelineEntry event_as_ui_timeline_entry(const JobRunEvent& event, std::size_t position);
// The events sorted by stored timestamp, each an entry named by its sorted position.
std::vector<JobUiTimelineEntry> run_events_as_timeline(const std::vector<JobRunEvent>& events);
// The run's event entries; fails with the store's error when the event file cannot be read.
platform::Task<std::vector<JobUiTimelineEntry>> load_run_ui_timeline(SystemStore& store, std::string run_id);
// The metadata's numeric "updated_at", else "created_at", saturated to 32 bits; else 0.
JobTime remote_link_timestamp(const JobUiRemoteLink& link);
// One "remote.handoff" entry per link of each handoff, numbered across handoffs.
std::vector<JobUiTimelineEntry> remote_handoff_timeline(const JobRun& run,
                                                        const std::vector<JobUiHandoff>& handoffs);
// The handoff entries and the event entries, sorted by stored timestamp.
std::vector<JobUiTimelineEntry> timeline_from_events(const std::vector<JobRunEvent>& events,
                                                     std::vector<JobUiTimelineEntry> handoff_entries);

// ---- synthetic run-output artifacts ----

// The document-only record of a run's "report" (report.md) or "result" (result.json) at `path`.
ArtifactRecord synthetic_run_output_artifact(const JobRun& run, std::string_view kind, std::string path);
// `artifacts`, then the synthetic report and result of files present in the run's workspace that no
// listed artifact names by the same joined path. A failed existence check counts as no file.
platform::Task<std::vector<ArtifactRecord>> append_synthetic_run_output_artifacts(
    JobRun run, std::vector<ArtifactRecord> artifacts);

}  // namespace job
