/*
 * Names the output files of analysis steps and, when a store is loaded, turns result files left in
 * run workspaces into step records. The recovery walks the unfinished runs, passes over those that
 * may still have an executor, and looks in each remaining workspace for the result file of every
 * analysis step without a terminal record. A result that parses is checked against the step's
 * receipt requirement and saved as a succeeded or failed step run. The file name functions are
 * pure, so recovery finds a file only if the step wrote it under the name computed here.
 */
#include "job/analysis/recovery.hpp"

#include "job/engine/run_events.hpp"
#include "job/metadata.hpp"
#include "job/store/store.hpp"
#include "job/time.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

using platform::Task;

namespace {

// Both sides are compared with this exact string: the contract a step's metadata asks for and the
// one its result's receipt names.
constexpr std::string_view kPatchReceiptSchema = "vantrope.repair.patch_receipt.v1";
constexpr std::size_t kOutputSlugChars = 32;

// Only "/" is replaced in the label, so an id cannot add a directory level, while its case and
// other characters stay: "Fetch/Data" gives "step-Fetch-Data-fetch-data.md".
std::string default_name(std::string_view label, std::string_view slug_source, std::string_view extension) {
  std::string out = "step-";
  for (char c : label) out.push_back(c == '/' ? '-' : c);
  return out + "-" + workspace_output_slug(slug_source) + std::string(extension);
}

std::string output_file_for_step(std::string_view workspace_dir, const WorkflowStepDefinition& step,
                                 bool report) {
  std::string outputs = trelmont::pathx::join(workspace_dir, "outputs");
  std::string fallback =
      report ? workspace_report_file_name(step.id, step.id) : workspace_result_file_name(step.id, step.id);
  // A configuration that does not decode is no error here; the step gets its default name.
  if (auto config = read_analysis_step_config(step.config)) {
    const auto& configured = report ? config->artifacts.report_file_name : config->artifacts.result_file_name;
    // An absolute name is refused even when it points into outputs/.
    if (configured && !trelmont::pathx::is_absolute(*configured)) {
      std::string path = trelmont::pathx::join(outputs, *configured);
      // The join has already resolved ".." parts, so comparing text is enough: with outputs
      // "/w/outputs", "../r.md" becomes "/w/r.md" and fails the prefix test. The length test
      // refuses a name that resolves to outputs itself, and the separator test a sibling such as
      // "/w/outputs-old/r.md", which shares the prefix.
      if (path.size() > outputs.size() + 1 && path.compare(0, outputs.size(), outputs) == 0 &&
          (path[outputs.size()] == '/' || outputs.ends_with('/')))
        return path;
    }
  }
  return trelmont::pathx::join(outputs, fallback);
}

// Looks for the key at the top, then in "metadata", then in that object's "metadata", and so on;
// the outermost match wins, whatever its type. The returned pointer leads into v and lives no
// longer than v does.
const boost::json::value* json_nested_field(const boost::json::value& v, std::string_view key) {
  const boost::json::value* current = &v;
  while (const auto* o = current->if_object()) {
    if (const auto* member = o->if_contains(key)) return member;
    current = o->if_contains("metadata");
    if (!current) return nullptr;
  }
  return nullptr;
}

bool is_blank(const std::optional<std::string>& text) { return !text || trim_job_text(*text).empty(); }

}  // namespace

// Catches decode errors only; other exceptions reach the caller.
std::optional<AnalysisStepConfig> read_analysis_step_config(const boost::json::value& config) {
  try {
    return AnalysisStepConfig::from_json(config);
  } catch (const platform::json::DecodeError&) {
    return std::nullopt;
  }
}

// Starting with after_separator true keeps a "-" from opening the slug, and setting it after each
// "-" folds a run of separators into one. The limit counts the "-" too: 31 letters "a" followed by
// " bb" fill the 32 places with a trailing "-", which the trim at the end takes off, leaving 31.
std::string workspace_output_slug(std::string_view text) {
  std::string slug;
  std::size_t written = 0;
  bool after_separator = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Moves pos past the whole code point, so a multi-byte letter counts as one separator, not as
    // several bytes.
    char32_t c = platform::utf::next_code_point(text, pos);
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (written >= kOutputSlugChars) break;
      slug.push_back(static_cast<char>(c));
      ++written;
      after_separator = false;
    } else if (!after_separator && written < kOutputSlugChars) {
      slug.push_back('-');
      ++written;
      after_separator = true;
    }
  }
  auto first = slug.find_first_not_of('-');
  // Reached when the text held no ASCII letter or digit, as with "!!".
  if (first == std::string::npos) return "step";
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

std::string workspace_report_file_name(std::string_view label, std::string_view slug_source) {
  return default_name(label, slug_source, ".md");
}
std::string workspace_result_file_name(std::string_view label, std::string_view slug_source) {
  return default_name(label, slug_source, ".json");
}
std::string workspace_report_file_for_step(std::string_view workspace_dir,
                                           const WorkflowStepDefinition& step) {
  return output_file_for_step(workspace_dir, step, true);
}
std::string workspace_result_file_for_step(std::string_view workspace_dir,
                                           const WorkflowStepDefinition& step) {
  return output_file_for_step(workspace_dir, step, false);
}

