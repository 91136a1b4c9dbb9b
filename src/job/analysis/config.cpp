#include "job/analysis/config.hpp"

#include <array>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"

// The analysis step's configuration records, members in write order; of several missing required members the
// one whose key sorts last is reported (`missing_order`).
namespace internal::jsonx {

template <>
struct RecordForm<job::AnalysisPolicy> {
  using R = job::AnalysisPolicy;
  static constexpr std::string_view name = "AnalysisPolicy";
  static constexpr auto fields =
      std::tuple{field("timeout_ms", &R::timeout_ms), field("max_total_tokens", &R::max_total_tokens),
                 field("skip_if_artifact_exists", &R::skip_if_artifact_exists)};
};

template <>
struct RecordForm<job::AnalysisArtifactConfig> {
  using R = job::AnalysisArtifactConfig;
  static constexpr std::string_view name = "AnalysisArtifactConfig";
  static constexpr auto fields = std::tuple{
      field("report_artifact_type", &R::report_artifact_type),
      field("result_artifact_type", &R::result_artifact_type),
      field("logical_key", &R::logical_key),
      field("report_file_name", &R::report_file_name),
      field("result_file_name", &R::result_file_name),
      field("scope", &R::scope),
      field("append_only", &R::append_only),
  };
  static constexpr std::array<std::string_view, 4> missing_order{"scope", "result_artifact_type",
                                                                 "report_artifact_type", "append_only"};
};

template <>
struct RecordForm<job::AnalysisStepConfig> {
  using R = job::AnalysisStepConfig;
  static constexpr std::string_view name = "AnalysisStepConfig";
  static constexpr auto fields = std::tuple{
      field("prompt", &R::prompt),
      field("model", &R::model),
      field("cwd", &R::cwd),
      field("home", &R::home),
      field("workspace", &R::workspace),
      field("execution_mode", &R::execution_mode),
      field("execution_target", &R::execution_target),
      field("system_prompt", &R::system_prompt),
      field("preferred_skills", &R::preferred_skills),
      field("enable_tools", &R::enable_tools),
      field("web_search", &R::web_search),
      field("policy", &R::policy),
      field("artifacts", &R::artifacts),
      field("metadata", &R::metadata),
  };
  static constexpr std::array<std::string_view, 7> missing_order{
      "web_search", "prompt", "preferred_skills", "policy", "metadata", "enable_tools", "artifacts"};
};

}  // namespace internal::jsonx

namespace job {

JSONX_RECORD_CODECS(AnalysisPolicy, AnalysisArtifactConfig, AnalysisStepConfig)

}  // namespace job
