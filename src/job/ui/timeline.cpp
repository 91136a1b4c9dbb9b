/*
 * Builds the timeline of a run from two sources, its stored events and the remote links of its
 * hand-overs, and adds artifact records for output files that are not listed yet. Both sources
 * become JobUiTimelineEntry values first and are then merged by timestamp in timeline_from_events.
 * Events get their ids from their place in time order before the merge, so adding hand-overs does
 * not renumber them.
 */
#include "job/ui/timeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/jsonx/record.hpp"
#include "job/store/store.hpp"
#include "job/ui/node.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/pathx/pathx.hpp"

// The graph view's remote links, hand-overs and timeline entries, members in write order; an absent
// optional member is left out.
namespace internal::jsonx {

JSONX_RECORD_FORM(job::JobUiRemoteLink, field("id", &R::id), field("kind", &R::kind),
                  field("title", &R::title), field("status", &R::status), field("summary", &R::summary),
                  field("detail", &R::detail), field("metadata", &R::metadata));
JSONX_RECORD_FORM(job::JobUiHandoff, field("node_id", &R::node_id), field("step_id", &R::step_id),
                  field("remote", &R::remote));
JSONX_RECORD_FORM(job::JobUiTimelineEntry, field("id", &R::id), field("run_id", &R::run_id),
                  field("event_type", &R::event_type), field("title", &R::title), field("detail", &R::detail),
                  field("timestamp", &R::timestamp), field("step_id", &R::step_id),
                  field("status", &R::status), field("data", &R::data));

}  // namespace internal::jsonx

namespace job {

namespace {

using platform::Task;

// The positions of `items` ordered by stored timestamp, equal times in input order.
template <class T>
std::vector<std::size_t> time_order(const std::vector<T>& items) {
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // std::sort does not keep equal elements in order by itself, so the index comparison settles
  // ties and makes the result repeatable.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (items[a].timestamp != items[b].timestamp) return items[a].timestamp < items[b].timestamp;
    return a < b;
  });
  return order;
}

// Takes any of the three JSON number kinds and gives none for an absent or non-numeric value, so
// the caller can try another key.
std::optional<JobTime> number_field(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return std::nullopt;
  double d = 0;
  if (const auto* i = v->if_int64())
    d = static_cast<double>(*i);
  else if (const auto* u = v->if_uint64())
    d = static_cast<double>(*u);
  else if (const auto* f = v->if_double())
    d = *f;
  else
    return std::nullopt;
  // NaN fails every comparison below and would reach the cast, so it is settled here as 0.
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  // Converting a double outside the target range to an integer is undefined, so both ends are
  // clamped before the cast. In between the fraction is dropped: 12.9 gives 12 and -12.9 gives
  // -12.
  if (d >= static_cast<double>(std::numeric_limits<JobTime>::max()))
    return std::numeric_limits<JobTime>::max();
  if (d <= static_cast<double>(std::numeric_limits<JobTime>::min()))
    return std::numeric_limits<JobTime>::min();
  return static_cast<JobTime>(d);
}

}  // namespace

JSONX_RECORD_WRITERS(JobUiRemoteLink, JobUiHandoff, JobUiTimelineEntry)

std::string timeline_entry_id(std::string_view run_id, std::size_t position) {
  return std::string(run_id) + ":event:" + std::to_string(position);
}

std::string timeline_title(const JobRunEvent& event) {
  if (event.step_id) return event.event_type + " (" + *event.step_id + ")";
  return event.event_type;
}

JobUiTimelineEntry event_as_ui_timeline_entry(const JobRunEvent& event, std::size_t position) {
  JobUiTimelineEntry entry;
  entry.id = timeline_entry_id(event.run_id, position);
  entry.run_id = event.run_id;
  entry.event_type = event.event_type;
  entry.title = timeline_title(event);
  entry.detail = event.message;
  entry.timestamp = event.timestamp;
  entry.step_id = event.step_id;
  // Event statuses are shown in the quoted form of ui_status_text, and an event without a status
  // leaves the field out.
  if (event.status) entry.status = ui_status_text(*event.status);
  entry.data = event.data;
  return entry;
}

std::vector<JobUiTimelineEntry> run_events_as_timeline(const std::vector<JobRunEvent>& events) {
  const auto order = time_order(events);
  std::vector<JobUiTimelineEntry> out;
  out.reserve(order.size());
  // The position is the place in time order, not in the input. Events stamped 30 and 10 come out
  // as 10 with ":event:0" and 30 with ":event:1".
  for (std::size_t i = 0; i < order.size(); ++i)
    out.push_back(event_as_ui_timeline_entry(events[order[i]], i));
  return out;
}

// The store is a reference: the UI routes await the timeline in the statement that names the store.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<std::vector<JobUiTimelineEntry>> load_run_ui_timeline(SystemStore& store, std::string run_id) {
  const auto events = co_await store.list_run_events(std::move(run_id));
  co_return run_events_as_timeline(events);
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