// A step whose configuration does not decode requires no receipt.
bool analysis_step_requires_patch_receipt(const WorkflowStepDefinition& step) {
  auto config = read_analysis_step_config(step.config);
  if (!config) return false;
  auto contract = metadata_with_step_metadata(config->metadata, "patch_receipt_contract");
  return contract && contract->is_string() && contract->get_string() == kPatchReceiptSchema;
}

// Each lookup passes a null on, so a missing receipt, one that is no object and one without a
// contract all end as false.
bool materialized_analysis_result_satisfies_patch_receipt(const boost::json::value& result) {
  const auto* receipt = json_nested_field(result, "patch_receipt");
  const auto* o = receipt ? receipt->if_object() : nullptr;
  const auto* contract = o ? o->if_contains("contract") : nullptr;
  return contract && contract->is_string() && contract->get_string() == kPatchReceiptSchema;
}

JobStepRun reconciled_materialized_analysis_step_run(const JobRun& run, const WorkflowStepDefinition& step,
                                                     const std::optional<JobStepRun>& existing,
                                                     const boost::json::value& result,
                                                     const std::string& report_path,
                                                     const std::string& result_path, bool receipt_missing) {
  JobStepRun out;
  if (existing) {
    // Starting from the existing record keeps the fields not set below, and the new log line is
    // added after its earlier ones.
    out = *existing;
  } else {
    out.id = step_run_key(run.id, step.id);
    out.run_id = run.id;
    out.step_id = step.id;
    out.started_at = run.started_at;
    out.metrics = boost::json::object();
    out.retry_count = 0;
  }
  out.status = receipt_missing ? RunStatus::Failed : RunStatus::Succeeded;
  // A run recovered before any time was recorded for it (never marked started) ends now, not at 0.
  out.finished_at = run.started_at ? *run.started_at : job_time_from_epoch_ms(epoch_ms_now());
  out.logs.push_back(std::string(kAnalysisOutputStepRecovery.log_prefix) + "report=" + report_path +
                     " result=" + result_path);
  out.recovered_by = std::string(kAnalysisOutputStepRecovery.name);
  out.summary = receipt_missing ? "Recovered materialized analysis output without required patch receipt"
                                : "Recovered materialized analysis output from run workspace";
  // The output is kept for a failed step too, so the result without its receipt can still be
  // inspected.
  out.output = result;
  if (receipt_missing)
    out.error = "analysis output missing vantrope.repair.patch_receipt.v1 evidence";
  else
    out.error.reset();
  // The error was cleared above on success because a copied record may carry one from before.
  return out;
}

Task<void> SystemStore::reconcile_materialized_analysis_outputs_unlocked() {
  // Saves below only replace runs in place, so walking the map by position sees each run once; each
  // candidate is copied before anything is saved.
  for (std::size_t position = 0; position < runs.size(); ++position) {
    const JobRun& candidate = runs.entry_at(position).second;
    if (candidate.status != RunStatus::Pending && candidate.status != RunStatus::Running) continue;
    if (is_blank(candidate.workspace_dir)) continue;
    const JobRun run = candidate;
    // A run whose lock another process holds is being executed there: its outputs are that execution's to
    // record, not this load's. A lock that cannot be asked about is left alone too.
    if (co_await run_may_have_executor_unlocked(run.id)) continue;
    const JobDefinition* definition = definitions.find(run.job_id);
    if (!definition || !definition->workflow_id) continue;
    const WorkflowDefinition* found = workflows.find(*definition->workflow_id);
    if (!found) continue;
    // Copied like the run, since the loop below suspends and saves while it still reads the steps.
    const WorkflowDefinition workflow = *found;
    const std::string& workspace = *run.workspace_dir;

    // Each analysis step left unended whose result file is there takes it. The run itself is closed by
    // the rule for runs without an executor (job/engine/interrupted.hpp), from its step records.
    for (const WorkflowStepDefinition& step : workflow.steps) {
      if (step.kind != "job.analysis") continue;
      std::optional<JobStepRun> existing = get_step_run(run.id, step.id);
      // A step that already ended keeps its record. This also makes a repeated load harmless to
      // steps recovered earlier: they are terminal by then and get no second log line.
      if (existing && run_status_is_terminal(existing->status)) continue;
      std::string result_path = workspace_result_file_for_step(workspace, step);
      // The result file alone decides; the report's path is recorded below without checking that
      // the report exists.
      if (!co_await trelmont::fsx::exists(result_path)) continue;
      boost::json::value result;
      try {
        result = platform::json::parse(co_await detail::read_store_file(result_path));
      } catch (const std::exception&) {
        // A file that cannot be read or parsed skips this step only; the later steps of the run
        // are still tried.
        continue;
      }
      std::string report_path = workspace_report_file_for_step(workspace, step);
      bool receipt_missing = analysis_step_requires_patch_receipt(step) &&
                             !materialized_analysis_result_satisfies_patch_receipt(result);
      co_await save_reconciled_step_run_unlocked(reconciled_materialized_analysis_step_run(
          run, step, existing, result, report_path, result_path, receipt_missing));
    }
  }
}

}  // namespace job
