#pragma once
// Step output files of a run workspace and the load's recovery of analysis steps whose outputs were written
// there by a process that stopped before recording them.
//
// An analysis step writes a report (Markdown) and a result (JSON) into <workspace>/outputs, under the names
// its configuration's "artifacts" settings give ("report_file_name", "result_file_name") or else
// "step-" + id (each "/" as "-") + "-" + workspace_output_slug(id) + ".md" / ".json".

#include <optional>
#include <string>
#include <string_view>

#include "job/analysis/config.hpp"
#include "job/engine/workflow.hpp"
#include "job/store/records.hpp"

namespace job {

// The step's configuration when it decodes as an analysis step configuration.
std::optional<AnalysisStepConfig> read_analysis_step_config(const boost::json::value& config);

// At most 32 characters of a-z, 0-9 and single "-" (ASCII letters lower-cased, runs of anything else one
// "-", trimmed), "step" when empty.
std::string workspace_output_slug(std::string_view text);
std::string workspace_report_file_name(std::string_view label, std::string_view slug_source);
std::string workspace_result_file_name(std::string_view label, std::string_view slug_source);
// <workspace_dir>/outputs/<configured or default name>; a configured name that is absolute or leads outside
// outputs/ is replaced by the default name. Pure.
std::string workspace_report_file_for_step(std::string_view workspace_dir,
                                           const WorkflowStepDefinition& step);
std::string workspace_result_file_for_step(std::string_view workspace_dir,
                                           const WorkflowStepDefinition& step);

// The step run that records a recovered analysis output (the existing step run's identity, logs, metrics and
// start kept; finished at the run's start, now when it has none; its log line and recovered_by
// kAnalysisOutputStepRecovery's; Failed when a required patch receipt is missing). The load's recovery fills
// step records only: the run is closed by the rule for runs without an executor (job/engine/interrupted.hpp)
// once every step of its workflow has a terminal record, its summary saying it was recovered from
// materialized analysis outputs.
JobStepRun reconciled_materialized_analysis_step_run(const JobRun& run, const WorkflowStepDefinition& step,
                                                     const std::optional<JobStepRun>& existing,
                                                     const boost::json::value& result,
                                                     const std::string& report_path,
                                                     const std::string& result_path, bool receipt_missing);
// True when the step's configuration asks for a "vantrope.repair.patch_receipt.v1" receipt through
// "patch_receipt_contract" in its metadata.
bool analysis_step_requires_patch_receipt(const WorkflowStepDefinition& step);
// True when the result carries that receipt ("patch_receipt" found through nested "metadata" objects, whose
// "contract" names the schema).
bool materialized_analysis_result_satisfies_patch_receipt(const boost::json::value& result);

}  // namespace job
