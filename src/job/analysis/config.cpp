/*
 * Maps the analysis settings to and from JSON through one table per record, pairing each key with
 * a member. The nested policy and artifacts records have tables of their own, which the step table
 * reaches through its members. A new member has to be added to its table here as well as to the
 * struct, and to the missing order too if it is required.
 */
#include "job/analysis/config.hpp"

#include <array>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"

// The analysis step's configuration records, members in write order; of several missing required members the
// one whose key sorts last is reported (`missing_order`).
namespace internal::jsonx {

JSONX_RECORD_FORM(job::AnalysisPolicy, field("timeout_ms", &R::timeout_ms),
                  field("max_total_tokens", &R::max_total_tokens),
                  field("skip_if_artifact_exists", &R::skip_if_artifact_exists));

JSONX_RECORD_FORM(job::AnalysisArtifactConfig, field("report_artifact_type", &R::report_artifact_type),
                  field("result_artifact_type", &R::result_artifact_type),
                  field("logical_key", &R::logical_key), field("report_file_name", &R::report_file_name),
                  field("result_file_name", &R::result_file_name), field("scope", &R::scope),
                  field("append_only", &R::append_only));
// Lists just the required keys, in descending order; the three optional names may be absent
// without an error.
JSONX_MISSING_ORDER(job::AnalysisArtifactConfig, "scope", "result_artifact_type", "report_artifact_type",
                    "append_only");

JSONX_RECORD_FORM(job::AnalysisStepConfig, field("prompt", &R::prompt), field("model", &R::model),
                  field("cwd", &R::cwd), field("home", &R::home), field("workspace", &R::workspace),
                  field("execution_mode", &R::execution_mode),
                  field("execution_target", &R::execution_target), field("system_prompt", &R::system_prompt),
                  field("preferred_skills", &R::preferred_skills), field("enable_tools", &R::enable_tools),
                  field("web_search", &R::web_search), field("policy", &R::policy),
                  field("artifacts", &R::artifacts), field("metadata", &R::metadata));
// With {"prompt":"p"} six keys are missing and web_search is reported; with only web_search
// present, prompt is next in line.
JSONX_MISSING_ORDER(job::AnalysisStepConfig, "web_search", "prompt", "preferred_skills", "policy", "metadata",
                    "enable_tools", "artifacts");

}  // namespace internal::jsonx

namespace job {

JSONX_RECORD_CODECS(AnalysisPolicy, AnalysisArtifactConfig, AnalysisStepConfig)

}  // namespace job
