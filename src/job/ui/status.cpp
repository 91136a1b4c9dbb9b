/*
 * Gathers the state of one run into a JobStatusView and turns that view into the text card, and
 * also renders the list of active jobs. render_status_text does the reading: step runs, workflow,
 * events and child runs come from the store, and the finished view goes to render_job_status,
 * which works on the view alone. The waiting-for-input text travels as one prefixed line:
 * waiting_input_line builds it from the step runs, and the renderer strips the prefix again to
 * list the items and to shorten other lines that repeat them. Labels such as display titles and
 * the current step are separate functions so that they can be used outside the card.
 */
#include "job/ui/status.hpp"

#include <algorithm>

#include "job/engine/run_events.hpp"
#include "job/memory/service.hpp"
#include "job/metadata.hpp"
#include "job/proposal/identity.hpp"
#include "job/store/store.hpp"
#include "job/ui/node.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

namespace {

using platform::Task;

// waiting_input_line puts this in front and waiting_detail cuts it off by length alone, so each
// line that waiting_input_line returns must begin with exactly this text, including the fallback
// line it spells out in full.
constexpr std::string_view kMissingInputsPrefix = "Missing inputs: ";
// Must equal what ui_status_text gives for WaitingForInput, quotes included, because
// render_job_status recognises a waiting run by comparing this text.
constexpr std::string_view kWaitingStatus = "\"WaitingForInput\"";

std::string trimmed(std::string_view text) { return std::string(trim_job_text(text)); }

// Gives none when the config is not an object, the key is absent or the value is not a string, so
// callers need only one fallback. The text comes back untrimmed.
std::optional<std::string> config_string(const JobDefinition& definition, std::string_view key) {
  const auto* config = definition.config.if_object();
  if (!config) return std::nullopt;
  const auto* value = config->if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// The workflow's own step count wins because steps that have not begun may have no step run yet.
// Without a workflow id, or when the store does not have the workflow, the number of step runs
// stands in as the total.
std::int32_t workflow_step_count(const SystemStore& store, const JobDefinition& definition,
                                 std::size_t step_run_count) {
  if (definition.workflow_id)
    if (auto workflow = store.get_workflow(*definition.workflow_id))
      return static_cast<std::int32_t>(workflow->steps.size());
  return static_cast<std::int32_t>(step_run_count);
}

// Goes from the most to the least specific form. A parent step without a parent run is ignored,
// and a run with neither a parent run nor a depth of at least 1 gets no line.
std::optional<std::string> lineage_line(const JobRun& run) {
  const std::string depth = std::to_string(run.depth);
  if (run.parent_run_id && run.parent_step_id)
    return "Lineage: child of run " + *run.parent_run_id + " via step " + *run.parent_step_id + " (depth " +
           depth + ")";
  if (run.parent_run_id) return "Lineage: child of run " + *run.parent_run_id + " (depth " + depth + ")";
  if (run.depth >= 1) return "Lineage: depth " + depth;
  return std::nullopt;
}

// The items of the waiting line: its detail split at ";", trimmed, blanks dropped.
std::vector<std::string> missing_input_items(std::string_view detail) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // The bound is inclusive so that the piece after the last separator is still taken; substr at
  // exactly size() is valid and gives an empty piece. For "a; b" the pieces are [0,1) and [2,4),
  // then start becomes 5 and the loop ends.
  while (start <= detail.size()) {
    const std::size_t end = std::min(detail.find(';', start), detail.size());
    auto piece = trim_job_text(detail.substr(start, end - start));
    if (!piece.empty()) items.emplace_back(piece);
    start = end + 1;
  }
  return items;
}

// The min keeps substr from throwing when the line is shorter than the prefix; such a line gives
// an empty detail.
std::string waiting_detail(std::string_view line) {
  return trimmed(line.substr(std::min(line.size(), kMissingInputsPrefix.size())));
}

}  // namespace