JobTime remote_link_timestamp(const JobUiRemoteLink& link) {
  const auto* o = link.metadata.if_object();
  if (!o) return 0;
  // The update time is preferred. A value that is present but not a number counts as absent and
  // lets created_at be tried; with neither, the link sorts at 0.
  if (auto t = number_field(*o, "updated_at")) return *t;
  if (auto t = number_field(*o, "created_at")) return *t;
  return 0;
}

std::vector<JobUiTimelineEntry> remote_handoff_timeline(const JobRun& run,
                                                        const std::vector<JobUiHandoff>& handoffs) {
  std::vector<JobUiTimelineEntry> out;
  // Counts across all hand-overs and is not reset for each one, which keeps the ids distinct
  // within the run.
  std::size_t n = 0;
  for (const auto& handoff : handoffs) {
    for (const auto& link : handoff.remote) {
      JobUiTimelineEntry entry;
      entry.id = run.id + ":handoff:" + std::to_string(n++);
      entry.run_id = run.id;
      entry.event_type = "remote.handoff";
      entry.title =
          handoff.step_id ? "remote.handoff (" + *handoff.step_id + ")" : std::string("remote.handoff");
      entry.detail = "Linked " + link.kind + " " + link.title + " (" + link.status + ")";
      entry.timestamp = remote_link_timestamp(link);
      entry.step_id = handoff.step_id;
      // The link's status is passed on as it stands, without the quotes that event statuses carry.
      entry.status = link.status;
      entry.data = boost::json::object{{"node_id", handoff.node_id},
                                       {"remote_id", link.id},
                                       {"remote_kind", link.kind},
                                       {"remote_title", link.title}};
      out.push_back(std::move(entry));
    }
  }
  return out;
}

std::vector<JobUiTimelineEntry> timeline_from_events(const std::vector<JobRunEvent>& events,
                                                     std::vector<JobUiTimelineEntry> handoff_entries) {
  // Hand-over entries go in first, and time_order keeps input order on ties, so a hand-over comes
  // before an event with the same timestamp.
  auto merged = std::move(handoff_entries);
  for (auto& entry : run_events_as_timeline(events)) merged.push_back(std::move(entry));
  std::vector<JobUiTimelineEntry> out;
  out.reserve(merged.size());
  // The order is complete before the first move and holds each index once, so no entry is read
  // after it has been moved out.
  for (std::size_t i : time_order(merged)) out.push_back(std::move(merged[i]));
  return out;
}

ArtifactRecord synthetic_run_output_artifact(const JobRun& run, std::string_view kind, std::string path) {
  // Any kind other than "report" is treated as the result file.
  const bool report = kind == "report";
  ArtifactRecord a;
  // Derived only from the run id and the kind, so repeated calls for the same run give the same
  // id.
  a.id = "synthetic:" + run.id + ":" + std::string(kind);
  a.run_id = run.id;
  a.job_id = run.job_id;
  a.artifact_type = report ? "job.run.report" : "job.run.result";
  a.logical_key = report ? "final_report" : "final_result";
  a.version = 1;
  a.status = ArtifactStatus::Active;
  a.path = std::move(path);
  a.content_type = report ? "text/markdown" : "application/json";
  a.metadata = boost::json::object{{"synthetic", true}, {"run_output_kind", std::string(kind)}};
  // The run's finish time stands in for the file's own time, then its start time, then 0.
  a.created_at = run.finished_at ? *run.finished_at : run.started_at.value_or(0);
  a.scope = {"run-output"};
  return a;
}

// Both parameters are taken by value, so the coroutine owns them while it is suspended on the file
// checks.
Task<std::vector<ArtifactRecord>> append_synthetic_run_output_artifacts(
    JobRun run, std::vector<ArtifactRecord> artifacts) {
  // Without a workspace there is nowhere to look, and the list goes back unchanged.
  if (!run.workspace_dir) co_return artifacts;
  for (const auto& [kind, name] : {std::pair<std::string_view, std::string_view>{"report", "report.md"},
                                   std::pair<std::string_view, std::string_view>{"result", "result.json"}}) {
    std::string path = trelmont::pathx::join(*run.workspace_dir, name);
    const bool present = co_await trelmont::fsx::exists_quietly(path);
    // A file that is not there is left out, so a run that wrote only a report gains one record.
    if (!present) continue;
    // An artifact already listed under the same path is kept and no second record is added. Paths
    // are compared as plain text, so another spelling of the same file would not match.
    const bool listed = std::any_of(artifacts.begin(), artifacts.end(),
                                    [&](const ArtifactRecord& a) { return a.path == path; });
    if (!listed) artifacts.push_back(synthetic_run_output_artifact(run, kind, std::move(path)));
  }
  co_return artifacts;
}

}  // namespace job
