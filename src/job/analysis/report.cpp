/*
 * Turns a finished analysis execution into its lasting forms: two stored artifacts, files in the
 * run workspace and the step result handed back to the caller. persist_analysis_execution drives
 * the sequence: it stores the report, builds the structured payload, stores that as a second
 * artifact pointing at the report's id, then writes the workspace files and assembles the outcome.
 * An error from an artifact write ends the call, while the workspace writes report nothing back.
 * No state is kept here between calls; the system store is read only to learn whether the step is
 * the last of its workflow.
 */
#include "job/analysis/report.hpp"

#include <utility>

#include "job/analysis/decision.hpp"
#include "job/analysis/journal.hpp"
#include "job/analysis/recovery.hpp"
#include "job/analysis/single_response.hpp"
#include "job/engine/execution_isolation.hpp"
#include "job/metadata.hpp"
#include "job/paths.hpp"
#include "job/proposal/presentation_contracts.hpp"
#include "job/quietly.hpp"
#include "job/store/store.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

using platform::Task;

namespace {

// Encodes presence in the JSON shape, which keeps an empty string distinct from an absent one: a
// conversation id "c1" becomes ["c1"], "" becomes [""] and none becomes null.
template <class T, class F>
boost::json::value optional_form(const std::optional<T>& value, F&& convert) {
  if (!value) return nullptr;
  return boost::json::array{convert(*value)};
}

boost::json::value optional_text(const std::optional<std::string>& text) {
  return optional_form(text, [](const std::string& s) { return boost::json::value(s); });
}

// Same shape as optional_form, but the choice rests on what usage_json answers rather than on
// execution.usage itself.
boost::json::value usage_form(const AnalysisExecution& execution) {
  auto usage = usage_json(execution.usage);
  if (!usage) return nullptr;
  return boost::json::array{*usage};
}

boost::json::array string_array(const std::vector<std::string>& items) {
  boost::json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// Absent, empty and whitespace-only text all count as blank, so a false answer also means the
// optional may be dereferenced.
bool blank(const std::optional<std::string>& text) { return !text || trim_job_text(*text).empty(); }

}  // namespace

// Only a top-level "tool_call_journal" that holds an array is rewritten: three entries give three
// compacted ones and a count of 3, an empty array gives [] and 0. A journal of another type is
// copied through without a count, and metadata that is not an object is returned as it came.
boost::json::value compact_analysis_result_metadata(const boost::json::value& metadata) {
  const auto* o = metadata.if_object();
  if (!o) return metadata;
  boost::json::object out;
  const auto* journal = o->if_contains("tool_call_journal");
  bool counted = journal && journal->is_array();
  for (const auto& [key, value] : *o) {
    if (key == "tool_call_journal" && counted) {
      boost::json::array compacted;
      for (const auto& entry : value.get_array())
        compacted.push_back(compact_analysis_tool_journal_entry(entry));
      // The size must be read before the next statement moves the array away.
      auto count = static_cast<std::int64_t>(compacted.size());
      out["tool_call_journal"] = std::move(compacted);
      out["tool_call_journal_count"] = count;
    } else {
      out[key] = value;
    }
  }
  return out;
}

boost::json::value structured_analysis_result_payload(const std::string& step_id,
                                                      const AnalysisStepConfig& config,
                                                      const AnalysisExecution& execution) {
  // Computed once, so the decision and the two flags drawn from it cannot disagree: "blocked" sets
  // both flags, "no_change" sets neither, and a decision other than these and "review" sets only
  // notify_vellmar.
  std::string decision = analysis_result_decision(config, execution);
  boost::json::object payload{{"step_id", step_id},
                              {"result_decision", decision},
                              {"requires_review", decision == "review" || decision == "blocked"},
                              {"notify_vellmar", decision != "no_change"},
                              {"model", execution.model},
                              {"content", execution.content},
                              {"conversation_id", optional_text(execution.conversation_id)},
                              {"usage", usage_form(execution)},
                              {"metadata", compact_analysis_result_metadata(execution.metadata)}};
  // The contract name is recorded whether or not the answer can be parsed, so a presentation
  // contract without "parsed_content" means that no document was read; the raw answer is still
  // under "content".
  if (auto contract = analysis_result_content_contract(config)) {
    payload["content_contract"] = *contract;
    // A presentation contract's document read out of the answer; content that yields none adds nothing.
    if (*contract == "presentation_deck_spec.v1") {
      if (auto deck = parse_presentation_deck_spec_text(execution.content))
        payload["parsed_content"] = deck->to_json();
    } else if (*contract == "presentation_render_package.v1") {
      if (auto package = parse_presentation_render_package_text(execution.content))
        payload["parsed_content"] = package->to_json();
    }
  }
  return payload;
}

// Goes from the run to its job definition and on to the workflow by id. A missing definition, a
// job without a workflow and an unknown workflow all give an empty list, which callers cannot tell
// from a workflow without steps. The steps are copied out, so the result does not depend on the
// store's pointers.
std::vector<WorkflowStepDefinition> run_workflow_steps(const SystemStore& store, const JobRun& run) {
  const JobDefinition* definition = store.definitions.find(run.job_id);
  if (!definition || !definition->workflow_id) return {};
  const WorkflowDefinition* workflow = store.workflows.find(*definition->workflow_id);
  if (!workflow) return {};
  return workflow->steps;
}

bool is_final_workflow_step(const SystemStore& store, const JobRun& run, std::string_view step_id) {
  auto steps = run_workflow_steps(store, run);
  // The emptiness test must come first, as back() on an empty vector is undefined. It also means
  // that a run whose workflow cannot be resolved has no final step and so gets no report.md or
  // result.json.
  return !steps.empty() && steps.back().id == step_id;
}

// Decides by comparing path strings; links on disk are left to the writers that work beneath the
// workspace. With dir "/w/outputs", the name "mine.md" joins to "/w/outputs/mine.md", which begins
// with "/w/outputs/", and is accepted. The name comes back as configured, not normalized, so
// callers normalize it before use.
std::optional<std::string> contained_file_name(std::string_view dir, const std::optional<std::string>& name) {
  if (!name || trelmont::pathx::is_absolute(*name)) return std::nullopt;
  std::string base = trelmont::pathx::normalize(dir);
  std::string joined = trelmont::pathx::join(base, *name);
  // The closing slash keeps a sibling such as "/w/outputs2/a" from passing as inside "/w/outputs".
  // A base that already ends in one, such as "/", is left alone, since "//" would match nothing
  // useful.
  std::string prefix = base.ends_with('/') ? base : base + "/";
  // The length test rejects a name that leads to the directory itself and so names no file.
  if (joined.size() <= prefix.size() || !joined.starts_with(prefix)) return std::nullopt;
  return name;
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<void> materialize_analysis_outputs_to_workspace(SystemStore& store, WorkflowStepContext context,
                                                     AnalysisStepConfig config,
                                                     boost::json::value result_payload, std::string report) {
  if (blank(context.run.workspace_dir)) co_return;
  const std::string& workspace = *context.run.workspace_dir;
  // Everything is written beneath the workspace, which may be a project checkout: `outputs` or a file a
  // clone carries as a link out of it is never followed (the file is then skipped like any failed write).
  std::string outputs = trelmont::pathx::join(workspace, "outputs");
  // Without the outputs directory nothing at all is written, neither the copies in the workspace
  // root nor report.md and result.json.
  if (!co_await make_directory_beneath_quietly(workspace, "outputs")) co_return;
  // A reference into config, which is a by-value parameter held in the coroutine frame, so it
  // stays valid across the awaits below.
  const auto& artifacts = config.artifacts;
  const std::string& step_id = context.step.id;
  // A refused name falls back to the step's own file name here, whereas the workspace copies
  // further down are simply left out. The name is therefore checked once against each directory.
  auto report_name = contained_file_name(outputs, artifacts.report_file_name);
  auto result_name = contained_file_name(outputs, artifacts.result_file_name);
  std::string report_file = trelmont::pathx::normalize(
      "outputs/" + report_name.value_or(workspace_report_file_name(step_id, step_id)));
  std::string result_file = trelmont::pathx::normalize(
      "outputs/" + result_name.value_or(workspace_result_file_name(step_id, step_id)));
  // Serialized once, so that every result file written below holds the same text.
  std::string result_text = platform::json::write(result_payload);

  // The artifacts hold the step's outputs; a file that cannot be written is skipped.
  co_await write_file_beneath_quietly(workspace, report_file, report);
  co_await write_file_beneath_quietly(workspace, result_file, result_text);
  if (!blank(artifacts.report_file_name))
    if (auto name = contained_file_name(workspace, artifacts.report_file_name))
      co_await write_file_beneath_quietly(workspace, trelmont::pathx::normalize(*name), report);
  if (!blank(artifacts.result_file_name))
    if (auto name = contained_file_name(workspace, artifacts.result_file_name))
      co_await write_file_beneath_quietly(workspace, trelmont::pathx::normalize(*name), result_text);
  if (is_final_workflow_step(store, context.run, step_id)) {
    // Only the JSON value true suppresses the two primary files; a missing member, false or the
    // string "true" leaves them on.
    auto skip = metadata_with_step_metadata(config.metadata, "skip_primary_workspace_output");
    if (!(skip && skip->is_bool() && skip->get_bool())) {
      co_await write_file_beneath_quietly(workspace, "report.md", report);
      co_await write_file_beneath_quietly(workspace, "result.json", result_text);
    }
  }
}

namespace {

// One of a step's two artifacts: what tells the report and the result apart.
struct StepArtifact {
  // A view is enough because the callers pass string literals, which outlive any suspension of the
  // coroutine.
  std::string_view kind;  // "report" or "result", the middle of the artifact id
  std::string artifact_type;
  std::string content_type;
  // The configured name as it stands; contained_file_name is applied to workspace files only.
  std::optional<std::string> file_name;
  boost::json::object metadata;
  std::string content;
};

// Writes the artifact with the configured logical key, scope and append-only flag, under the id
// "<run id>:<segment>:<kind>:<clock>" and the time of a second clock reading.
Task<ArtifactRecord> write_step_artifact(ArtifactStore& artifacts, const JobRun& run,
                                         const AnalysisArtifactConfig& settings, const std::string& segment,
                                         StepArtifact artifact, const std::function<JobTime()>& clock) {
  // The strings and metadata are moved out of the artifact here; kind is a view that is not moved,
  // so it can still be read for the id below.
  ArtifactWriteRequest request{.run_id = run.id,
                               .job_id = run.job_id,
                               .artifact_type = std::move(artifact.artifact_type),
                               .logical_key = settings.logical_key,
                               .content_type = std::move(artifact.content_type),
                               .file_name = std::move(artifact.file_name),
                               .metadata = std::move(artifact.metadata),
                               .scope = settings.scope,
                               .content = std::move(artifact.content),
                               .append_only = settings.append_only};
  // With run "r1", segment "s" and clock readings 1000 and 1001, the report gets the id
  // "r1:s:report:1000" and the time 1001. The kind keeps the two artifacts of a step apart even
  // when the clock does not advance between them.
  std::string id = run.id + ":" + segment + ":" + std::string(artifact.kind) + ":" + std::to_string(clock());
  JobTime time = clock();
  co_return co_await artifacts.write_bytes(ArtifactBytesWriteRequest::from_text(std::move(request)),
                                           std::move(id), time);
}

}  // namespace

Task<PersistedAnalysisExecution> persist_analysis_execution(SystemStore& store, ArtifactStore& artifacts,
                                                            WorkflowStepContext context,
                                                            AnalysisStepConfig config,
                                                            AnalysisExecution execution,
                                                            std::function<JobTime()> clock) {
  auto isolation = analysis_execution_isolation_metadata(execution);
  // Artifact metadata carries the isolation bare or as null, while the step output further down
  // wraps it in an array of one; the two forms are not interchangeable.
  boost::json::value isolation_value = isolation ? *isolation : boost::json::value(nullptr);
  const std::string& step_id = context.step.id;
  std::string segment = safe_step_file_segment(step_id);
  const auto& settings = config.artifacts;

  // The report goes first because the result's metadata names its id. If the later result write
  // raises, the report artifact has already been stored and nothing here takes it back.
  ArtifactRecord report_record = co_await write_step_artifact(
      artifacts, context.run, settings, segment,
      StepArtifact{
          .kind = "report",
          .artifact_type = settings.report_artifact_type,
          .content_type = "text/markdown",
          .file_name = settings.report_file_name,
          .metadata = boost::json::object{{"step_id", step_id},
                                          {"model", execution.model},
                                          {"conversation_id", optional_text(execution.conversation_id)},
                                          {"preferred_skills", string_array(config.preferred_skills)},
                                          {"config_metadata", config.metadata},
                                          {"execution_isolation", isolation_value}},
          .content = execution.content},
      clock);

  // One payload feeds the result artifact, the workspace files and the returned record, so they
  // agree.
  boost::json::value payload = structured_analysis_result_payload(step_id, config, execution);
  ArtifactRecord result_record = co_await write_step_artifact(
      artifacts, context.run, settings, segment,
      StepArtifact{.kind = "result",
                   .artifact_type = settings.result_artifact_type,
                   .content_type = "application/json",
                   .file_name = settings.result_file_name,
                   .metadata = boost::json::object{{"step_id", step_id},
                                                   {"report_artifact_id", report_record.id},
                                                   {"config_metadata", config.metadata},
                                                   {"execution_isolation", isolation_value}},
                   .content = platform::json::write(payload)},
      clock);

  // Runs only after both artifacts are stored, and its failures to write do not alter the outcome
  // built below.
  co_await materialize_analysis_outputs_to_workspace(store, context, config, payload, execution.content);

  // The status is "completed" whatever the decision was: a "blocked" answer shows only in the
  // payload, not in this output.
  boost::json::object output{
      {"status", "completed"},
      {"model", execution.model},
      {"content", execution.content},
      {"conversation_id", optional_text(execution.conversation_id)},
      {"report_artifact_id", report_record.id},
      {"result_artifact_id", result_record.id},
      {"usage", usage_form(execution)},
      {"execution_isolation",
       isolation ? boost::json::value(boost::json::array{*isolation}) : boost::json::value(nullptr)}};
  std::vector<std::string> logs{"report artifact written: " + report_record.id,
                                "result artifact written: " + result_record.id};
  // The journal lines follow the two artifact lines. They and the metrics must be taken from the
  // execution before it is moved into the return value.
  for (auto& line : analysis_tool_journal_logs(execution.metadata)) logs.push_back(std::move(line));
  WorkflowStepResult outcome(std::move(output), std::string("Analysis completed"), result_metrics(execution),
                             std::move(logs));
  // Braced initializers are evaluated left to right, so the execution is already moved from when
  // the later members are built; none of them may read it.
  co_return PersistedAnalysisExecution{std::move(execution), std::move(payload), report_record.id,
                                       result_record.id, std::move(outcome)};
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