// The store is a reference: every caller awaits the card in the statement that names the store.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<std::string> render_status_text(SystemStore& store, JobDefinition definition, JobRun run,
                                     std::string heading, JobTime now) {
  // Step runs are read once here for the counts and the waiting line, while current_step_label
  // reads them again for itself. Both reads come before the co_await, so the task does not suspend
  // between them.
  const auto step_runs = store.list_step_runs(run.id);
  JobStatusView view;
  view.total_steps = workflow_step_count(store, definition, step_runs.size());
  view.completed_steps =
      static_cast<std::int32_t>(std::count_if(step_runs.begin(), step_runs.end(), [](const JobStepRun& s) {
        return s.status == RunStatus::Succeeded;
      }));
  view.current_step = current_step_label(store, definition, run.id);
  view.elapsed_ms = run_elapsed_ms(run, now);
  view.lineage_line = lineage_line(run);
  view.family = definition_family(definition);
  const auto events = co_await store.list_run_events(run.id);
  // "Latest" means last in the order the store lists the events; timestamps are not compared here.
  view.latest_event_line = events.empty()
                               ? std::string("Latest event: none")
                               : "Latest event: " + events.back().event_type + " - " + events.back().message;
  for (const auto& child : child_runs_for(store, run.id))
    view.child_runs.emplace_back(child.id, child_run_status_label(store, child));
  view.definition_id = definition.id;
  view.title = definition_display_title(definition);
  view.created = formatted_timestamp_or_fallback(definition.created_at);
  view.run_id = run.id;
  view.status_text = ui_status_text(run.status);
  view.summary = run.summary;
  view.error = run.error;
  view.waiting_line = waiting_input_line(step_runs);
  view.output_lines = run_output_lines(run);
  co_return render_job_status(view, heading);
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

std::string render_job_status(const JobStatusView& view, std::string_view heading) {
  const bool waiting = view.status_text == kWaitingStatus;
  // Kept even when the run itself is not waiting: a finished run with a step still in
  // WaitingForInput lists its missing inputs but gets no reply hints.
  const std::optional<std::string> detail =
      view.waiting_line ? std::optional<std::string>(waiting_detail(*view.waiting_line)) : std::nullopt;
  std::vector<std::string> lines;
  lines.push_back(std::string(heading) + ": " + view.definition_id);
  lines.push_back("Title: " + view.title);
  lines.push_back("Created: " + view.created);
  lines.push_back("Run: " + view.run_id);
  lines.push_back("Status: " + view.status_text);
  lines.push_back("Family: " + view.family);
  lines.push_back("Current step: " + view.current_step);
  lines.push_back("Progress: " + std::to_string(view.completed_steps) + "/" +
                  std::to_string(view.total_steps));
  lines.push_back("Elapsed: " + std::to_string(view.elapsed_ms) + "ms");
  if (view.lineage_line) lines.push_back(*view.lineage_line);
  if (view.summary) {
    std::string summary = *view.summary;
    // A waiting run's summary often ends with the same text as the item list below, so it is cut
    // there. "Analysis paused: need the API key" with the detail "need the API key" becomes
    // "Analysis paused". Everything from the match on is dropped, and a summary without the exact
    // detail after ": " stays whole.
    if (waiting && detail) {
      const auto at = summary.find(": " + *detail);
      if (at != std::string::npos) summary = trimmed(std::string_view(summary).substr(0, at));
    }
    lines.push_back("Summary: " + summary);
  }
  if (view.error) lines.push_back("Error: " + *view.error);
  if (detail) {
    const auto items = missing_input_items(*detail);
    // A detail made only of separators and blanks yields no items, and then the heading must not
    // appear on its own.
    if (!items.empty()) {
      lines.emplace_back("Missing inputs required:");
      for (const auto& item : items) lines.push_back("- " + item);
    }
  }
  if (!view.child_runs.empty()) {
    std::string joined;
    for (const auto& [id, label] : view.child_runs) {
      if (!joined.empty()) joined += ", ";
      joined += label;
    }
    lines.push_back("Child runs: " + joined);
  }
  // An event message that repeats the detail is replaced by a fixed event name, so the inputs are
  // not printed twice.
  if (waiting && detail && view.latest_event_line.find(*detail) != std::string::npos)
    lines.emplace_back("Latest event: job.waiting_for_input");
  else
    lines.push_back(view.latest_event_line);
  for (const auto& line : view.output_lines) lines.push_back(line);
  if (waiting) {
    lines.emplace_back(
        "Reply in this Feishu thread with `/resume` and the missing data, optionally with attachments.");
    lines.emplace_back("Ordinary plain chat messages do not resume the job.");
  }
  lines.push_back("Use `/job-status " + view.definition_id + "` for a fresh status check.");
  std::string out;
  for (const auto& line : lines) {
    // Only lines that are blank as a whole go. A label with an empty value, such as "Summary: ",
    // is kept because the label itself is not blank.
    if (trim_job_text(line).empty()) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string current_step_label(const SystemStore& store, const JobDefinition& definition,
                               std::string_view run_id) {
  const auto step_runs = store.list_step_runs(run_id);
  // One full search per status, so a Running step wins over a WaitingForInput step that stands
  // earlier in the list.
  for (const RunStatus wanted : {RunStatus::Running, RunStatus::WaitingForInput}) {
    const auto it = std::find_if(step_runs.begin(), step_runs.end(),
                                 [wanted](const JobStepRun& s) { return s.status == wanted; });
    if (it != step_runs.end()) return it->step_id;
  }
  if (step_runs.empty()) {
    if (definition.workflow_id)
      if (auto workflow = store.get_workflow(*definition.workflow_id); workflow && !workflow->steps.empty())
        return workflow->steps.front().id;
    return "pending";
  }
  // Orders steps by finish time, or by start time when they have not finished. A step with neither
  // counts as 0. On equal keys max_element keeps the first one listed.
  const auto key = [](const JobStepRun& s) -> JobTime {
    if (s.finished_at) return *s.finished_at;
    return s.started_at.value_or(0);
  };
  const auto latest =
      std::max_element(step_runs.begin(), step_runs.end(),
                       [&](const JobStepRun& a, const JobStepRun& b) { return key(a) < key(b); });
  return latest->step_id;
}

std::vector<JobRun> child_runs_for(const SystemStore& store, std::string_view run_id) {
  std::vector<JobRun> out;
  // Walks all runs and matches direct children only; a grandchild carries its own parent's id and
  // is not included.
  for (auto& run : store.list_runs())
    if (run.parent_run_id && *run.parent_run_id == run_id) out.push_back(std::move(run));
  return out;
}

std::string child_run_status_label(const SystemStore& store, const JobRun& child) {
  // Both the trigger kind and its custom name must match; any other trigger is labelled "child".
  const bool subplan =
      child.trigger.kind == TriggerSource::Kind::Custom && child.trigger.custom == "analysis-subplan";
  const auto definition = store.get_definition(child.job_id);
  // A child whose definition is not in the store still gets a label, with its job id as the title.
  const std::string title = definition ? definition_display_title(*definition) : child.job_id;
  return std::string(subplan ? "subplan" : "child") + ":" + child.id + "=" + ui_status_text(child.status) +
         " (" + title + ")";
}

std::vector<std::string> run_output_lines(const JobRun& run) {
  // The lines are built from the directory name alone, without checking here that the files are
  // there.
  if (run.status != RunStatus::Succeeded || !run.workspace_dir) return {};
  const std::string& dir = *run.workspace_dir;
  return {"Output report: " + trelmont::pathx::join(dir, "report.md"),
          "Output result: " + trelmont::pathx::join(dir, "result.json"),
          "Output steps: " + trelmont::pathx::join(dir, "outputs")};
}

std::string definition_display_title(const JobDefinition& definition) {
  // The order of the keys is the order of preference. A blank title counts as absent and lets the
  // next key have its turn.
  for (const std::string_view key : {"title", "proposal_title"})
    if (auto text = config_string(definition, key); text && !trim_job_text(*text).empty())
      return compact_title_for_display(*text);
  return definition.id;
}

std::string compact_title_for_display(std::string_view text) { return compact_title(text); }

std::string definition_family(const JobDefinition& definition) {
  return config_string(definition, "family").value_or("unknown");
}

std::string render_active_jobs(const std::vector<ActiveJobSnapshot>& rows) {
  if (rows.empty()) return "No pending or running jobs.";
  std::string out = "Active jobs:";
  // Each row brings its own leading line feed, so the text ends without one.
  for (const auto& row : rows) {
    out += "\n- `" + row.title + "` job=`" + row.definition_id + "` run=`" + row.run_id +
           "` created=" + row.created + " status=" + row.status_text + " family=" + row.family +
           " depth=" + std::to_string(row.depth) + " step=" + row.current_step;
  }
  return out;
}

// The whole trimmed text has to match. A longer sentence that merely contains one of the phrases
// counts as a real detail.
bool generic_missing_input_detail(std::string_view text) {
  const std::string lowered = lower_ascii(trim_job_text(text));
  return lowered.empty() || lowered == "analysis requires additional inputs." ||
         lowered == "analysis requires additional inputs" || lowered == "additional inputs required";
}

std::optional<std::string> output_missing_input_detail(const std::optional<boost::json::value>& output) {
  if (!output) return std::nullopt;
  const auto* object = output->if_object();
  if (!object) return std::nullopt;
  const auto* items = object->if_contains("missing_inputs");
  if (!items || !items->is_array()) return std::nullopt;
  std::string joined;
  bool any = false;
  for (const auto& item : items->as_array()) {
    // Unusable entries are skipped one by one, so one bad entry does not lose the named inputs
    // around it.
    if (!item.is_string()) continue;
    const auto text = trim_job_text(item.as_string());
    if (text.empty() || generic_missing_input_detail(text)) continue;
    if (any) joined += "; ";
    joined += text;
    any = true;
  }
  if (!any) return std::nullopt;
  return joined;
}

// Sources rank as follows: inputs named in the output, then an error that starts with the prefix,
// then the summary. The prefix match is case-sensitive. An error with the prefix but nothing after
// it leaves the base blank and does not fall back to the summary.
std::optional<std::string> waiting_input_line(const std::vector<JobStepRun>& step_runs) {
  const auto it = std::find_if(step_runs.begin(), step_runs.end(),
                               [](const JobStepRun& s) { return s.status == RunStatus::WaitingForInput; });
  if (it == step_runs.end()) return std::nullopt;
  constexpr std::string_view kPrefix = "Analysis requires input: ";
  std::string base;
  if (it->error && it->error->starts_with(kPrefix))
    base = trimmed(std::string_view(*it->error).substr(kPrefix.size()));
  else
    base = it->summary.value_or("");
  if (auto named = output_missing_input_detail(it->output)) base = std::move(*named);
  // Has to come before the generic check, which also accepts blank text and would turn "nothing
  // known" into the fallback line.
  if (trim_job_text(base).empty()) return std::nullopt;
  if (generic_missing_input_detail(base))
    return "Missing inputs: Specific missing inputs were not extracted.";
  // A summary is used as stored, so its leading spaces remain in this line until waiting_detail
  // trims them.
  return std::string(kMissingInputsPrefix) + base;
}

}  // namespace job
